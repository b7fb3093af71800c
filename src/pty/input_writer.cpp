#include "pty/input_writer.h"

#include <chrono>

namespace talmo::pty {

namespace {

// How long the task waits in one write, so that stopping it never waits longer.
constexpr std::chrono::milliseconds kWriteSlice{50};

}  // namespace

InputWriter::InputWriter(std::shared_ptr<TerminalSession> session, Limits limits)
    : session_(std::move(session)), limits_(limits), task_([this](std::stop_token st) { run(st); }) {}

InputWriter::~InputWriter() {
  task_.request_stop();
  task_.join();
}

size_t InputWriter::Queued() const {
  std::lock_guard lk(mu_);
  return queuedInput_ + queuedReplies_;
}

base::Result<void> InputWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (failed_) {
    base::Error err = std::move(*failed_);
    failed_.reset();
    return base::Fail(std::move(err));
  }
  if (data.empty()) return {};
  return submitLocked(data, false);
}

base::Result<void> InputWriter::Reply(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.empty()) return {};
  auto r = submitLocked(data, true);
  if (!r) ++droppedReplies_;
  return r;
}

uint64_t InputWriter::DroppedReplies() const {
  std::lock_guard lk(mu_);
  return droppedReplies_;
}

base::Result<void> InputWriter::submitLocked(std::string_view data, bool reply) {
  size_t& queued = reply ? queuedReplies_ : queuedInput_;
  const size_t limit = reply ? limits_.replies : limits_.input;
  // Refused whole before any of it is written: half a paste or half a reply sequence would reach
  // the child otherwise.
  if (queued + data.size() > limit) {
    return base::Fail(reply ? "reply queue full" : "input queue full", base::ErrorKind::kIO);
  }
  if (queue_.empty() && !writing_ && session_) {
    // Nothing waits: what the child's input takes now goes at once, in order.
    auto n = session_->WriteWithin(data, std::chrono::milliseconds(0));
    if (!n) return base::Fail(n.error());
    data.remove_prefix(std::min(*n, data.size()));
    if (data.empty()) return {};
  }
  queued += data.size();
  queue_.push_back(chunk{std::string(data), reply});
  cv_.notify_one();
  return {};
}

void InputWriter::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (!cv_.wait(lk, st, [this] { return !queue_.empty(); })) return;
    writing_ = true;
    // The head stays queued while it is written, so later bytes keep their place behind it.
    const std::string data = queue_.front().data;
    lk.unlock();
    auto n = session_->WriteWithin(data, kWriteSlice);
    lk.lock();
    writing_ = false;
    if (!n) {
      failed_ = n.error();
      queue_.clear();
      queuedInput_ = queuedReplies_ = 0;
      continue;
    }
    chunk& head = queue_.front();
    const size_t done = std::min(*n, head.data.size());
    (head.reply ? queuedReplies_ : queuedInput_) -= done;
    head.data.erase(0, done);
    if (head.data.empty()) queue_.pop_front();
  }
}

}  // namespace talmo::pty
