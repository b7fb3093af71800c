// Splits a peer's output into lines (an extension's frames, the RPC mode's requests): a line ends
// at a line feed, and one carriage return right before it is dropped. The buffer starts at 64 KiB
// and grows to at most the line limit (4 MiB for extensions), which must hold a whole line with
// its line feed; a longer line ends the reading.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace pellix::extproto {

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBuffer = 4 * 1024 * 1024;

class LineReader {
 public:
  // Reads from `fd`, which the caller owns and keeps open while the reader is used.
  explicit LineReader(int fd, size_t max_line = kMaxLineBuffer);

  // The next line without its ending. nullopt: the output ended cleanly (a last line without a
  // line feed is still returned first). Errors: a read error, "token too long" for a line that
  // does not fit, and "timed out" when `deadline` passes before a whole line arrived.
  talmo::base::Result<std::optional<std::string>> Next(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace pellix::extproto
