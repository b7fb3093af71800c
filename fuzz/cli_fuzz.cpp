// Command-line parsing over the program's real command tree. The input is the argument list, one
// argument per NUL-separated part. Handlers, pre-runs and the start-up initialiser never run: every
// handler becomes a no-op, and the tree hangs below a bare root that has no initialiser, with extra
// persistent flags of the kinds the tree does not use yet (number, duration, list). Before that,
// the real root resolves the words on its own, so its unknown-command path is covered too.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/help_command.h"
#include "cmd/normalize_args.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "fuzz_support.h"

namespace cli = talmo::cli;
namespace cmd = talmo::cmd;

namespace {

void Defuse(cli::Command& c) {
  if (c.handler) c.handler = [](cli::Command&, const std::vector<std::string>&) -> talmo::base::Result<void> { return {}; };
  c.persistent_pre_run = nullptr;
  for (const auto& child : c.Commands()) Defuse(*child);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talmo::fuzz::QuietLogs();
  cmd::CommandLogger().SetOutput(std::fopen("/dev/null", "w"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // argument lists are short; long ones only slow the search
  std::vector<std::string> args;
  if (size > 0) {
    for (auto part : talmo::fuzz::Split(talmo::fuzz::Text(data, size), '\0')) args.emplace_back(part);
  }
  args = cmd::normalizeCommandArgs(args);

  std::unique_ptr<cli::Command> talmo = cmd::NewRootCommand();
  (void)talmo->Find(args);

  Defuse(*talmo);
  talmo->AddCommand(cli::NewHelpCommand("talmo"));
  talmo->AddCommand(cli::NewCompletionCommand("talmo"));
  cli::Command top("fuzz", "");
  int number = 0;
  std::chrono::nanoseconds duration{0};
  std::vector<std::string> list;
  top.PersistentFlags().Int(&number, "fuzz-int", 3, "a number", "I");
  top.PersistentFlags().Duration(&duration, "fuzz-duration", std::chrono::seconds(5), "a duration", "D");
  top.PersistentFlags().StringList(&list, "fuzz-list", {"a", "b"}, "a list", "L");
  top.AddCommand(std::move(talmo));

  std::ostringstream out, err;
  top.SetOut(&out);
  top.SetErr(&err);
  args.insert(args.begin(), "talmo");
  top.SetArgs(std::move(args));
  (void)top.Execute();
  return 0;
}
