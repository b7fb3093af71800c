#include "pellix/interactive_run/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pellix::interactive_run {

namespace {

std::atomic<int> gPipe{-1};

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = gPipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Notify() {
  std::unique_ptr<TerminationSignals> s(new TerminationSignals());
  int p[2];
  int q[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::Fail(base::ErrnoError("signal pipe", errno));
  s->rd_ = base::Fd(p[0]);
  s->wr_ = base::Fd(p[1]);
  if (::pipe2(q, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("signal pipe", errno));
  s->stop_rd_ = base::Fd(q[0]);
  s->stop_wr_ = base::Fd(q[1]);
  int expected = -1;
  if (!gPipe.compare_exchange_strong(expected, s->wr_.get())) {
    return base::Fail("termination signals are already watched");
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, &s->old_term_);
  ::sigaction(SIGHUP, &sa, &s->old_hup_);
  s->armed_ = true;
  s->thread_ = std::jthread([rd = s->rd_.get(), stop = s->stop_rd_.get(), ch = s->signals_] {
    pollfd fds[2] = {{rd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        unsigned char b = 0;
        while (::read(rd, &b, 1) == 1) (void)ch->TrySend(static_cast<int>(b));
      }
    }
  });
  return s;
}

void TerminationSignals::Stop() {
  if (!armed_) return;
  armed_ = false;
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGHUP, &old_hup_, nullptr);
  gPipe.store(-1);
  const char b = 1;
  (void)!::write(stop_wr_.get(), &b, 1);
  if (thread_.joinable()) thread_.join();
  signals_->Close();
}

TerminationSignals::~TerminationSignals() { Stop(); }

}  // namespace pellix::interactive_run
