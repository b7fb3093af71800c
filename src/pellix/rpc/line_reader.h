// Reads the RPC requests line by line through the harness's line reader (a line ends at "\n"
// with a "\r" before it dropped, a last line without "\n" still counts, one line holds at most a
// fixed number of bytes), with the RPC mode's error texts, and stops for good at the first error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "pellix/extproto/line_reader.h"

namespace pellix::rpc {

namespace base = talmo::base;

// The longest line the RPC protocol reads, its line feed included.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

class LineReader {
 public:
  // `name` goes into read errors ("read <name>: ..."). The descriptor stays the caller's.
  LineReader(int fd, std::string name, size_t max_line = kMaxLineBytes);

  // The next line without its line end, or nullopt at the end of input. A line that does not fit
  // in `max_line` bytes with its line feed fails with "read <name>: line too long"; after an
  // error every later call fails the same way.
  base::Result<std::optional<std::string>> Next();

 private:
  extproto::LineReader in_;
  std::string name_;
  std::optional<base::Error> err_;
};

}  // namespace pellix::rpc
