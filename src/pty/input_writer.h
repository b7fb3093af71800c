// The one writer of a terminal session's input: typed bytes and the emulator's replies go through
// it in the order they were handed over. Whatever the child's input takes at once is written on
// the caller's task; the rest waits in a bounded queue for the writer's own task, so a child that
// never reads its input cannot hold the caller (the shell's UI task) in a write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "pty/session.h"

namespace talmo::pty {

class InputWriter {
 public:
  struct Limits {
    size_t input = 1u << 20;   // typed bytes waiting at most
    size_t replies = 16u << 10;  // terminal replies waiting at most
  };

  explicit InputWriter(std::shared_ptr<TerminalSession> session) : InputWriter(std::move(session), Limits{}) {}
  InputWriter(std::shared_ptr<TerminalSession> session, Limits limits);
  // Stops the writer's task (within one short write wait); what still waits is dropped.
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Typed bytes, after everything handed over before. Fails without taking any of them when the
  // queue has no room for all of them ("input queue full"), and once with the error of a queued
  // write that failed.
  base::Result<void> Write(std::string_view data);
  // Replies of the emulator. When there is no room for all of them they are dropped whole ("reply
  // queue full"): a child that does not read its input has no use for more.
  base::Result<void> Reply(std::string_view data);
  // Replies dropped so far, so a caller can report the first drop and not each one.
  uint64_t DroppedReplies() const;

  const std::shared_ptr<TerminalSession>& Session() const { return session_; }
  // Bytes waiting for the writer's task.
  size_t Queued() const;

 private:
  struct chunk {
    std::string data;
    bool reply = false;
  };
  // Writes what fits now when nothing waits; queues the rest. Called with the lock held.
  base::Result<void> submitLocked(std::string_view data, bool reply);
  void run(std::stop_token st);

  std::shared_ptr<TerminalSession> session_;
  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<chunk> queue_;
  size_t queuedInput_ = 0, queuedReplies_ = 0;
  uint64_t droppedReplies_ = 0;
  bool writing_ = false;  // the task has taken the head chunk and writes it
  std::optional<base::Error> failed_;
  std::jthread task_;
};

}  // namespace talmo::pty
