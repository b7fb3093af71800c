/*
 * Resolves a program on PATH, spawns it in its own session and keeps track of it until it can be
 * reaped. Launch sweeps ended children, spawns through StartDetached, then records the pid in a
 * mutex-guarded list. Pids from direct StartDetached calls never enter that list.
 */
#include "base/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <mutex>

#include "base/proc.h"

extern char** environ;

namespace talmo::base::proc {

namespace {

std::mutex& ChildrenMu() {
  static std::mutex mu;
  return mu;
}
std::vector<pid_t>& Children() {
  static std::vector<pid_t> pids;
  return pids;
}

// WNOHANG gives 0 for a child still running, which stays listed. A pid (just reaped) or -1
// (nothing to wait for) drops the entry, so a reused number is not waited on later.
void ReapFinished() {
  std::lock_guard lk(ChildrenMu());
  std::erase_if(Children(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

Result<pid_t> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to start", ErrorKind::kInvalid);
  auto exe = LookPath(argv[0]);
  if (!exe) return Fail(std::move(exe).error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Whoever called owns the terminal: the child's chatter must not land on its screen.
  for (int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  // These pointers refer into args, which must stay unchanged until the spawn returns.
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  const std::string path = exe->string();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, ptrs.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(ErrnoError("start " + argv[0], rc));
  return pid;
}

Result<void> Launch(const std::vector<std::string>& argv) {
  ReapFinished();
  auto pid = StartDetached(argv);
  if (!pid) return Fail(std::move(pid).error());
  std::lock_guard lk(ChildrenMu());
  Children().push_back(*pid);
  return {};
}

}  // namespace talmo::base::proc
