/*
 * Builds and searches chains of errors linked by shared pointers to immutable causes, and turns
 * errno values into such errors. Text and searches run from the outermost link inwards, and
 * wrapping puts a new link in front.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace talmo::base {

std::string Error::Text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (c->message_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::Is(ErrorKind kind) const { return Find(kind) != nullptr; }

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

const Error* Error::FindCode(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // An empty `code` matches the first link that carries no code.
    if (e->code_ == code) return e;
  }
  return nullptr;
}

Error Wrap(std::string context, Error cause) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string ErrnoText(int err) {
  // strerrordesc_np is thread-safe, unlike strerror, and gives nothing for unknown numbers.
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  // Go spells system error texts in lower case; an acronym ("RFS specific error") stays.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string context, int err) {
  ErrorKind kind = ErrorKind::kIO;
  switch (err) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    case ENOENT: case ENOTDIR: kind = ErrorKind::kNotFound; break;
    case EEXIST: kind = ErrorKind::kExists; break;
    case EACCES: case EPERM: case EROFS: kind = ErrorKind::kPermission; break;
    case EINVAL: kind = ErrorKind::kInvalid; break;
    default: break;
  }
  Error cause(ErrnoText(err), kind);
  cause.WithErrno(err);
  // Once wrapped, the outer link's own kind stays kNone; callers reach the cause's kind through
  // Is() or Find().
  Error out = context.empty() ? cause : Wrap(std::move(context), std::move(cause));
  // Set on the outer link too, because sys_errno() does not look at causes.
  out.WithErrno(err);
  return out;
}

}  // namespace talmo::base
