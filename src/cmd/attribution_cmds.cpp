/*
 * Answers both attribution commands for the repository in the working directory. Each handler
 * hands its single argument to a run function, which builds a proof resolver, asks the attribution
 * library for the result and prints it only once everything has succeeded. Proof status is
 * optional: an empty resolver is passed on as it is, while errors from attribution itself or from
 * a malformed line argument end the command.
 */
#include "cmd/attribution_cmds.h"

#include <limits>

#include "base/json_mapping.h"
#include "base/text.h"
#include "cli/args.h"
#include "cmd/client_for.h"
#include "proofstate/repository.h"

namespace talmo::cmd {

namespace {

using base::Fail;
using base::Result;

Result<void> RunBlame(cli::Command& cmd, const std::string& file) {
  auto r = attribution::Blame(".", file, buildProofResolver(cmd));
  if (!r) return Fail(std::move(r).error());
  // Encoded before anything is printed, so a failed encoding leaves no summary standing alone on
  // the output.
  auto text = base::json::Encode(*r, "  ");
  if (!text) return Fail(std::move(text).error());
  cmd.Out() << r->Summary() << "\n\n" << *text << "\n";
  return {};
}

Result<void> RunWhy(cli::Command& cmd, const std::string& arg) {
  auto fl = parseFileLine(arg);
  if (!fl) return Fail(std::move(fl).error());
  auto text = attribution::Why(".", fl->File, fl->Line, buildProofResolver(cmd));
  if (!text) return Fail(std::move(text).error());
  cmd.Out() << *text;
  return {};
}

}  // namespace

attribution::ProofResolver buildProofResolver(cli::Command&) {
  auto repo = proofstate::Open(".");
  if (!repo) return nullptr;
  auto pc = clientFor(*repo);
  if (!pc) return nullptr;
  // The closure takes ownership of the client, because the resolver is called after pc has gone
  // out of scope.
  return [client = std::move(pc->client)](std::string_view project, std::string_view digest) {
    auto rec = client.Proof(base::Context::Background(), project, digest);
    // A failed lookup yields a default state instead of an error, so one unavailable proof does
    // not stop the attribution.
    if (!rec) return attribution::ProofState{};
    return attribution::ProofState{rec->Status, rec->ChainReceipt && rec->ChainReceipt->Final};
  };
}

Result<FileLine> parseFileLine(std::string_view arg) {
  const size_t colon = arg.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("expected <file>:<line> format, got " + base::text::Quote(arg));
  }
  std::string_view num = arg.substr(colon + 1);
  size_t i = 0;
  while (i < num.size() && (num[i] == ' ' || num[i] == '\t' || num[i] == '\n' || num[i] == '\r' ||
                            num[i] == '\v' || num[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < num.size() && (num[i] == '+' || num[i] == '-')) negative = num[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  for (; i < num.size() && num[i] >= '0' && num[i] <= '9'; ++i) {
    const int d = num[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With value
    // 922337203685477580, a next digit of 7 just fits and 8 is refused. The sign is applied later,
    // so negation cannot overflow.
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) {
      return Fail(base::Wrap("invalid line number", base::Error("value out of range")));
    }
    value = value * 10 + d;
  }
  // No digit was consumed, as in "f:", "f:+" or "f:x".
  if (i == digits) return Fail(base::Wrap("invalid line number", base::Error("expected integer")));
  return FileLine{std::string(arg.substr(0, colon)), negative ? -value : value};
}

std::unique_ptr<cli::Command> NewBlameCommand() {
  auto c = std::make_unique<cli::Command>(
      "blame <file>", "Show line-level attribution (agent vs. human) for a file",
      "Runs git blame with line porcelain output, joins each line's commit to its TALMO-Project and\n"
      "TALMO-Session trailers, and shows which lines were committed through a supervised session,\n"
      "enriched with live native proof certification status when available.");
  c->args = cli::ExactArgs(1);
  c->handler = [](cli::Command& cmd, const std::vector<std::string>& args) { return RunBlame(cmd, args[0]); };
  return c;
}

std::unique_ptr<cli::Command> NewWhyCommand() {
  auto c = std::make_unique<cli::Command>(
      "why <file>:<line>", "Show the provenance of a single line",
      "Returns a prose explanation of one line's provenance: who authored it, which commit, and which\n"
      "VUZ session, if any, it belongs to.");
  c->args = cli::ExactArgs(1);
  c->handler = [](cli::Command& cmd, const std::vector<std::string>& args) { return RunWhy(cmd, args[0]); };
  return c;
}

}  // namespace talmo::cmd
