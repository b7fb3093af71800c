/*
 * Finds the companion program and then starts it in a new terminal window, runs it on the caller's
 * console, or reports its file data, version and help. Each of the three actions first asks for
 * the path, so a program that has moved is noticed at the next action. Opening a terminal goes
 * from the path to an argument list and on to the replaceable launch hook; the other two use
 * `base::proc::Run` directly. Failures become text on the given stream or log lines, and the
 * command handlers return success.
 */
#include "cmd/meshledger.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/term_sanitize.h"
#include "base/launch.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "cmd/node_submit.h"
#include "cmd/state.h"

namespace talmo::cmd {

namespace {

constexpr const char* kBinaryName = "meshledger-cli";

// The ten-character mode text: the type letter, then rwx for owner, group and others.
std::string modeString(mode_t mode) {
  char type = '-';
  if (S_ISDIR(mode)) type = 'd';
  else if (S_ISLNK(mode)) type = 'l';
  else if (S_ISFIFO(mode)) type = 'p';
  else if (S_ISSOCK(mode)) type = 's';
  else if (S_ISCHR(mode)) type = 'c';
  else if (S_ISBLK(mode)) type = 'b';
  std::string s(1, type);
  const char* letters = "rwxrwxrwx";
  // The mask starts at owner read, 0400, and moves one bit right per letter down to others
  // execute, 0001. A regular file with mode 0754 gives `-rwxr-xr--`. The set-ID and sticky bits
  // lie outside these nine masks and do not show.
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? letters[i] : '-';
  return s;
}

// Local time as "2006-01-02 15:04:05".
std::string localTime(const struct timespec& ts) {
  const auto t = base::SysTime(std::chrono::seconds(ts.tv_sec));
  // The first 19 characters end at the seconds, so the zone offset is cut off; index 10 holds the
  // `T` between date and time, which becomes a blank. `2026-01-02T15:04:05+01:00` turns into
  // `2026-01-02 15:04:05`.
  std::string s = base::FormatLocalRFC3339(t).substr(0, 19);
  s[10] = ' ';
  return s;
}

// One run of the tool with `arg`, its standard output captured and its standard error dropped.
base::Result<std::string> captureTool(const std::string& path, const char* arg) {
  base::proc::Command c;
  c.argv = {path, arg};
  auto r = base::proc::Run(base::Context::Background(), c);
  if (!r) return base::Fail(std::move(r).error());
  return std::move(r->out);
}

}  // namespace

MeshledgerHooks& meshledgerHooks() {
  // Built once on the first call and shared by the whole process: a hook replaced through the
  // returned reference stays replaced until it is set again.
  static MeshledgerHooks hooks{
      .executable = [] { return base::proc::Executable(); },
      .launch = [](const std::vector<std::string>& argv) { return base::proc::Launch(argv); },
  };
  return hooks;
}

std::string getMeshledgerBinaryPath() {
  auto self = meshledgerHooks().executable();
  // Without this program's own path there is no directory to search, so the bare name is the
  // answer and the caller still has something to try.
  if (!self) {
    CommandLogger().Warn(fmt::format("Could not determine executable path: {}", self.error().Text()));
    return kBinaryName;
  }
  const std::filesystem::path dir = self->parent_path();
  for (const auto& candidate : {dir / "bin" / kBinaryName, dir / kBinaryName}) {
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a link counts as found even if its target is
    // gone. The overload with `ec` keeps a failed lookup from throwing, and the loop can go on.
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate.string();
  }
  CommandLogger().Warn("Meshledger CLI binary not found in expected locations, using PATH lookup");
  return kBinaryName;
}

base::Result<std::vector<std::string>> meshledgerTerminalCommand(const std::string& binary) {
  std::vector<std::string> terminals;
  // The trimmed value is looked up whole, as one program name; a blank one is skipped so that it
  // does not stand first in the list.
  if (auto t = base::proc::Getenv("TERMINAL"); t && !base::text::TrimSpace(*t).empty())
    terminals.emplace_back(base::text::TrimSpace(*t));
  terminals.emplace_back("x-terminal-emulator");
  terminals.emplace_back("xterm");
  for (const std::string& t : terminals) {
    if (base::proc::LookPath(t)) return std::vector<std::string>{t, "-e", binary};
  }
  // The last resort needs both a non-empty TMUX, which tmux sets inside its sessions, and the
  // program on PATH. In the list below, `--` ends tmux's own options, so the path cannot be read
  // as one.
  if (base::proc::Getenv("TMUX").value_or("").empty() || !base::proc::LookPath("tmux"))
    return base::Fail("no terminal emulator found (set TERMINAL, or run inside tmux)", base::ErrorKind::kNotFound);
  return std::vector<std::string>{"tmux", "new-window", "--", binary};
}

void openMeshledgerTerminal(std::ostream& out) {
  const std::string path = getMeshledgerBinaryPath();
  out << "Opening Meshledger CLI in new terminal...\n" << "Binary path: " << path << "\n";
  auto argv = meshledgerTerminalCommand(path);
  // A failed terminal search and a failed launch meet in one result, so both print the same hint
  // with the path to run by hand. Success means that the start reported no error; how the terminal
  // ends later is not seen.
  base::Result<void> started = argv ? meshledgerHooks().launch(*argv) : base::Fail(std::move(argv).error());
  if (!started) {
    out << "Error opening Meshledger CLI terminal: " << Clean(started.error().Text()) << "\n"
        << "Try running the Meshledger CLI directly: " << path << "\n";
    return;
  }
  out << "Meshledger CLI terminal opened successfully!\n";
}

void executeMeshledgerCommand(std::ostream& out, const std::vector<std::string>& args) {
  const std::string path = getMeshledgerBinaryPath();
  out << "Executing Meshledger CLI: " << path << " " << base::text::FormatList(args) << "\n";
  // The child writes to the same console directly, so the buffered line must go out first or it
  // could appear after the tool's output.
  out.flush();
  base::proc::Command c;
  c.argv = {path};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.inherit_stdio = true;
  if (auto r = base::proc::Run(base::Context::Background(), c); !r)
    out << "Error executing Meshledger CLI command: " << Clean(r.error().Text()) << "\n";
}

void showMeshledgerStatus(std::ostream& out) {
  const std::string path = getMeshledgerBinaryPath();
  out << "Meshledger CLI Status\n" << std::string(20, '=') << "\n" << "Binary Path: " << path << "\n";
  struct stat st {};
  // The tool is run for its version and help only after `stat` succeeds; otherwise the report ends
  // with the install steps.
  if (::stat(path.c_str(), &st) != 0) {
    out << "Status: \u274C Not found (" << base::ErrnoError("stat " + path, errno).Text() << ")\n"
        << "\nTo install the Meshledger CLI binary:\n"
        << "1. Run the step of the network's source tree that syncs its prebuilt executables\n"
        << "2. Or build the Meshledger tool from its own source tree into the bin directory next to this program, "
           "named meshledger-cli\n";
    return;
  }
  out << "Status: \u2705 Found (size: " << st.st_size << " bytes)\n"
      << "Permissions: " << modeString(st.st_mode) << "\n"
      << "Modified: " << localTime(st.st_mtim) << "\n"
      << "\nVersion Information:\n";
  // A failed `--version` prints its error and does not stop the report, since the help is fetched
  // by a run of its own.
  if (auto v = captureTool(path, "--version"))
    out << "Version: " << base::term::StripTerminalControls(*v, /*keepColours=*/true);
  else
    out << "Version: \u274C Could not retrieve (" << Clean(v.error().Text()) << ")\n";
  out << "\nAvailable Commands:\n";
  if (auto h = captureTool(path, "--help"))
    out << base::term::StripTerminalControls(*h, /*keepColours=*/true);  // the tool's help keeps its lines
  else
    out << "Help: \u274C Could not retrieve (" << Clean(h.error().Text()) << ")\n";
}

std::unique_ptr<cli::Command> NewMeshledgerCommand() {
  auto root = std::make_unique<cli::Command>(
      "meshledger", "Meshledger CLI integration",
      "Meshledger CLI integration provides access to the TALMO Meshledger functionality.\n"
      "This command opens a new terminal session with the Meshledger CLI tool.");
  root->handler = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Result<void> {
    if (args.empty())
      openMeshledgerTerminal(cmd.Out());
    else
      executeMeshledgerCommand(cmd.Out(), args);
    return {};
  };

  auto terminal = std::make_unique<cli::Command>("terminal", "Open Meshledger CLI in a new terminal",
                                                 "Opens the Meshledger CLI in a new terminal window for interactive use.");
  terminal->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    openMeshledgerTerminal(cmd.Out());
    return {};
  };
  root->AddCommand(std::move(terminal));

  auto exec = std::make_unique<cli::Command>("exec [command]", "Execute Meshledger CLI command directly",
                                             "Execute a Meshledger CLI command directly without opening a new terminal.");
  exec->args = MinOneArg();
  exec->handler = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Result<void> {
    executeMeshledgerCommand(cmd.Out(), args);
    return {};
  };
  root->AddCommand(std::move(exec));

  auto status = std::make_unique<cli::Command>("status", "Show Meshledger CLI status and version",
                                               "Display the status and version information of the Meshledger CLI binary.");
  status->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    showMeshledgerStatus(cmd.Out());
    return {};
  };
  root->AddCommand(std::move(status));
  return root;
}

}  // namespace talmo::cmd
