// What every governance command shares: one request under the family's rules, the output that
// makes server text safe for a terminal, and the exit rule.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace talmo::cmd::governance {

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::optional<std::string> body;  // none for GET; a POST may send an empty one
  std::string content_type;         // empty: no Content-Type header
};

struct Reply {
  int status = 0;
  std::string body;  // empty when the body was streamed
};

// Sends `req` and returns the final reply, whatever its status. Only https URLs are reached
// (plain http for loopback hosts only), a URL with user information is refused, no header but
// Content-Type is added, and redirects are followed (at most 10) under the same rules. With
// `stream` the final reply's body goes there as it arrives; otherwise it is read whole, up to
// the limits' cap. Failures (no reply) carry the text printed after "Error: ".
base::Result<Reply> Send(const Request& req, const base::http::Limits& limits,
                         const std::function<void(std::string_view)>& stream = nullptr);

// The command's output. On a terminal, text that holds what a server sent loses its escape
// sequences and control characters (colours kept); elsewhere it is written unchanged.
class Printer {
 public:
  Printer(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  void Print(std::string_view text);
  bool terminal() const { return terminal_; }
  std::ostream& stream() { return out_; }

 private:
  std::ostream& out_;
  bool terminal_;
};

// The printer for `out`: `is_terminal` decides whether it is a terminal; when empty, only
// standard output on a terminal is.
Printer PrinterFor(std::ostream& out, const std::function<bool(std::ostream&)>& is_terminal);

// The outcome of a command's exchanges, for the family's one exit rule.
class Outcome {
 public:
  // A transport failure or an HTTP status of 400 or more is a failure.
  void Exchange(const base::Result<Reply>& r) { failed_ = failed_ || !r || r->status >= 400; }
  // A chain the server did not call valid (or whose verdict could not be read) is a failure.
  void Chain(bool valid) { failed_ = failed_ || !valid; }
  // Exit status 1 after the lines already printed when anything failed; success otherwise.
  base::Result<void> Exit() const;

 private:
  bool failed_ = false;
};

}  // namespace talmo::cmd::governance
