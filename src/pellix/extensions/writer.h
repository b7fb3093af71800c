// The one writer of an extension's standard input. Frames are queued and written by a thread of
// its own in the order they were queued, each line whole, so events reach the extension in order
// and never interleave with requests. The queue is bounded and every frame may carry a deadline:
// an extension that stops reading its input fills the queue, but never blocks the thread that
// queued a frame for longer than that frame's deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/sync.h"

namespace pellix::extensions {

inline constexpr size_t kMaxQueuedFrames = 1024;
inline constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;

class FrameWriter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes the writing end of the extension's input and starts the writer thread.
  explicit FrameWriter(talmo::base::Fd fd);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues one line without waiting. Fails at once with "queue full" or, once the input is
  // closed or broken, with the reason. A frame still waiting in the queue at its deadline is
  // dropped unwritten; one whose write has begun is finished, so no line is ever cut.
  talmo::base::Result<void> Post(std::string line, std::optional<TimePoint> deadline = std::nullopt);

  // Queues one line and waits until it is written, it fails, the deadline passes ("timed out")
  // or `ctx` ends (its error). The frame's own deadline is the same one.
  talmo::base::Result<void> Write(std::string line, TimePoint deadline,
                                  const talmo::base::Context& ctx = talmo::base::Context::Background());

  // No frames after this; the input is closed once the frames queued before are written.
  void CloseAfterDrain();
  // Stops at once: what is queued fails, the input is closed, the thread is joined. Idempotent.
  void Abort();

 private:
  struct Ticket;
  struct Item {
    std::string line;
    std::optional<TimePoint> deadline;
    std::shared_ptr<Ticket> ticket;  // null for posted frames nobody waits for
  };

  talmo::base::Result<std::shared_ptr<Ticket>> Enqueue(std::string line, std::optional<TimePoint> deadline,
                                                       bool want_ticket);
  void Run();
  talmo::base::Result<void> WriteLine(const std::string& line);
  void FailQueued(const talmo::base::Error& err);
  void Wake();

  talmo::base::Fd fd_;
  talmo::base::Fd wake_;  // eventfd: wakes the thread out of a blocked write on abort

  std::mutex mu_;
  std::condition_variable cv_;       // the thread waits for frames
  std::condition_variable done_cv_;  // writers of Write wait for their ticket
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool closing_ = false;  // CloseAfterDrain was called
  bool aborted_ = false;
  std::optional<talmo::base::Error> broken_;  // why no more frames are accepted
  std::jthread thread_;
};

}  // namespace pellix::extensions
