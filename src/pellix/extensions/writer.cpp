/*
 * Moves frames from calling threads to a descriptor through a bounded queue and one writer thread.
 * Post and Write both go through Enqueue; Run takes frames from the front and hands them to
 * WriteLine with mu_ released. Queue, flags and tickets are shared under mu_: cv_ wakes the
 * thread, done_cv_ wakes callers of Write. Run ends on Abort, on a write error, or after
 * CloseAfterDrain once the queue is empty, then fails what is left and closes the descriptor.
 */
#include "pellix/extensions/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellix::extensions {

using talmo::base::Context;
using talmo::base::Error;
using talmo::base::Fail;
using talmo::base::Result;
using Clock = std::chrono::steady_clock;

// Outcome of one Write, guarded by mu_. It is shared by the waiter and the queued item, so it
// stays valid for the thread after the waiter has given up.
struct FrameWriter::Ticket {
  bool done = false;
  bool abandoned = false;  // the waiter gave up; a frame not yet begun is dropped
  std::optional<Error> err;
};

FrameWriter::FrameWriter(talmo::base::Fd fd) : fd_(std::move(fd)) {
  // Our end only: the extension's reading end is a separate open file and stays blocking.
  int fl = ::fcntl(fd_.get(), F_GETFL);
  // With a full pipe, write then returns EAGAIN instead of blocking, and WriteLine can poll for
  // room and for an abort together.
  if (fl >= 0) ::fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK);
  wake_ = talmo::base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Started last, since Run uses both descriptors at once.
  thread_ = std::jthread([this] { Run(); });
}

FrameWriter::~FrameWriter() { Abort(); }

Result<std::shared_ptr<FrameWriter::Ticket>> FrameWriter::Enqueue(std::string line,
                                                                  std::optional<TimePoint> deadline,
                                                                  bool want_ticket) {
  std::lock_guard l(mu_);
  if (broken_) return Fail(*broken_);
  if (closing_ || aborted_) return Fail("input closed");
  // One frame larger than the byte budget still goes through an empty queue.
  if (queue_.size() >= kMaxQueuedFrames ||
      (!queue_.empty() && queued_bytes_ + line.size() > kMaxQueuedBytes))
    return Fail("queue full");
  std::shared_ptr<Ticket> t = want_ticket ? std::make_shared<Ticket>() : nullptr;
  // Run subtracts this when it takes the frame, so a frame being written no longer counts against
  // the limits.
  queued_bytes_ += line.size();
  queue_.push_back(Item{std::move(line), deadline, t});
  cv_.notify_one();
  return t;
}

Result<void> FrameWriter::Post(std::string line, std::optional<TimePoint> deadline) {
  auto t = Enqueue(std::move(line), deadline, false);
  if (!t) return Fail(t.error());
  return {};
}

Result<void> FrameWriter::Write(std::string line, TimePoint deadline, const Context& ctx) {
  auto t = Enqueue(std::move(line), deadline, true);
  if (!t) return Fail(t.error());
  Ticket& ticket = **t;
  // Taking mu_ before notifying keeps the wakeup from falling between the waiter's check of ctx
  // and its sleep.
  uint64_t cb = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    done_cv_.notify_all();
  });
  std::optional<Error> err;
  {
    std::unique_lock l(mu_);
    done_cv_.wait_until(l, deadline, [&] { return ticket.done || ctx.Done(); });
    if (ticket.done) {
      err = ticket.err;
    } else {
      // Run drops the frame if it is still queued; if its write has begun, it is finished and the
      // outcome goes unread.
      ticket.abandoned = true;
      err = ctx.Done() ? ctx.Err().value_or(Error("context canceled")) : Error("timed out");
    }
  }
  // Done with mu_ released, because the callback takes mu_ itself.
  ctx.RemoveCallback(cb);
  if (err) return Fail(*err);
  return {};
}

void FrameWriter::CloseAfterDrain() {
  std::lock_guard l(mu_);
  closing_ = true;
  cv_.notify_one();
}

void FrameWriter::Wake() {
  uint64_t one = 1;
  if (wake_.get() >= 0) (void)!::write(wake_.get(), &one, sizeof one);
}

void FrameWriter::Abort() {
  {
    std::lock_guard l(mu_);
    aborted_ = true;
    cv_.notify_one();
  }
  // The notify above reaches a thread waiting for frames; this reaches one blocked in poll inside
  // WriteLine.
  Wake();
  if (thread_.joinable()) thread_.join();
  fd_.Reset();
}

void FrameWriter::FailQueued(const Error& err) {
  // mu_ held by the caller.
  for (auto& item : queue_) {
    if (!item.ticket) continue;
    item.ticket->done = true;
    item.ticket->err = err;
  }
  queue_.clear();
  queued_bytes_ = 0;
  done_cv_.notify_all();
}

Result<void> FrameWriter::WriteLine(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    // A write may take part of the line: of 10 bytes it may accept 6, and the next round sends the
    // remaining 4 from offset 6.
    ssize_t n = ::write(fd_.get(), line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (n < 0 && e == EINTR) continue;
    if (n < 0 && e != EAGAIN && e != EWOULDBLOCK) {
      if (e == EPIPE) {
        // The extension closed its input: take the pending SIGPIPE this write raised.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
        }
      }
      return Fail(std::strerror(e));
    }
    // No timeout: a frame once begun waits for room however late it gets, until an abort or an
    // error ends it.
    pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, wake_.get() >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    // The eventfd is not read anywhere, so it stays readable and a wake sent before poll began is
    // still seen.
    if (r > 0 && (p[1].revents & POLLIN)) return Fail("input closed");
  }
  return {};
}

void FrameWriter::Run() {
  // An extension that closed its input must not end the harness: SIGPIPE stays blocked here and
  // the write reports EPIPE instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    Item item;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return aborted_ || closing_ || !queue_.empty(); });
      // An abort leaves queued frames unwritten, while closing leaves the loop just when the queue
      // is empty.
      if (aborted_ || queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.line.size();
      bool expired = item.deadline && Clock::now() >= *item.deadline;
      if ((item.ticket && item.ticket->abandoned) || expired) {
        if (item.ticket) {
          item.ticket->done = true;
          item.ticket->err = Error("timed out");
          done_cv_.notify_all();
        }
        continue;
      }
    }
    auto r = WriteLine(item.line);
    std::lock_guard l(mu_);
    if (item.ticket) {
      item.ticket->done = true;
      if (!r) item.ticket->err = r.error();
      done_cv_.notify_all();
    }
    if (!r) {
      // The failed line may be partly written, so no frame may follow it; later calls to Enqueue
      // get this reason.
      broken_ = r.error();
      FailQueued(r.error());
      break;
    }
  }
  std::lock_guard l(mu_);
  // A write error recorded above is kept as the reason; a normal end reports closed input.
  if (!broken_) broken_ = Error("input closed");
  FailQueued(*broken_);
  // Closing here, not in Abort, lets the extension see the end of its input once drained.
  fd_.Reset();
}

}  // namespace pellix::extensions
