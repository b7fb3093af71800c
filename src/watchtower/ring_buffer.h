// The last lines of an agent's output, a fixed number of slots overwritten oldest first. One
// writer and any number of readers may use it at once.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <vector>

namespace talmo::watchtower {

class RingBuffer {
 public:
  // A capacity of 0 is taken as 1.
  explicit RingBuffer(size_t capacity);
  void Push(std::string line);
  // The stored lines, oldest first.
  std::vector<std::string> Snapshot() const;
  // The `n` most recent lines, oldest first (all of them when fewer are stored).
  std::vector<std::string> Last(size_t n) const;
  size_t Cap() const { return cap_; }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> buf_;
  size_t cap_;
  size_t head_ = 0;
  bool full_ = false;
};

inline RingBuffer NewRingBuffer(size_t capacity) { return RingBuffer(capacity); }

}  // namespace talmo::watchtower
