// Reads a descriptor line by line for the line protocols of the harness: a line ends at "\n"
// with a "\r" before it dropped, a last line without "\n" still counts, and one line may hold
// at most a fixed number of bytes, so a peer cannot make the reader buffer without bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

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
  int fd_;
  std::string name_;
  size_t max_;
  std::string buf_;      // read and not yet handed out, from start_
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  std::optional<base::Error> err_;
};

}  // namespace pellix::rpc
