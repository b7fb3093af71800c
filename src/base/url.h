// URLs as text: parsing into parts, writing back, reference resolution (RFC 3986), path-segment
// escaping and the origin of a URL. Parsing follows the lenient rules clients generally accept
// (any scheme, an optional authority, percent escapes kept as written) but refuses control
// characters, malformed escapes, bad characters in a host and non-numeric ports.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base::url {

struct URL {
  std::string scheme;    // as written (compare without case)
  std::string opaque;    // "mailto:x" style rest when there is a scheme and no "/" after it
  std::string userinfo;  // before "@" in the authority
  bool has_userinfo = false;
  std::string host;      // "name", "name:port" or "[v6]:port"
  bool has_authority = false;  // "//" was present
  std::string path;      // escaped form, as written
  std::string query;     // without "?"
  bool has_query = false;
  std::string fragment;  // without "#"
  bool has_fragment = false;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port digits, empty when none.
  std::string Port() const;
  // The URL as text; characters that cannot stand in a URL are percent-escaped.
  std::string String() const;
};

// Parses absolute URLs and relative references. Errors (kInvalid): "net/url: invalid control
// character in URL", "invalid URL escape \"%zz\"", "missing protocol scheme", "invalid character
// \"x\" in host name", "invalid port \":x\" after host", "first path segment in URL cannot contain
// colon".
Result<URL> Parse(std::string_view raw);

// `ref` resolved against `base` (RFC 3986 section 5.2, dot segments removed).
URL ResolveReference(const URL& base, const URL& ref);

// RFC 3986 remove_dot_segments on a slash-separated path.
std::string RemoveDotSegments(std::string_view path);

// One URL path segment: every byte other than letters, digits and - _ . ~ : @ & = + $ becomes
// "%" and two upper-case hexadecimal digits.
std::string PathSegmentEscape(std::string_view s);

// An outside value (an id, an address) as exactly one path segment: PathSegmentEscape, and "." or
// ".." as "%2E" / "%2E%2E", so a server that resolves dot segments cannot be steered to another
// resource. Ordinary ids come out unchanged.
std::string SegmentEscape(std::string_view s);

// One query component (key or value): letters, digits and "-_.~" kept, a blank as "+", every
// other byte as "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// Percent escapes decoded: in a path segment (or userinfo) "+" stays "+", in a query component it
// is a blank. Error (kInvalid): "invalid URL escape \"%zz\"".
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// "scheme://host:port" in lower case with the default port of http (80) and https (443) filled
// in, for telling whether two URLs reach the same server.
std::string Origin(const URL& u);

// True for "localhost", 127.0.0.0/8 and ::1 (the host as Hostname() gives it).
bool IsLoopbackHost(std::string_view hostname);

// Whether a credential may travel to `u` by its scheme: https to any host, plain http only to
// this machine (IsLoopbackHost); any other scheme, or no host, never.
bool SecureOrLoopback(const URL& u);

}  // namespace talmo::base::url
