// A process that holds a file locked (flock, exclusive) until it is killed, as an agent or a
// stopped guard does: forked, it takes the lock, says so through a pipe and waits.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace talmo::testsupport {

// The holder's pid once it holds the lock; -1 when it could not be started or could not lock.
// With `name`, the holder first names itself so (prctl, as an agent may: up to 15 bytes, any but
// NUL).
inline pid_t HoldLocked(const std::filesystem::path& path, const std::string& name = {}) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!name.empty() && ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) != 0) ::_exit(1);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  const bool held = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return held ? pid : -1;
}

// A lock taken by one process that then ended, its descriptor (and so the lock) kept by a process
// it started: the pid the system lists for the lock is the ended one's. {the ended locker's pid
// (reaped), the keeper's pid}; {-1, -1} when it could not be set up.
inline std::pair<pid_t, pid_t> HoldLockedByHeir(const std::filesystem::path& path) {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, -1};
  const pid_t locker = ::fork();
  if (locker == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const pid_t heir = ::fork();
    if (heir == 0) {
      for (;;) ::pause();
    }
    (void)!::write(ready[1], &heir, sizeof heir);
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t heir = -1;
  const bool told = locker > 0 && ::read(ready[0], &heir, sizeof heir) == static_cast<ssize_t>(sizeof heir);
  ::close(ready[0]);
  int status;
  if (locker > 0) ::waitpid(locker, &status, 0);
  return told ? std::pair{locker, heir} : std::pair{pid_t{-1}, pid_t{-1}};
}

}  // namespace talmo::testsupport
