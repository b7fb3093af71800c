// The small part of HTTP/1.1 the program's loopback servers speak: one request per connection,
// read from a request head (request line and header fields) and a body of Content-Length bytes or
// in chunks. Written here rather than taken from an HTTP library so the program does not load one
// (and the TLS libraries it pulls in) at every start for servers only some commands use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace talmo::base::http_wire {

// Larger request heads are refused.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

struct RequestHead {
  std::string Method;
  std::string Target;  // as sent
  std::string Path;    // the target up to its query
  std::vector<std::pair<std::string, std::string>> Headers;
  // The first value of a header field (names compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

// Parses the head without its final empty line ("GET /x HTTP/1.1\r\nName: value\r\n...").
// A malformed line, an HTTP version other than 1.0 or 1.1, or an obsolete folded field fail.
base::Result<RequestHead> ParseRequestHead(std::string_view head);

// A reply's head: the status and the fields.
struct ResponseHead {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Header(std::string_view name) const;
};

// Parses a reply head without its final empty line ("HTTP/1.1 200 OK\r\nName: value\r\n...").
// A status line other than HTTP/1.0 or 1.1 with a three-digit status, or a malformed field,
// fails (kIO: the peer spoke badly).
base::Result<ResponseHead> ParseResponseHead(std::string_view head);

// Whether a header name is an HTTP token, and a value cannot break the header block.
bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);

// How the body comes: nothing, exactly N bytes, or chunked; a Content-Length that is not a plain
// decimal number, or two that differ, fails.
struct BodyFraming {
  bool Chunked = false;
  size_t Length = 0;
  bool LengthKnown = false;  // a Content-Length was given (a reply without one runs to the close)
};
base::Result<BodyFraming> Framing(const RequestHead& head);
base::Result<BodyFraming> Framing(const std::vector<std::pair<std::string, std::string>>& headers);

inline constexpr std::string_view kTooLargeCode = "too_large";

// The longest chunk size line (size and extensions, without its line break).
inline constexpr size_t kMaxChunkSizeLine = 1024;

// Decodes a chunked body as it arrives. Feed takes the bytes received so far and removes from
// their front what it has decoded, keeping its place between calls, also inside a partial chunk
// size line or trailer field, so every byte is looked at a bounded number of times however small
// the reads (what stays in `in` is at most such a partial line). True once the last chunk and the
// trailer are in; an error for a malformed chunk, a chunk size line longer than
// kMaxChunkSizeLine (whole or in pieces alike), a trailer past kMaxHeadBytes, or a chunk that
// would take the body past `limit` (error code kTooLargeCode), reported as soon as its size line
// is read.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(size_t limit) : limit_(limit) {}
  base::Result<bool> Feed(std::string& in);
  std::string& Body() { return body_; }
  // Bytes looked at while searching for line ends, over all calls (what the bound above is about).
  size_t Scanned() const { return scanned_; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  // The end of the line that begins `rest`, searching only bytes not searched before; npos while
  // it has not come.
  size_t LineEnd(std::string_view rest);
  State state_ = State::kSize;
  size_t limit_;
  size_t left_ = 0;     // bytes of the current chunk still to come
  size_t trailer_ = 0;  // trailer bytes so far
  size_t searched_ = 0;  // bytes of the pending line already searched for its end
  size_t scanned_ = 0;
  std::string body_;
};

// The same over a whole input: nullopt while more input is needed; the body once the last chunk
// and trailer are in.
base::Result<std::optional<std::string>> DecodeChunked(std::string_view in, size_t limit);

// "HTTP/1.1 <status> <reason>" with Content-Type, the extra fields, Content-Length and
// Connection: close.
std::string ResponseBytes(int status, std::string_view contentType, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& extra = {});

// Socket helpers of one exchange. SendAll: false when the peer went away. RecvSome appends what
// arrives; false at the end of input, on an error or a read time-out.
bool SendAll(int fd, std::string_view data);
bool RecvSome(int fd, std::string& buf);
void SetTimeout(int fd, int option, std::chrono::milliseconds d);

// Where the head in `buf` ends (the offset of its closing empty line's "\r\n\r\n"), searching only
// from `searched` on and moving `searched` past what holds no end yet, so a head that arrives a
// byte at a time is searched once; npos while the end has not come.
size_t FindHeadEnd(std::string_view buf, size_t& searched);

// Reads the head from `fd` into `buf` (which may already hold a part); on success `buf` keeps what
// came after the head. Nullopt: the peer went away or stopped sending; error code kTooLargeCode:
// the head passed kMaxHeadBytes; other errors: a malformed head.
base::Result<std::optional<RequestHead>> ReadHead(int fd, std::string& buf);

// The head that ends at `headEnd` in `buf` (FindHeadEnd), parsed, and taken with its empty line
// from the front of `buf`.
base::Result<RequestHead> TakeHead(std::string& buf, size_t headEnd);

// Reads the body the head announces, `rest` holding what came after the head; answers an
// "Expect: 100-continue" first. Nullopt: the peer went away; error code kTooLargeCode: the body
// passes `limit`; other errors: malformed framing.
base::Result<std::optional<std::string>> ReadBody(int fd, const RequestHead& head, std::string rest, size_t limit);

}  // namespace talmo::base::http_wire
