/*
 * Parses and writes HTTP/1.x messages as bytes, with blocking socket helpers for the serving side.
 * ReadHead collects bytes until FindHeadEnd sees the blank line, and TakeHead parses the head and
 * leaves what follows in the buffer. That remainder has to be handed to ReadBody, which asks
 * Framing how the body is delimited and then reads by length or through ChunkedDecoder. A client
 * reading replies uses ParseResponseHead with the same FindHeadEnd, Framing and decoder. Sizes are
 * bounded while data arrives, so a peer cannot make a buffer grow without end.
 */
#include "base/http_wire.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"

namespace talmo::base::http_wire {

namespace {

base::Error Bad(std::string what) { return base::Error("malformed request: " + std::move(what), base::ErrorKind::kInvalid); }

// A token as HTTP defines it for methods and field names: not empty, no control characters, spaces
// or separators. Bytes are taken as unsigned, so those from 0x80 up fail the upper bound.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                     std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A plain decimal number that fits; nullopt otherwise.
std::optional<size_t> Decimal(std::string_view s) {
  // Eighteen digits stay below 2^63, so a 64-bit sum cannot overflow. Signs and spaces are
  // refused, and leading zeros count towards the 18.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

std::optional<size_t> Hex(std::string_view s) {
  // Fifteen hex digits are 60 bits, so the sum cannot overflow 64. "1A" gives 1 * 16 + 10 = 26.
  if (s.empty() || s.size() > 15) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<size_t>(d);
  }
  return v;
}

// The phrase is for human readers; a code not listed gets a neutral word, so the status line keeps
// its usual form.
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Header field lines after the start line, appended to `out`; what is wrong when one is malformed.
std::optional<std::string> ParseFields(std::string_view rest, std::vector<std::pair<std::string, std::string>>& out) {
  // Takes one line per turn; the last may lack its line break, since callers cut the head before
  // the blank line. On an error `out` keeps the fields read so far, and the callers drop it.
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : a" is refused, and so is a
    // continuation line that begins with a space.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return "header field";
    std::string_view value = TrimOWS(line.substr(colon + 1));
    for (char c : value) {
      // Catches a lone '\r' or '\n' and NUL. Tabs and bytes from 0x80 up are let through.
      if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return "header value";
    }
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return std::nullopt;
}

// When a field is repeated the first one wins. Framing does not use this, because it has to see
// every occurrence.
std::optional<std::string> FirstValue(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (base::text::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RequestHead::Header(std::string_view name) const { return FirstValue(Headers, name); }
std::optional<std::string> ResponseHead::Header(std::string_view name) const { return FirstValue(Headers, name); }

bool ValidFieldName(std::string_view name) { return IsToken(name); }
bool ValidFieldValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Expects the head without its closing blank line. "GET /a?b=1 HTTP/1.1" gives the method GET, the
// target "/a?b=1" and the path "/a".
base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return base::Fail(Bad("head too large"));
  RequestHead r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so no part can be read in two ways.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return base::Fail(Bad("request line"));
  }
  r.Method = std::string(line.substr(0, sp1));
  r.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  // Only targets that begin with a slash are taken; "*" and full URLs are refused.
  if (!IsToken(r.Method) || r.Target.empty() || r.Target[0] != '/') return base::Fail(Bad("request line"));
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return base::Fail(Bad("version"));
  for (char c : r.Target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return base::Fail(Bad("target"));
  }
  r.Path = r.Target.substr(0, r.Target.find('?'));
  if (auto bad = ParseFields(rest, r.Headers)) return base::Fail(Bad(*bad));
  return r;
}

base::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  auto bad = [](std::string what) {
    return base::Fail(base::Error("malformed response: " + std::move(what), base::ErrorKind::kIO));
  };
  if (head.size() > kMaxHeadBytes) return bad("head too large");
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  // "HTTP/1.x NNN reason", the reason optional and free text.
  if (line.size() < 12 || (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) ||
      (line.size() > 12 && line[12] != ' ')) {
    return bad("status line");
  }
  ResponseHead r;
  // The version and its space fill positions 0 to 8, so the code is always at 9 to 11. "HTTP/1.1
  // 204" is 12 characters long, the shortest line accepted.
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return bad("status line");
    r.Status = r.Status * 10 + (c - '0');
  }
  // Three digits may still be too small: "099" gives 99.
  if (r.Status < 100) return bad("status line");
  if (auto why = ParseFields(rest, r.Headers)) return bad(*why);
  return r;
}

base::Result<BodyFraming> Framing(const RequestHead& head) { return Framing(head.Headers); }

// Reads all fields before deciding, since the order of Transfer-Encoding and Content-Length must
// not matter.
base::Result<BodyFraming> Framing(const std::vector<std::pair<std::string, std::string>>& headers) {
  BodyFraming f;
  std::optional<size_t> length;
  for (const auto& [k, v] : headers) {
    if (base::text::EqualFoldASCII(k, "Transfer-Encoding")) {
      // Only chunked on its own is understood; a list such as "gzip, chunked" is refused, because
      // the body could not be decoded.
      if (!base::text::EqualFoldASCII(v, "chunked")) return base::Fail(Bad("transfer coding"));
      f.Chunked = true;
    } else if (base::text::EqualFoldASCII(k, "Content-Length")) {
      auto n = Decimal(v);
      // Repeated lengths are accepted only when they agree: 5 and 5 pass, 5 and 6 do not. A single
      // value "5, 5" fails as a number.
      if (!n || (length && *length != *n)) return base::Fail(Bad("content length"));
      length = n;
    }
  }
  // Both framings at once is how requests get smuggled past a proxy: refused.
  if (f.Chunked && length) return base::Fail(Bad("content length with chunked body"));
  // A missing length also gives 0, so LengthKnown tells the two apart. ReadBody takes a missing
  // one as no body, while a reply without one runs until the connection closes.
  f.Length = length.value_or(0);
  f.LengthKnown = length.has_value();
  return f;
}

// Finds the line break without searching old bytes again. While a line is unfinished Feed consumes
// none of it, so `rest` starts at the same byte next time and `searched_` stays valid. With "1A\r"
// searched_ becomes 3; when "\n" arrives the search resumes at 2 and finds the break there.
size_t ChunkedDecoder::LineEnd(std::string_view rest) {
  // A '\r' last searched may be the first half of the line break.
  const size_t from = searched_ > 0 ? searched_ - 1 : 0;
  const size_t eol = rest.find("\r\n", from);
  const size_t end = eol == std::string_view::npos ? rest.size() : eol + 2;
  scanned_ += end > from ? end - from : 0;
  searched_ = eol == std::string_view::npos ? rest.size() : 0;
  return eol;
}

// Returns true once the body is complete, false when it needs more input, and an error for bad or
// oversized data. Call it again with new bytes appended to the same string; what follows the body
// stays in it.
base::Result<bool> ChunkedDecoder::Feed(std::string& in) {
  size_t at = 0;  // decoded up to here; erased from `in` once, on the way out
  // Its destructor erases the decoded part on every return. One erase per call avoids moving the
  // remaining bytes once per chunk, and it keeps the views into `in` valid during the loop.
  struct Consume {
    std::string& in;
    size_t& at;
    ~Consume() { in.erase(0, at); }
  } consume{in, at};
  auto tooLarge = [] { return base::Fail(base::Error("request body too large").WithCode(std::string(kTooLargeCode))); };
  for (;;) {
    const std::string_view rest = std::string_view(in).substr(at);
    switch (state_) {
      case State::kDone:
        return true;
      case State::kSize: {
        size_t eol = LineEnd(rest);
        // The line so far, less a '\r' that may begin its line break.
        const size_t line = eol != std::string_view::npos ? eol : rest.ends_with('\r') ? rest.size() - 1 : rest.size();
        // Tested before asking for more, so a size line that never ends is refused instead of
        // being buffered.
        if (line > kMaxChunkSizeLine) return base::Fail(Bad("chunk size line"));
        if (eol == std::string_view::npos) return false;
        std::string_view sizeText = rest.substr(0, eol);
        sizeText = sizeText.substr(0, sizeText.find(';'));  // extensions are ignored
        auto size = Hex(TrimOWS(sizeText));
        if (!size) return base::Fail(Bad("chunk size"));
        at += eol + 2;
        if (*size == 0) {
          state_ = State::kTrailer;
          break;
        }
        // Written as a subtraction so that no sum can overflow; the first test makes sure it does
        // not go below zero. With a limit of 100 and 60 bytes held, a chunk of 50 is refused
        // before its data arrives, as 60 > 50.
        if (*size > limit_ || body_.size() > limit_ - *size) return tooLarge();
        left_ = *size;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        if (rest.empty()) return false;
        // Data is taken as it comes: with 10 bytes left and 4 at hand, 4 are moved and 6 remain
        // for the next call.
        const size_t n = std::min(left_, rest.size());
        body_.append(rest.substr(0, n));
        at += n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        if (rest.size() < 2) {
          // A single byte is enough to refuse the chunk if it is not '\r'; otherwise the second
          // one is awaited.
          if (!rest.empty() && rest[0] != '\r') return base::Fail(Bad("chunk end"));
          return false;
        }
        if (rest.substr(0, 2) != "\r\n") return base::Fail(Bad("chunk end"));
        at += 2;
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        // Trailer fields until an empty line.
        size_t eol = LineEnd(rest);
        if (eol == std::string_view::npos) {
          // Counts the finished lines plus the unfinished one, so neither many short trailer lines
          // nor one endless line gets past the limit.
          if (trailer_ + rest.size() > kMaxHeadBytes) return base::Fail(Bad("trailer"));
          return false;
        }
        trailer_ += eol + 2;
        if (trailer_ > kMaxHeadBytes) return base::Fail(Bad("trailer"));
        at += eol + 2;
        // The empty line that ends the body. Trailer fields themselves are skipped, not returned.
        if (eol == 0) state_ = State::kDone;
        break;
      }
    }
  }
}

// For input that is already in memory. An empty optional means the chunks are well formed so far
// but incomplete; bytes after the body are dropped.
base::Result<std::optional<std::string>> DecodeChunked(std::string_view in, size_t limit) {
  ChunkedDecoder d(limit);
  std::string buf(in);
  auto done = d.Feed(buf);
  if (!done) return base::Fail(done.error());
  if (!*done) return std::optional<std::string>();
  return std::optional<std::string>(std::move(d.Body()));
}

std::string ResponseBytes(int status, std::string_view contentType, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  // The length is counted in bytes from the body itself, and "Connection: close" tells the client
  // not to send another request here.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Repeats until all is taken, since send may accept only part. False also covers a timeout set
// with SetTimeout, and some bytes may have gone out by then. MSG_NOSIGNAL turns a closed peer into
// an error instead of SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RecvSome(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close, an error and a timeout all give false, with `buf` unchanged.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

void SetTimeout(int fd, int option, std::chrono::milliseconds d) {
  struct timeval tv {};
  // Splits the time as timeval needs it: 1500ms becomes 1 second and 500000 microseconds. For the
  // socket timeout options, zero means no timeout at all.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

size_t FindHeadEnd(std::string_view buf, size_t& searched) {
  // `searched` must be 0 for a new buffer and again after bytes are erased from its front. With
  // 100 bytes and no end found it becomes 97, so an end split over two reads is still seen.
  const size_t end = buf.find("\r\n\r\n", searched);
  // The last three bytes may begin the end; everything before them has been searched.
  if (end == std::string_view::npos) searched = buf.size() < 3 ? 0 : buf.size() - 3;
  return end;
}

base::Result<RequestHead> TakeHead(std::string& buf, size_t headEnd) {
  // Parsed before the erase, so a malformed head leaves `buf` as it was. The result holds its own
  // strings and does not point into the buffer.
  auto head = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
  if (!head) return base::Fail(head.error());
  buf.erase(0, headEnd + 4);
  return head;
}

// An empty optional means the connection gave no more bytes before the head was complete; an error
// means the head was too large or malformed.
base::Result<std::optional<RequestHead>> ReadHead(int fd, std::string& buf) {
  size_t headEnd;
  size_t searched = 0;
  while ((headEnd = FindHeadEnd(buf, searched)) == std::string::npos) {
    if (buf.size() > kMaxHeadBytes) {
      return base::Fail(base::Error("request head too large").WithCode(std::string(kTooLargeCode)));
    }
    if (!RecvSome(fd, buf)) return std::optional<RequestHead>();
  }
  auto head = TakeHead(buf, headEnd);
  if (!head) return base::Fail(head.error());
  return std::optional<RequestHead>(std::move(*head));
}

base::Result<std::optional<std::string>> ReadBody(int fd, const RequestHead& head, std::string rest, size_t limit) {
  auto framing = Framing(head);
  if (!framing) return base::Fail(framing.error());
  auto tooLarge = [] { return base::Fail(base::Error("request body too large").WithCode(std::string(kTooLargeCode))); };
  // Comes before the 100 Continue below, so a client that waits for it is not invited to send a
  // body that will be refused.
  if (!framing->Chunked && framing->Length > limit) return tooLarge();
  if (base::text::EqualFoldASCII(head.Header("Expect").value_or(""), "100-continue")) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::optional<std::string>();
  }
  if (framing->Chunked) {
    ChunkedDecoder decoder(limit);
    for (;;) {
      auto done = decoder.Feed(rest);
      if (!done) return base::Fail(done.error());
      if (*done) return std::optional<std::string>(std::move(decoder.Body()));
      if (!RecvSome(fd, rest)) return std::optional<std::string>();
    }
  }
  // `rest` may already hold part of the body, or all of it, from the read that completed the head.
  while (rest.size() < framing->Length) {
    if (!RecvSome(fd, rest)) return std::optional<std::string>();
  }
  // Cuts off bytes beyond the announced length, so they do not end up in the body.
  rest.resize(framing->Length);
  return std::optional<std::string>(std::move(rest));
}

}  // namespace talmo::base::http_wire
