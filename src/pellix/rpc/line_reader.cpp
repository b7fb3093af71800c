#include "pellix/rpc/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace pellix::rpc {

namespace {

// The buffer starts at 64 KiB and grows only as far as a long line needs.
constexpr size_t kChunk = 64 * 1024;

std::string DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

LineReader::LineReader(int fd, std::string name, size_t max_line) : fd_(fd), name_(std::move(name)), max_(max_line) {
  buf_.reserve(kChunk);
}

base::Result<std::optional<std::string>> LineReader::Next() {
  if (err_) return base::Fail(*err_);
  for (;;) {
    const size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      if (nl - start_ + 1 > max_) break;
      std::string line = DropCR(std::string_view(buf_).substr(start_, nl - start_));
      start_ = nl + 1;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    const size_t pending = buf_.size() - start_;
    scanned_ = pending;
    if (eof_) {
      if (pending == 0) return std::optional<std::string>();
      if (pending + 1 > max_) break;
      std::string line = DropCR(std::string_view(buf_).substr(start_));
      buf_.clear();
      start_ = scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    // A line that already fills the limit cannot end within it.
    if (pending >= max_) break;
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const size_t want = std::min(kChunk, max_ - pending);
    const size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      buf_.resize(old);
      err_ = base::ErrnoError("read " + name_, e);
      return base::Fail(*err_);
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
  err_ = base::Error("read " + name_ + ": line too long");
  buf_.clear();
  buf_.shrink_to_fit();
  return base::Fail(*err_);
}

}  // namespace pellix::rpc
