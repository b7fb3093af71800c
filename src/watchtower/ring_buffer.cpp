/*
 * Keeps lines in a circular vector in which head_ is the next slot to write and, once full_ is
 * set, also the oldest line.
 */
#include "watchtower/ring_buffer.h"

#include <mutex>

namespace talmo::watchtower {

RingBuffer::RingBuffer(size_t capacity) : buf_(capacity == 0 ? 1 : capacity), cap_(buf_.size()) {}

void RingBuffer::Push(std::string line) {
  std::unique_lock lk(mu_);
  buf_[head_] = std::move(line);
  head_ = (head_ + 1) % cap_;
  // With three slots, the third push wraps head_ to 0 and sets full_; from then on Snapshot reads
  // from head_ to the end, then from the start up to head_.
  if (head_ == 0) full_ = true;
}

std::vector<std::string> RingBuffer::Snapshot() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  if (full_) {
    out.reserve(cap_);
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end());
  }
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
  return out;
}

std::vector<std::string> RingBuffer::Last(size_t n) const {
  std::vector<std::string> all = Snapshot();
  if (n >= all.size()) return all;
  return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

}  // namespace talmo::watchtower
