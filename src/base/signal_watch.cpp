#include "base/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/sync.h"

namespace talmo::base {

namespace {

// The pipe each watched signal is written to; -1: not watched.
constexpr int kMaxSignal = 65;
std::atomic<int> gPipeFor[kMaxSignal];
// Whether each watched signal was caught since its watch started, set by the handler itself.
std::atomic<bool> gCaught[kMaxSignal];
std::mutex gInstallMu;  // one installation or removal at a time

struct PipesInit {
  PipesInit() {
    for (auto& p : gPipeFor) p.store(-1);
  }
} gPipesInit;

extern "C" void OnWatchedSignal(int sig) {
  const int saved = errno;
  const int fd = sig > 0 && sig < kMaxSignal ? gPipeFor[sig].load() : -1;
  if (fd >= 0) {
    gCaught[sig].store(true);
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalWatch::Impl {
  std::vector<int> signals;
  std::vector<struct sigaction> old;
  Fd rd, wr, stop_rd, stop_wr;
  std::thread thread;
  bool armed = false;
};

SignalWatch::SignalWatch() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::vector<int> signals,
                                                        std::function<void(int sig)> on_signal) {
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  Impl& im = *w->impl_;
  int p[2];
  int q[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoError("signal pipe", errno));
  im.rd = Fd(p[0]);
  im.wr = Fd(p[1]);
  if (::pipe2(q, O_CLOEXEC) != 0) return Fail(ErrnoError("signal pipe", errno));
  im.stop_rd = Fd(q[0]);
  im.stop_wr = Fd(q[1]);
  {
    std::lock_guard lk(gInstallMu);
    for (int sig : signals) {
      if (sig <= 0 || sig >= kMaxSignal) return Fail(Error("signal " + std::to_string(sig) + " cannot be watched"));
      if (gPipeFor[sig].load() >= 0) return Fail(Error("signal " + std::to_string(sig) + " is already watched"));
    }
    im.signals = std::move(signals);
    im.old.resize(im.signals.size());
    struct sigaction sa {};
    sa.sa_handler = OnWatchedSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < im.signals.size(); ++i) {
      gCaught[im.signals[i]].store(false);
      gPipeFor[im.signals[i]].store(im.wr.get());
      ::sigaction(im.signals[i], &sa, &im.old[i]);
    }
    im.armed = true;
  }
  im.thread = std::thread([rd = im.rd.get(), stop = im.stop_rd.get(), fn = std::move(on_signal)] {
    pollfd fds[2] = {{rd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Signals caught before the stop are still called, also when both came together.
      if (fds[0].revents != 0 || fds[1].revents != 0) {
        unsigned char b = 0;
        while (::read(rd, &b, 1) == 1) {
          if (fn) fn(static_cast<int>(b));
        }
      }
      if (fds[1].revents != 0) return;
    }
  });
  return w;
}

int SignalWatch::Caught() const {
  for (int sig : impl_->signals) {
    if (gCaught[sig].load()) return sig;
  }
  return 0;
}

void SignalWatch::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(gInstallMu);
    if (!im.armed) return;
    im.armed = false;
    // A signal sent to the process just before may still wait for a thread to take it (one woken
    // for it but not yet run); once the old handler is back it would take that action. Such a
    // signal is visible to sigpending and sigtimedwait only while blocked here: block the watched
    // ones in this thread and take every one still waiting, as the handler would have.
    sigset_t watched, before;
    sigemptyset(&watched);
    for (int sig : im.signals) sigaddset(&watched, sig);
    ::pthread_sigmask(SIG_BLOCK, &watched, &before);
    const timespec now{0, 0};
    for (int sig; (sig = ::sigtimedwait(&watched, nullptr, &now)) > 0 || (sig < 0 && errno == EINTR);) {
      if (sig > 0) {
        const unsigned char b = static_cast<unsigned char>(sig);
        (void)!::write(im.wr.get(), &b, 1);
      }
    }
    for (size_t i = 0; i < im.signals.size(); ++i) {
      ::sigaction(im.signals[i], &im.old[i], nullptr);
      gPipeFor[im.signals[i]].store(-1);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  const char b = 1;
  (void)!::write(im.stop_wr.get(), &b, 1);
  if (im.thread.joinable()) im.thread.join();
}

SignalWatch::~SignalWatch() { Stop(); }

std::unique_ptr<SignalWatch> CancelOnInterrupt(const Context& ctx) {
  auto w = SignalWatch::Start({SIGINT, SIGTERM}, [ctx](int) { ctx.Cancel(); });
  return w ? std::move(*w) : nullptr;
}

}  // namespace talmo::base
