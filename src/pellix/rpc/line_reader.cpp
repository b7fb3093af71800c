/*
 * Wraps the shared line reader, rewording its errors for RPC and keeping the first one in err_ for
 * later calls.
 */
#include "pellix/rpc/line_reader.h"

namespace pellix::rpc {

LineReader::LineReader(int fd, std::string name, size_t max_line) : in_(fd, max_line), name_(std::move(name)) {}

base::Result<std::optional<std::string>> LineReader::Next() {
  if (err_) return base::Fail(*err_);
  auto line = in_.Next();
  if (line) return line;
  const std::string text = line.error().Text();
  static constexpr std::string_view kRead = "read: ";
  // The prefix tells a failed read from an overlong line; with name "stdin", "read: X" becomes
  // "read stdin: X".
  if (text.starts_with(kRead)) {
    err_ = base::Error("read " + name_ + ": " + text.substr(kRead.size()), base::ErrorKind::kIO);
  } else {
    err_ = base::Error("read " + name_ + ": line too long");
  }
  return base::Fail(*err_);
}

}  // namespace pellix::rpc
