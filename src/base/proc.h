// Child processes: spawn with argv, environment and working directory; capture standard output and
// error separately or combined; standard input from a string or /dev/null; exit status; kill (the
// whole process group) when the Context is cancelled; PATH lookup; the program's own executable.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace talmo::base::proc {

struct Command {
  std::vector<std::string> argv;                 // argv[0] is looked up on PATH unless it has a "/"
  std::optional<std::vector<std::string>> env;   // "K=V" entries; nullopt: inherit the environment
  std::filesystem::path dir;                     // empty: the current directory
  bool combined_output = false;                  // stderr into the same buffer as stdout
  std::optional<std::string> stdin_data;         // nullopt: /dev/null
  // Called with each chunk as it arrives (output is still captured): lets a caller pass a
  // child's output through live, e.g. a package manager's progress.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // false: output reaches only on_stdout/on_stderr and nothing accumulates in Output, so a
  // chatty child costs no memory.
  bool keep_output = true;
  // true: standard output and error go to /dev/null and nothing is read, so the run ends when the
  // child does even if something it started still runs. The child's exit is watched through a
  // pidfd (Linux 5.3 and later).
  bool null_output = false;
  // On cancellation the process group first gets grace_signal and, this long after, SIGKILL (sooner
  // once the child itself has gone); zero sends SIGKILL at once.
  std::chrono::milliseconds kill_grace{0};
  // The signal that opens the grace (SIGINT for a child that treats it as "stop what you run").
  int grace_signal = SIGTERM;
  // true: the child gets this process's standard input, output and error and stays in its process
  // group (the terminal's foreground job, as for a program the user ran), nothing is captured,
  // and SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to this process while the child runs are passed
  // on to it (the terminal's own signals already reach it) instead of ending us. The other
  // capture fields are ignored; cancellation signals the child alone. One such run at a time.
  bool inherit_stdio = false;
  // Non-zero: when this process ends, killed included, the child's process group (the child and
  // what it started) gets this signal and, 2 s later, SIGKILL (Linux parent-death signal, through
  // a small keeper process that leads the group; see StartKept), so work that must not finish
  // without us (a commit, a push) does not. SIGTERM lets a program such as git remove its lock
  // files. Ignored with inherit_stdio.
  int parent_death_signal = 0;
};

struct Output {
  std::string out;   // standard output (and error when combined)
  std::string err;   // standard error when not combined
  int exit_status = -1;  // 0..255 when the child exited; -1 when it did not start, was ended by a
                         // signal, or could not be waited for
  bool started = false;  // the child was spawned
};

// A program that must not outlive this process, started under the keeper that
// Command::parent_death_signal uses, for a caller that watches it itself (an agent on pipes or on
// a pseudo terminal). The keeper leads the program's process group, so the returned pid names the
// group; it exits as the program exits (a program ended by a signal ends it by the same signal).
// It stands by whichever thread started it: only the end of the whole process gives the group
// `death_signal` and, 2 s later, SIGKILL.
struct KeptStart {
  std::string program;            // the path to execute (not looked up)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "K=V"
  std::string dir;                // empty: the current directory
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  // >= 0: a terminal (the slave side of a pseudo terminal) that becomes the controlling terminal
  // of a new session the keeper leads, and the program's standard streams.
  int terminal_fd = -1;
  // >= 0: a descriptor (a lock) the keeper keeps open until the program has ended; the program
  // does not get it.
  int hold_fd = -1;
  int death_signal = SIGTERM;
};

// Errors as a start error of Run: "fork/exec <program>: <reason>", "chdir <dir>: <reason>".
Result<pid_t> StartKept(const KeptStart& k);

// Runs to completion. The error is: a start error (not found, not executable, wrapped with the
// program name); an exit error (ErrorKind::kExitStatus) when it ran and failed: "exit status N"
// with exit_status() N, or "signal: <name>" with exit_status() -1 when a signal from elsewhere
// ended it; the context's error when cancelled or past its deadline (the process group is killed,
// and exit_status stays -1). Output is returned in every case as `partial` when given.
// Cancellation is watched until the child has exited and its output has closed, whichever comes
// last, so a child that closes its output early is still ended.
Result<Output> Run(const Context& ctx, const Command& cmd, Output* partial = nullptr);

// Run, with the child's standard output and error passed on to `out` and `err` as they arrive (a
// null stream leaves that one to Output), through the terminal sanitiser with colours and tabs
// kept: what a child prints may carry what a server, a registry or a file sent.
Result<Output> RunShown(const Context& ctx, Command cmd, std::ostream* out, std::ostream* err,
                        Output* partial = nullptr);

// PATH lookup like Go's exec.LookPath: a name with "/" is checked as is.
Result<std::filesystem::path> LookPath(std::string_view name);

// The running program's own executable (/proc/self/exe resolved).
Result<std::filesystem::path> Executable();

// The current environment as "K=V" entries, and one variable of it.
std::vector<std::string> Environ();
std::optional<std::string> Getenv(const std::string& key);
// The current environment without the variables named in `names` (exact names).
std::vector<std::string> EnvironWithout(const std::vector<std::string_view>& names);

// The variable through which a program embedding the harness hands it its RPC secret.
inline constexpr std::string_view kRPCTokenEnv = "PELLIXCORE_RPC_TOKEN";
// The environment every child of the harness starts with: Environ() without kRPCTokenEnv, so the
// embedding program's secret never reaches a command, extension or sub-agent. Variables named in
// `set_by_caller` are left out too, for the caller to add its own values (whole names: "A" does
// not drop "AB").
std::vector<std::string> ChildEnviron(std::initializer_list<std::string_view> set_by_caller = {});

// Writes all of `data` to a pipe whose reader may be gone without raising SIGPIPE for the
// process; false when the descriptor fails (EPIPE included).
bool WriteAllNoSigpipe(int fd, std::string_view data);

}  // namespace talmo::base::proc
