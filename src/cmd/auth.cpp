#include "cmd/auth.h"

#include <unistd.h>

#include <iostream>

#include "base/json.h"
#include "base/proc.h"
#include "base/term_line.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "cmd/client_for.h"
#include "nativeproof/principal.h"
#include "proofclient/client.h"
#include "proofstate/repository.h"

namespace talmo::cmd {

namespace {

// A bearer token is short; this bounds what `--token -` takes from a pipe.
constexpr size_t kMaxTokenInput = 64 * 1024;

// Reads the token given as `--token -`. From a terminal it reads one line without echoing it;
// from a pipe or file everything up to the bound.
base::Result<std::string> ReadToken(std::istream& in, std::ostream& prompt) {
  const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
  if (terminal) {
    auto line = base::term::ReadLineNoEcho(in, prompt, "Bearer token: ");
    if (!line) return base::Fail(std::move(line).error());
    return std::string(base::text::TrimSpace(*line));
  }
  std::string data;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxTokenInput) return base::Fail("bearer token on standard input is too long");
  }
  return std::string(base::text::TrimSpace(data));
}

base::Result<void> Login(cli::Command& cmd, std::istream& in) {
  auto repo = proofstate::Open(".");
  if (!repo) return base::Fail(std::move(repo).error());

  const std::string flag = cmd.GetString("token");
  std::string token;
  if (base::text::TrimSpace(flag) == "-") {
    auto read = ReadToken(in, cmd.Err());
    if (!read) return base::Fail(std::move(read).error());
    token = std::move(*read);
  } else {
    token = std::string(base::text::TrimSpace(flag));
  }
  if (token.empty()) {
    if (auto env = base::proc::Getenv("TALMO_TOKEN")) token = std::string(base::text::TrimSpace(*env));
  }
  if (token.empty()) return base::Fail("bearer token is required via --token or TALMO_TOKEN");

  std::string gateway = proofstate::TrimBaseURL(cmd.GetString("gateway"));
  std::string ledger = proofstate::TrimBaseURL(cmd.GetString("ledger"));
  auto bound = repo->LoadBoundGateway();
  if (!bound) return base::Fail(std::move(bound).error());
  if (gateway.empty()) {
    // Only the user's own records choose the address: the binding made by `project init`, else
    // the gateway of the earlier login. A gateway config.json alone names is refused.
    if (*bound) {
      gateway = (*bound)->GatewayURL;
    } else if (auto earlier = repo->LoadLogin(); earlier && *earlier) {
      gateway = (*earlier)->GatewayURL;
    } else if (auto cfg = repo->LoadConfig(); cfg && !cfg->GatewayURL.empty()) {
      return base::Fail(proofstate::CredentialRefusal({}, {}, {.url = cfg->GatewayURL, .project = cfg->ProjectID}));
    }
  }
  if (gateway.empty()) return base::Fail("gateway URL is required via --gateway or project config");
  TALMO_TRY(proofstate::RequireSecureGateway(gateway));
  // A ledger URL the user gave when binding this gateway stays the login's.
  if (ledger.empty() && *bound && (*bound)->GatewayURL == gateway) ledger = (*bound)->ProofLedgerURL;
  if (!ledger.empty()) TALMO_TRY(proofstate::RequireSecureGateway(ledger));

  auto client = proofclient::New(
      gateway, [token](const base::Context&) -> base::Result<std::string> { return token; },
      ProofClientOptions());
  if (!client) return base::Fail(std::move(client).error());
  // Nothing is stored unless the server accepts the token.
  auto principal = nativeproof::CurrentPrincipal(base::Context::Background(), *client);
  if (!principal) return base::Fail(std::move(principal).error());

  TALMO_TRY(repo->SaveAuth(gateway, gateway, token, principal->UserID, ledger));
  if (auto cfg = repo->LoadConfig()) {
    cfg->UserID = principal->UserID;
    (void)repo->SaveConfig(*cfg);  // an unbound repository records the user at its next binding
  }
  // The identity is the gateway's text: it stays on its line, every control in it written out.
  cmd.Out() << "authenticated as " << base::term::ShowTerminalControls(principal->UserID) << "\n";
  return {};
}

base::Result<void> Status(cli::Command& cmd) {
  auto repo = proofstate::Open(".");
  if (!repo) return base::Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) return base::Fail(std::move(pc).error());
  auto principal = nativeproof::CurrentPrincipal(base::Context::Background(), pc->client);
  if (!principal) return base::Fail(std::move(principal).error());
  base::json::Writer w("  ");
  nativeproof::to_json(w, *principal);
  cmd.Out() << w.str() << "\n";
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewAuthCommand(std::istream* in) {
  auto auth = std::make_unique<cli::Command>("auth", "Authenticate with ROVODEZEVEDI");

  auto login = std::make_unique<cli::Command>(
      "login", "Store and verify a gateway bearer credential",
      "Store and verify a gateway bearer credential for this repository.\n\n"
      "The token is taken from --token, or from standard input with --token -, or from the\n"
      "TALMO_TOKEN environment variable. A token given on the command line is visible to other\n"
      "users of this machine in the process list and stays in the shell history; prefer\n"
      "--token - or TALMO_TOKEN. The token is verified against the gateway before it is saved\n"
      "to the per-user credential store; it is never printed.\n\n"
      "The credential store records the gateway the token was verified against and the proof\n"
      "ledger (--ledger, else the gateway's own): the token is sent to those servers only,\n"
      "whatever the files in .talmo/ name.");
  login->Flags().String(nullptr, "gateway", "", "ROVODEZEVEDI base URL");
  login->Flags().String(nullptr, "token", "",
                        "bearer token, or - to read it from standard input (or TALMO_TOKEN)");
  login->Flags().String(nullptr, "ledger", "", "proof ledger Git URL (default: the gateway's own)");
  login->handler = [in](cli::Command& cmd, const std::vector<std::string>&) {
    return Login(cmd, in != nullptr ? *in : std::cin);
  };
  auth->AddCommand(std::move(login));

  auto status = std::make_unique<cli::Command>("status", "Show the authenticated principal");
  status->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Status(cmd); };
  auth->AddCommand(std::move(status));
  return auth;
}

}  // namespace talmo::cmd
