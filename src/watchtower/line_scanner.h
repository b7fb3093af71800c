// Splits an agent's output stream into lines: at line feeds, a carriage return before the line
// feed dropped, a last line without line feed still delivered. A line longer than kMaxLine bytes
// is delivered in pieces of kMaxLine bytes, so the agent is never left blocked on a full pipe.
#pragma once

#include <cstddef>
#include <string>

#include "runner/agent.h"

namespace talmo::watchtower {

class LineScanner {
 public:
  static constexpr size_t kMaxLine = 65536;
  explicit LineScanner(runner::ByteStream& in) : in_(in) {}
  // The next line; false at the end of the stream or on a read error.
  bool Next(std::string* line);

 private:
  runner::ByteStream& in_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace talmo::watchtower
