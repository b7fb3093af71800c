// A process that holds a file locked (flock, exclusive) until it is killed, as an agent or a
// stopped guard does: forked, it takes the lock, says so through a pipe and waits.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace talmo::testsupport {

// The holder's pid once it holds the lock; -1 when it could not be started or could not lock.
inline pid_t HoldLocked(const std::filesystem::path& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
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

}  // namespace talmo::testsupport
