// The background bot's process bookkeeping: its PID file, whether the pid it names is alive and
// really this program's bot, stopping it, and starting it fully detached from the terminal.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellix::bot {

namespace base = talmo::base;

base::Result<void> WritePIDFile(const std::string& path, int pid);
// A missing file is pid 0 without error; content that is no decimal number "parse pid: ...".
base::Result<int> ReadPIDFile(const std::string& path);
base::Result<void> RemovePIDFile(const std::string& path);

struct RunningInfo {
  int pid = 0;
  bool alive = false;
};
// Liveness of the pid the file names (a read failure is the error; pid <= 0 is not alive).
base::Result<RunningInfo> IsRunningAt(const std::string& path);

// Whether `pid` runs this program's own executable with `words` as consecutive arguments (for
// the bot: "telegram-bot" or "tg", then "run"). A pid the file names may have been reused by any
// other process after the bot died; only a process that passes this is signalled.
bool IsBotProcess(int pid);

// How StopProcess reaches processes and time; tests replace it.
struct ProcessOps {
  std::function<base::Result<bool>(int pid)> alive;
  std::function<void(int pid, int sig)> signal;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
ProcessOps& RealProcessOps();

// Asks the process to end (SIGTERM), waits up to `timeout` checking every 100 ms, then kills it
// (SIGKILL) and waits up to one more second. Fails when it is still alive after that.
base::Result<void> StopProcess(int pid, std::chrono::milliseconds timeout, ProcessOps& ops = RealProcessOps());

// Starts `argv` (argv[0] a path) in a session of its own, its standard input /dev/null and its
// output appended to `log_fd`, with the environment `env` ("K=V"). The child is a grandchild
// that init adopts and reaps, so nothing is left to wait for. Returns its pid. A `ready_fd` of 0
// or more is handed to the child as its descriptor 3 (the child's only descriptor above 2).
base::Result<int> SpawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                int log_fd, int ready_fd = -1);

}  // namespace pellix::bot
