#include "cmd/execute.h"

#include <csignal>
#include <cstdio>

#include "base/proc.h"
#include "base/sync.h"
#include "base/term.h"
#include "bitmapgfx/capability.h"
#include "cmd/root.h"
#include "cmd/shell.h"
#include "cmd/shell_launch.h"
#include "pellix/tui/terminal.h"
#include "tuiapp/program.h"
#include "ui/screens/network_select.h"

namespace talmo::cmd {

int ExecuteCommand(cli::Command& root) {
  auto r = root.Execute();
  if (!r && cli::IsQuietExit(r.error())) {
    root.Out().flush();
    return r.error().exit_status();
  }
  if (!r) {
    root.Out() << cli::FailureText(r.error()) << "\n";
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

base::Result<void> RunExecutableWithOutputAt(const base::Context& ctx, const std::filesystem::path& exe,
                                             const std::vector<std::string>& args,
                                             const std::string& dir, std::string* output) {
  base::proc::Command c;
  c.argv.push_back(exe.string());
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  c.combined_output = true;
  // Ended as the shell ends its agents: interrupted first, so that a supervisor run stops its own.
  c.grace_signal = SIGINT;
  c.kill_grace = kChildStopGrace;
  base::proc::Output partial;
  auto r = base::proc::Run(ctx, c, &partial);
  std::string text = r ? r->out : partial.out;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (output) *output = std::move(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> ExecuteWithOutputAt(const base::Context& ctx, const std::vector<std::string>& args,
                                       const std::string& dir, std::string* output) {
  if (output) output->clear();
  auto exe = base::proc::Executable();
  if (!exe) return std::unexpected(exe.error());
  return RunExecutableWithOutputAt(ctx, *exe, args, dir, output);
}

base::Result<void> RunInteractiveShell() {
  // A full-screen program on a pipe would only write escape sequences into it.
  if (!base::term::IsTerminal(0) || !base::term::IsTerminal(1)) {
    return base::Fail("the interactive shell needs a terminal on standard input and output");
  }
  // Nothing but the frame may write to the terminal from here on: the loggers go to the shell log.
  auto logGuard = prepareShellLaunch();
  if (!logGuard) {
    std::fprintf(stderr, "warning: shell log unavailable (%s); log lines may disturb the screen\n",
                 logGuard.error().Text().c_str());
  }
  bitmapgfx::Capability gfx;
  if (!RootFlags().no_graphics) gfx = bitmapgfx::Detect();
  const std::string theme = RootFlags().theme.empty() ? "default" : RootFlags().theme;
  auto screen = screens::NewNetworkSelectModel(theme, ShellRegistryFile(), gfx.Supported, gfx.CellPxW, gfx.CellPxH,
                                               ShellHooks());

  auto term = pellix::tui::NewProcTerm();
  auto out = std::make_shared<tuiapp::Output>(*term);
  screen->SetOutput(out);
  // The shell model outlives the screen once it has the terminal: remember it to shut it down.
  screens::BruxShellModel* shell = nullptr;
  screen->onHandOver = [&shell](screens::BruxShellModel& s) { shell = &s; };

  // Every way out (quit, a signal, the terminal's end) stops the agents while the program still
  // holds the signals, and before it joins the commands that may wait on them. Shutdown runs once.
  auto shutdown = [&shell](tuiapp::Model& last) {
    if (auto* s = dynamic_cast<screens::NetworkSelectModel*>(&last)) s->Shutdown();
    if (auto* s = dynamic_cast<screens::BruxShellModel*>(&last)) s->Shutdown();
    if (shell != nullptr) shell->Shutdown();
  };
  tuiapp::Program program(std::move(screen), tuiapp::ProgramOptions{.Terminal = term.get(),
                                                                    .Output = out,
                                                                    .AltScreen = true,
                                                                    .MouseCellMotion = true,
                                                                    .CatchSignals = true,
                                                                    .OnEnd = shutdown});
  auto last = program.Run(base::Context::Background());
  if (!last) return base::Fail(std::move(last).error());
  return {};
}

}  // namespace talmo::cmd
