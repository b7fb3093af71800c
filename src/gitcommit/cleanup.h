// A clean-up step handed to the caller of an operation that leaves something behind (a
// temporary message file, a commit guard). It runs once: when Run() is called or, failing that,
// when the holder goes out of scope, so every way out removes what was made.
#pragma once

#include <functional>
#include <utility>

namespace talmo::gitcommit {

class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Cleanup() { Run(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup(Cleanup&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Cleanup& operator=(Cleanup&& o) noexcept {
    if (this != &o) {
      Run();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }

  void Run() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace talmo::gitcommit
