// Writes to a socket or pipe whose peer has gone raise SIGPIPE, which ends the process by default;
// OpenSSL and plain write(2) give no way to ask for MSG_NOSIGNAL. SigpipeGuard holds the signal
// back on the calling thread for its lifetime and takes a pending one before it lets go, so such a
// write fails with EPIPE instead. errno is kept across the guard's end.
#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>

namespace talmo::base {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    const int saved = errno;
    timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

}  // namespace talmo::base
