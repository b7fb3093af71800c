#include "cmd/execute.h"

#include "base/proc.h"
#include "base/sync.h"
#include "cmd/root.h"

namespace talmo::cmd {

int ExecuteCommand(cli::Command& root) {
  auto r = root.Execute();
  if (!r && cli::IsQuietExit(r.error())) {
    root.Out().flush();
    return r.error().exit_status();
  }
  if (!r) {
    root.Out() << r.error().Text() << "\n";
    root.Out().flush();
    return 1;
  }
  root.Out().flush();
  return 0;
}

int Execute() { return ExecuteCommand(Root()); }

int ExecuteWithArgs(std::vector<std::string> args) {
  Root().SetArgs(std::move(args));
  return Execute();
}

base::Result<void> RunExecutableWithOutputAt(const std::filesystem::path& exe,
                                             const std::vector<std::string>& args,
                                             const std::string& dir, std::string* output) {
  base::proc::Command c;
  c.argv.push_back(exe.string());
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  c.combined_output = true;
  base::proc::Output partial;
  auto r = base::proc::Run(base::Context::Background(), c, &partial);
  std::string text = r ? r->out : partial.out;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (output) *output = std::move(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> ExecuteWithOutputAt(const std::vector<std::string>& args, const std::string& dir,
                                       std::string* output) {
  if (output) output->clear();
  auto exe = base::proc::Executable();
  if (!exe) return std::unexpected(exe.error());
  return RunExecutableWithOutputAt(*exe, args, dir, output);
}

base::Result<void> RunInteractiveShell() {
  return base::Fail("the interactive shell is not part of this build yet; run \"talmo --help\" "
                    "for the available commands",
                    base::ErrorKind::kUnsupported);
}

}  // namespace talmo::cmd
