// Errors as values. An Error carries a message, an optional short code, kind tags and the error it
// wraps; Result<T> is std::expected<T, Error>. Text() gives "context: cause" the way callers print
// failures, and Is()/Find() walk the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talmo::base {

// Coarse classification a caller may test for without matching texts.
enum class ErrorKind {
  kNone,
  kNotFound,       // file, key or record does not exist
  kExists,         // already exists
  kInvalid,        // bad input: parse error, bad argument
  kPermission,     // access denied
  kExitStatus,     // a child process exited non-zero (see exit_status)
  kCanceled,       // the Context was cancelled
  kDeadline,       // a time limit passed
  kIO,             // other operating-system failure
  kUnsupported,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  // Builders; each returns *this so errors read as one expression.
  Error& WithCode(std::string code) { code_ = std::move(code); return *this; }
  Error& WithKind(ErrorKind kind) { kind_ = kind; return *this; }
  Error& WithExitStatus(int status) { kind_ = ErrorKind::kExitStatus; exit_status_ = status; return *this; }
  Error& WithErrno(int err) { errno_ = err; return *this; }

  // The message of this link only (without causes).
  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  int exit_status() const { return exit_status_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // Full text: "message: cause text" down the chain. A link with an empty message (a pure
  // wrapper) contributes nothing of its own.
  std::string Text() const;

  // True when this error or any cause has the kind.
  bool Is(ErrorKind kind) const;
  // The first link (this or a cause) with the kind, or nullptr.
  const Error* Find(ErrorKind kind) const;
  // The first link (this or a cause) whose code is `code`, or nullptr.
  const Error* FindCode(std::string_view code) const;

  // Wraps `cause` under this error: "context: cause".
  friend Error Wrap(std::string context, Error cause);

 private:
  std::string message_;
  std::string code_;
  ErrorKind kind_ = ErrorKind::kNone;
  int exit_status_ = 0;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

Error Wrap(std::string context, Error cause);

// An Error from errno: "context: strerror" with a kind derived from errno (ENOENT -> kNotFound ...).
Error ErrnoError(std::string context, int err);
// The system's text for `err` as Go spells it: lower-case start ("no such file or directory"),
// "errno N" for a number the system does not know.
std::string ErrnoText(int err);

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace talmo::base

// Returns the error of a Result expression from the enclosing function, wrapped in nothing.
#define TALMO_TRY(expr)                                             \
  do {                                                              \
    auto&& talmo_try_r_ = (expr);                                   \
    if (!talmo_try_r_) return ::std::unexpected(std::move(talmo_try_r_).error()); \
  } while (0)
