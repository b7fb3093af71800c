/*
 * Takes URLs apart, writes them back and escapes single components, with no state outside the URL
 * value itself. Parse cuts the text from the outside in and stores the pieces undecoded, with
 * flags telling an empty part from an absent one. String escapes as it writes, and leaves valid
 * escapes alone so nothing is encoded twice. ResolveReference combines two parsed URLs, while
 * Origin and SecureOrLoopback judge one through Hostname and Port.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace talmo::base::url {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

Error Invalid(std::string message) { return Error(std::move(message), ErrorKind::kInvalid); }

// True when s[i] is "%" followed by two hexadecimal digits.
bool ValidEscapeAt(std::string_view s, size_t i) {
  // The length test comes first so that both digits can be read: in "%4" there is no third byte,
  // and the answer is false.
  return i + 2 < s.size() && s[i] == '%' && encoding::HexDigitValue(s[i + 1]) >= 0 &&
         encoding::HexDigitValue(s[i + 2]) >= 0;
}

// Every "%" must start a two-digit hexadecimal escape.
Result<void> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (!ValidEscapeAt(s, i)) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return Fail(Invalid("invalid URL escape " + text::Quote(bad)));
    }
  }
  return {};
}

// Keeps what may stand in a URL component as it is (valid escapes included) and escapes the
// rest, so a request line never carries a blank or a raw non-ASCII byte.
std::string EscapeLenient(std::string_view s, std::string_view also_allowed) {
  // A "%" survives only as part of a valid escape, so "a b%20%" becomes "a%20b%20%25".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || (c == '%' && ValidEscapeAt(s, i)) ||
        also_allowed.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    // Where char is signed, a byte such as 0xC3 is negative and would index outside kHex; as
    // unsigned it gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Splits the host into a name and a port that keeps its leading ":", so "[::1]:80" gives "::1" and
// ":80". An empty host passes.
Result<void> CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(Invalid("missing ']' in host"));
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Invalid("invalid port " + text::Quote(after) + " after host"));
      port = after;
    }
    for (char c : name) {
      if (!(encoding::HexDigitValue(c) >= 0 || c == ':' || c == '.' || c == '%' || IsUnreserved(c))) {
        return Fail(Invalid("invalid character " + text::Quote(std::string(1, c)) + " in host name"));
      }
    }
  } else {
    // Splitting at the last colon leaves an earlier one in the name, where it is refused: an IPv6
    // address needs its brackets.
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon);
    }
    for (char c : name) {
      if (!(IsUnreserved(c) || IsSubDelim(c) || c == '%')) {
        return Fail(Invalid("invalid character " + text::Quote(std::string(1, c)) + " in host name"));
      }
    }
  }
  // Index 0 is the colon. "name:" passes, with no digits to check.
  for (size_t i = 1; i < port.size(); ++i) {
    if (!IsDigit(port[i])) return Fail(Invalid("invalid port " + text::Quote(port) + " after host"));
  }
  // The loops above let "%" through as a character; here it must also start a full escape.
  return CheckEscapes(name);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    // The search for the port starts behind the bracket, or the colons of "[::1]" would count as
    // one.
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    start = close + 1;
  }
  // Parse admits no other colon in an unbracketed host, so the first one here is the last one
  // Hostname cuts at.
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    if (has_authority || !host.empty()) {
      s += "//";
      if (has_userinfo) s += EscapeLenient(userinfo, "") + "@";
      s += host;
    }
    // Without the slash, host "h" and path "x" would run together as "hx".
    if (!path.empty() && path.front() != '/' && !host.empty()) s += "/";
    s += EscapeLenient(path, "/");
  }
  // "#" is not in the allowed set and becomes "%23", so a query cannot start the fragment early.
  if (has_query) s += "?" + EscapeLenient(query, "/?");
  if (has_fragment) s += "#" + EscapeLenient(fragment, "/?");
  return s;
}

Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail(Invalid("net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
    TALMO_TRY(CheckEscapes(u.fragment));
  }
  // Scheme: letters first, then letters, digits, "+", "-", "."; anything else means there is none.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    // A host without "//" reads as a scheme too: "localhost:80/x" gives scheme "localhost" and
    // opaque "80/x". The loop must end once rest is cut, as i no longer fits it.
    if (c == ':') {
      if (i == 0) return Fail(Invalid("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
    TALMO_TRY(CheckEscapes(u.query));
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    // The last "@" ends the user information: "a@b@h" means host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
      TALMO_TRY(CheckEscapes(u.userinfo));
    }
    TALMO_TRY(CheckHost(authority));
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    TALMO_TRY(CheckEscapes(u.opaque));
    return u;
  }
  // "1a:b" gets here because a scheme cannot start with a digit; "./1a:b" is accepted.
  if (u.scheme.empty() && !u.has_authority) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(Invalid("first path segment in URL cannot contain colon"));
    }
  }
  TALMO_TRY(CheckEscapes(rest));
  u.path = std::string(rest);
  return u;
}

// Moves segments from input to out, and ".." takes the last one back: "/a/b/../c" builds "/a/b",
// drops to "/a" and ends as "/a/c".
std::string RemoveDotSegments(std::string_view in) {
  std::string input(in);
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // The slash after ".." stays to start the next segment, and a final "/.." leaves "/", so
      // "/a/b/.." gives "/a/". With out empty there is nothing to take back.
      input = input.size() == 3 ? "/" : input.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // Skipping the leading slash moves at least one character each time, so the loop ends, and
      // "//" keeps its empty segment.
      size_t start = input.front() == '/' ? 1 : 0;
      size_t next = input.find('/', start);
      if (next == std::string::npos) next = input.size();
      out.append(input, 0, next);
      input.erase(0, next);
    }
  }
  return out;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    if (t.opaque.empty()) t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.userinfo = ref.userinfo;
    t.has_userinfo = ref.has_userinfo;
    t.host = ref.host;
    t.has_authority = true;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
    t.has_query = ref.has_query;
  } else {
    t.userinfo = base.userinfo;
    t.has_userinfo = base.has_userinfo;
    t.host = base.host;
    t.has_authority = base.has_authority;
    // The flag decides, not the text: a bare "?" replaces the base query with an empty one, while
    // "#f" keeps it.
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.has_query ? ref.query : base.query;
      t.has_query = ref.has_query || base.has_query;
    } else {
      if (ref.path.front() == '/') {
        t.path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        if ((base.has_authority || !base.host.empty()) && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          // The base's last segment is replaced: "/a/b" with "c" gives "/a/c", but "/a/b/" gives
          // "/a/b/c".
          size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      t.query = ref.query;
      t.has_query = ref.has_query;
    }
  }
  // The base's fragment is not inherited.
  t.fragment = ref.fragment;
  t.has_fragment = ref.has_fragment;
  return t;
}

// Takes a raw value, so "%" is escaped as well: "50%/x" becomes "50%25%2Fx", and a second call
// would encode it again.
std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

Result<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  // Checking everything first lets the loop read two digits after each "%" without a bounds test.
  if (auto ok = CheckEscapes(s); !ok) return Fail(ok.error());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(encoding::HexDigitValue(s[i + 1]) * 16 + encoding::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      // Only a literal "+" turns into a blank; "%2B" decodes to "+" in both modes.
      out += plus_is_blank && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string Origin(const URL& u) {
  const std::string scheme = text::ToLower(u.scheme);
  std::string port = u.Port();
  if (port.empty()) {
    if (scheme == "http") port = "80";
    if (scheme == "https") port = "443";
  }
  std::string host = text::ToLower(u.Hostname());
  // Hostname dropped the brackets; without them the port would blend into an IPv6 address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + port;
}

bool IsLoopbackHost(std::string_view hostname) {
  const std::string h = text::ToLower(hostname);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  }
  return false;
}

bool SecureOrLoopback(const URL& u) {
  if (u.host.empty()) return false;
  // Parse keeps the scheme as written, so "HTTPS" must be lowered before comparing.
  const std::string scheme = text::ToLower(u.scheme);
  return scheme == "https" || (scheme == "http" && IsLoopbackHost(u.Hostname()));
}

std::string SegmentEscape(std::string_view s) {
  // Dots are unreserved and would pass through PathSegmentEscape unchanged.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return PathSegmentEscape(s);
}

// A real "+" must become "%2B", as "+" stands for a blank: "a b+c" gives "a+b%2Bc", which
// QueryUnescape reverses.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace talmo::base::url
