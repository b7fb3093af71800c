/*
 * Splits the bytes of a descriptor into lines, with a size limit and an optional deadline. Next
 * searches the buffer first and reads just when it holds no full line, so one read can serve
 * several calls. Unread bytes stay buffered between calls, so a partial line survives a timeout.
 */
#include "pellix/extproto/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pellix::extproto {

using talmo::base::Fail;

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_(max_line) {
  buf_.reserve(std::min(kInitialLineBuffer, max_line));
}

talmo::base::Result<std::optional<std::string>> LineReader::Next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  size_t scanned = start_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(start_, end - start_);
      start_ = nl + 1;
      return std::optional<std::string>(std::move(line));
    }
    // Bytes already searched are not searched again after the next read.
    scanned = buf_.size();
    if (eof_) {
      // End of input is an empty optional, distinct from a blank line, which is an empty string.
      if (start_ == buf_.size()) return std::optional<std::string>();
      size_t end = buf_.size();
      if (buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(start_, end - start_);
      start_ = buf_.size();
      return std::optional<std::string>(std::move(line));
    }
    // Move the unread tail to the front before growing.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    size_t pending = buf_.size();
    // The line feed counts too: with a limit of 10, nine bytes plus the line feed pass, ten bytes
    // without one fail.
    if (pending >= max_) return Fail("bufio.Scanner: token too long");
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("timed out");
      pollfd p{fd_, POLLIN, 0};
      // The cast drops fractions, so 2.7 ms left polls for up to 3 rather than waking early.
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(std::string("poll: ") + std::strerror(errno));
      if (r == 0) continue;
    }
    size_t want = std::min<size_t>(std::max<size_t>(kInitialLineBuffer, pending), max_ - pending);
    buf_.resize(pending + want);
    ssize_t n = ::read(fd_, buf_.data() + pending, want);
    if (n < 0) {
      int e = errno;
      buf_.resize(pending);
      if (e == EINTR || e == EAGAIN) continue;
      return Fail(std::string("read: ") + std::strerror(e));
    }
    buf_.resize(pending + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

}  // namespace pellix::extproto
