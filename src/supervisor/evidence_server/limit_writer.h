// A text buffer that keeps at most a byte limit of what is written to it, for the output streams
// of commands the tool server runs: past the limit it keeps the bytes that still fit, marks the
// cut once (also when the limit was reached exactly by earlier writes) and drops the rest, while
// reporting every write as whole so the writer never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talmo::supervisor::evidence_server {

// Each output stream of a command is held to this many bytes (plus the marker).
inline constexpr size_t kOutputLimit = 1 << 20;
// Appended after a cut: a horizontal ellipsis (U+2026) and "[truncated]", 14 bytes.
inline constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6[truncated]";

class limitWriter {
 public:
  explicit limitWriter(size_t limit) : limit_(limit) {}
  // Returns data.size(): every byte counts as written.
  size_t Write(std::string_view data);
  const std::string& String() const { return buf_; }

 private:
  std::string buf_;
  size_t limit_;
  bool truncated_ = false;
};

inline limitWriter newLimitWriter(size_t limit) { return limitWriter(limit); }

}  // namespace talmo::supervisor::evidence_server
