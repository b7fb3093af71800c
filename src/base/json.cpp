#include "base/json.h"

#include "base/encoding.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace talmo::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go into a string unchanged in the HTML-safe form: printable ASCII other than
// '"', '\\', '<', '>', '&'.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

// Index of the first byte at or after i that is not kSafe (n when there is none). Text is mostly
// plain, so it is scanned sixteen bytes at a time.
inline size_t SkipSafe(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote_amp = _mm_set1_epi8(0x26);  // '"' (0x22) | 4 and '&' (0x26) | 4
  const __m128i lt_gt = _mm_set1_epi8(0x3E);      // '<' (0x3C) | 2 and '>' (0x3E) | 2
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i four = _mm_set1_epi8(4);
  const __m128i two = _mm_set1_epi8(2);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: controls and every byte >= 0x80 are below 0x20.
    __m128i stop = _mm_cmplt_epi8(v, space);
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_or_si128(v, four), quote_amp));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_or_si128(v, two), lt_gt));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, backslash));
    if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && kSafe[p[i]]) ++i;
  return i;
}

// Appends the \u00xx escape of an ASCII byte.
inline void AppendU00(std::string& out, unsigned char c) {
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, 6);
}

// True for the UTF-8 bytes of U+2028 and U+2029 at p (3 bytes available).
inline bool IsLineSeparator(const unsigned char* p) {
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] & ~1u) == 0xA8;
}

// Length of the valid UTF-8 sequence at p (n bytes available), or 0 when the byte starts no
// valid sequence (overlong forms, surrogates, values above U+10FFFF and truncations included).
inline size_t Utf8Len(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// The character of a syntax error message, quoted the way Go's decoder quotes it (the byte read
// as a code point).
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  s += '\'';
  return s;
}

// ---- Scanner -------------------------------------------------------------------------------
// One iterative pass over a JSON text that validates it with the same grammar and messages as
// Go's scanner and reports tokens to a sink. Iterative so hostile nesting cannot exhaust the stack.

enum class Tok { kBeginObject, kEndObject, kBeginArray, kEndArray, kComma, kColon, kScalar, kString };

constexpr size_t kMaxDepth = 10000;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline int HexVal(unsigned char c) { return encoding::HexDigitValue(static_cast<char>(c)); }

// The value of the "\uXXXX" escape at p[at], or -1 when there is none.
int EscapedU4(const unsigned char* p, size_t n, size_t at) {
  if (at + 6 > n || p[at] != '\\' || p[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = HexVal(p[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

struct ScanResult {
  std::string error;       // empty when valid
  bool needs_repair = false;  // strings hold invalid UTF-8 or unpaired surrogate escapes, or a bare -0
  std::string text_fault;  // the first string fault repair would replace with U+FFFD; empty when none
};

class Scanner {
 public:
  explicit Scanner(std::string_view s, size_t max_depth = kMaxDepth)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()), max_depth_(max_depth) {}

  template <typename Sink>
  ScanResult Run(Sink& sink) {
    ScanResult r;
    std::string stack;  // 'o' or 'a' per level; no allocation for shallow texts
    enum class Want { kValue, kAfterValue, kKey } want = Want::kValue;
    while (true) {
      SkipSpace();
      if (want == Want::kValue) {
        if (i_ >= n_) return Eof(r);
        unsigned char c = p_[i_];
        if (c == '{' || c == '[') {
          if (stack.size() >= max_depth_) return Err(r, "exceeded max depth");
          stack.push_back(c == '{' ? 'o' : 'a');
          sink(c == '{' ? Tok::kBeginObject : Tok::kBeginArray, i_, i_ + 1);
          ++i_;
          SkipSpace();
          if (i_ >= n_) return Eof(r);
          unsigned char e = p_[i_];
          if (c == '{') {
            if (e == '}') {
              stack.pop_back();
              sink(Tok::kEndObject, i_, i_ + 1);
              ++i_;
              want = Want::kAfterValue;
            } else {
              want = Want::kKey;
            }
          } else if (e == ']') {
            stack.pop_back();
            sink(Tok::kEndArray, i_, i_ + 1);
            ++i_;
            want = Want::kAfterValue;
          }
          continue;
        }
        size_t start = i_;
        if (c == '"') {
          if (!StringToken(r, sink)) return r;
        } else if (c == '-' || IsDigit(c)) {
          if (!Number(r)) return r;
          sink(Tok::kScalar, start, i_);
        } else if (c == 't' || c == 'f' || c == 'n') {
          std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
          if (!Literal(r, lit)) return r;
          sink(Tok::kScalar, start, i_);
        } else {
          return Err(r, "invalid character " + QuoteChar(c) + " looking for beginning of value");
        }
        want = Want::kAfterValue;
      } else if (want == Want::kKey) {
        if (i_ >= n_) return Eof(r);
        unsigned char c = p_[i_];
        if (c != '"') {
          return Err(r, "invalid character " + QuoteChar(c) +
                            " looking for beginning of object key string");
        }
        if (!StringToken(r, sink)) return r;
        SkipSpace();
        if (i_ >= n_) return Eof(r);
        if (p_[i_] != ':') {
          return Err(r, "invalid character " + QuoteChar(p_[i_]) + " after object key");
        }
        sink(Tok::kColon, i_, i_ + 1);
        ++i_;
        want = Want::kValue;
      } else {  // after a value
        if (stack.empty()) {
          if (i_ < n_) {
            return Err(r, "invalid character " + QuoteChar(p_[i_]) + " after top-level value");
          }
          return r;
        }
        if (i_ >= n_) return Eof(r);
        unsigned char c = p_[i_];
        if (stack.back() == 'o') {
          if (c == ',') {
            sink(Tok::kComma, i_, i_ + 1);
            ++i_;
            want = Want::kKey;
          } else if (c == '}') {
            stack.pop_back();
            sink(Tok::kEndObject, i_, i_ + 1);
            ++i_;
          } else {
            return Err(r, "invalid character " + QuoteChar(c) + " after object key:value pair");
          }
        } else {
          if (c == ',') {
            sink(Tok::kComma, i_, i_ + 1);
            ++i_;
            want = Want::kValue;
          } else if (c == ']') {
            stack.pop_back();
            sink(Tok::kEndArray, i_, i_ + 1);
            ++i_;
          } else {
            return Err(r, "invalid character " + QuoteChar(c) + " after array element");
          }
        }
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < n_ && IsSpace(p_[i_])) ++i_;
  }
  ScanResult& Err(ScanResult& r, std::string msg) {
    r.error = std::move(msg);
    return r;
  }
  ScanResult& Eof(ScanResult& r) { return Err(r, "unexpected end of JSON input"); }
  // A string byte or escape that reading puts U+FFFD in place of; the first one is named.
  void TextFault(ScanResult& r, std::string_view what, size_t at) {
    r.needs_repair = true;
    if (r.text_fault.empty()) r.text_fault = std::string(what) + " at offset " + std::to_string(at);
  }
  // The current byte; at the end a blank, which is what Go's scanner feeds itself there, so a
  // number, literal or escape cut short reports "invalid character ' ' ..." as Go does.
  unsigned char At() const { return i_ < n_ ? p_[i_] : ' '; }

  // Reads a 4-digit hex escape body at i_ (after "\u"); -1 on error (message set).
  int U4(ScanResult& r) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = HexVal(At());
      if (h < 0) {
        Err(r, "invalid character " + QuoteChar(At()) + " in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
      ++i_;
    }
    return v;
  }

  // A string token at i_. Sinks with kWritesStrings get its bytes written into sink.out in the
  // same pass, HTML characters escaped; others receive the token's range.
  template <typename Sink>
  bool StringToken(ScanResult& r, Sink& sink) {
    if constexpr (Sink::kWritesStrings) {
      sink.BeforeString();
      return String<true>(r, &sink.out);
    } else {
      size_t start = i_;
      if (!String<false>(r, nullptr)) return false;
      sink(Tok::kString, start, i_);
      return true;
    }
  }

  // Validates the string at i_ (on its opening quote). With kEmit its bytes go to *out as they
  // stand (escapes and invalid UTF-8 included) except "<" ">" "&" U+2028 U+2029, which are escaped.
  template <bool kEmit>
  bool String(ScanResult& r, std::string* out) {
    size_t run = i_;  // first byte not yet written to *out
    ++i_;             // opening quote
    while (true) {
      i_ = SkipSafe(p_, i_, n_);
      if (i_ >= n_) {
        Eof(r);
        return false;
      }
      unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        if constexpr (kEmit) out->append(reinterpret_cast<const char*>(p_ + run), i_ - run);
        return true;
      }
      if (c < 0x20) {
        Err(r, "invalid character " + QuoteChar(c) + " in string literal");
        return false;
      }
      if (c >= 0x80) {
        size_t len = Utf8Len(p_ + i_, n_ - i_);
        if (len == 0) {
          TextFault(r, "invalid UTF-8 in string", i_);
          len = 1;
        } else if (kEmit && len == 3 && IsLineSeparator(p_ + i_)) {
          out->append(reinterpret_cast<const char*>(p_ + run), i_ - run);
          out->append("\\u202");
          out->push_back(kHex[p_[i_ + 2] & 15]);
          run = i_ + 3;
        }
        i_ += len;
        continue;
      }
      if (c != '\\') {  // '<', '>' or '&'
        if constexpr (kEmit) {
          out->append(reinterpret_cast<const char*>(p_ + run), i_ - run);
          AppendU00(*out, c);
          run = i_ + 1;
        }
        ++i_;
        continue;
      }
      // Backslash escape.
      ++i_;
      c = At();
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u': {
          ++i_;
          int v = U4(r);
          if (v < 0) return false;
          if (v >= 0xD800 && v < 0xDC00) {
            // A high surrogate pairs with an escaped low one right after it; Go's decoder reads
            // anything else as U+FFFD and goes on with the next escape.
            int lo = EscapedU4(p_, n_, i_);
            if (lo >= 0xDC00 && lo < 0xE000) {
              i_ += 6;
            } else {
              TextFault(r, "unpaired surrogate escape in string", i_ - 6);
            }
          } else if (v >= 0xDC00 && v < 0xE000) {
            TextFault(r, "unpaired surrogate escape in string", i_ - 6);  // a low surrogate on its own
          }
          break;
        }
        default:
          Err(r, "invalid character " + QuoteChar(c) + " in string escape code");
          return false;
      }
    }
  }

  bool Number(ScanResult& r) {
    const bool negative = p_[i_] == '-';
    if (negative) {
      ++i_;
      if (!IsDigit(At())) {
        Err(r, "invalid character " + QuoteChar(At()) + " in numeric literal");
        return false;
      }
    }
    if (p_[i_] == '0') {
      ++i_;
      if (negative && At() != '.' && At() != 'e' && At() != 'E') r.needs_repair = true;
    } else {
      while (i_ < n_ && IsDigit(p_[i_])) ++i_;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (!IsDigit(At())) {
        Err(r, "invalid character " + QuoteChar(At()) + " after decimal point in numeric literal");
        return false;
      }
      while (i_ < n_ && IsDigit(p_[i_])) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!IsDigit(At())) {
        Err(r, "invalid character " + QuoteChar(At()) + " in exponent of numeric literal");
        return false;
      }
      while (i_ < n_ && IsDigit(p_[i_])) ++i_;
    }
    return true;
  }

  bool Literal(ScanResult& r, std::string_view lit) {
    for (size_t k = 0; k < lit.size(); ++k) {
      if (At() != static_cast<unsigned char>(lit[k])) {
        Err(r, "invalid character " + QuoteChar(At()) + " in literal " + std::string(lit) +
                   " (expecting " + QuoteChar(static_cast<unsigned char>(lit[k])) + ")");
        return false;
      }
      ++i_;
    }
    return true;
  }

  const unsigned char* p_;
  size_t n_;
  size_t max_depth_;
  size_t i_ = 0;
};

struct NullSink {
  static constexpr bool kWritesStrings = false;
  void operator()(Tok, size_t, size_t) {}
};

// Go's Compact with HTML escaping; the scanner writes string tokens itself.
struct CompactSink {
  static constexpr bool kWritesStrings = true;
  std::string& out;
  std::string_view src;
  void BeforeString() {}
  void operator()(Tok t, size_t b, size_t e) {
    if (e - b == 1) {
      out.push_back(src[b]);
    } else {
      out.append(src.data() + b, e - b);
    }
  }
};

void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent,
                   size_t depth) {
  out += '\n';
  out.append(prefix);
  for (size_t k = 0; k < depth; ++k) out.append(indent);
}

// Go's Indent: a newline before each element, "{}" and "[]" kept for empty containers, ": "
// after keys. `depth` starts at the level the text is embedded at. With kHtml, strings are
// written by the scanner with HTML characters escaped; otherwise they are copied as they stand.
template <bool kHtml>
struct IndentSink {
  static constexpr bool kWritesStrings = kHtml;
  std::string& out;
  std::string_view src;
  std::string_view prefix;
  std::string_view indent;
  size_t depth;
  bool need_indent = false;
  void BeforeString() { BeforeToken(Tok::kString); }
  void BeforeToken(Tok t) {
    if (need_indent && t != Tok::kEndObject && t != Tok::kEndArray) {
      need_indent = false;
      ++depth;
      AppendNewline(out, prefix, indent, depth);
    }
  }
  void operator()(Tok t, size_t b, size_t e) {
    BeforeToken(t);
    switch (t) {
      case Tok::kBeginObject:
      case Tok::kBeginArray:
        need_indent = true;
        out += src[b];
        break;
      case Tok::kComma:
        out += ',';
        AppendNewline(out, prefix, indent, depth);
        break;
      case Tok::kColon:
        out += ": ";
        break;
      case Tok::kEndObject:
      case Tok::kEndArray:
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          AppendNewline(out, prefix, indent, depth);
        }
        out += src[b];
        break;
      case Tok::kString:
      case Tok::kScalar:
        out.append(src.data() + b, e - b);
        break;
    }
  }
};

// Rewrites the strings of a scanned-valid text the way Go's decoder reads them: each byte that is
// not valid UTF-8 and each unpaired surrogate escape becomes U+FFFD. A bare -0 becomes -0.0: the
// parser would make it the integer 0, and the sign would be lost on writing (Go reads it as the
// float -0 and writes "-0" again).
std::string Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  bool in_string = false;
  while (i < n) {
    unsigned char c = p[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      if (c == '-' && i + 1 < n && p[i + 1] == '0' &&
          (i + 2 >= n || (p[i + 2] != '.' && p[i + 2] != 'e' && p[i + 2] != 'E'))) {
        out += "-0.0";
        i += 2;
        continue;
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      ++i;
    } else if (c == '\\') {
      int v = EscapedU4(p, n, i);
      if (v >= 0) {
        if (v >= 0xD800 && v < 0xDC00) {
          int lo = EscapedU4(p, n, i + 6);
          if (lo >= 0xDC00 && lo < 0xE000) {
            out.append(s.data() + i, 12);
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
        } else if (v >= 0xDC00 && v < 0xE000) {
          out += "\\ufffd";
          i += 6;
        } else {
          out.append(s.data() + i, 6);
          i += 6;
        }
      } else {
        out.append(s.data() + i, std::min<size_t>(2, n - i));
        i += 2;
      }
    } else if (c >= 0x80) {
      size_t len = Utf8Len(p + i, n - i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

Error InvalidJSON(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalid); }

}  // namespace

// ---- Parsing -------------------------------------------------------------------------------

Result<Value> Parse(std::string_view text) { return Parse(text, ParseOptions{}); }

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  Scanner scanner(text, std::min(options.MaxDepth, kMaxDepth));
  NullSink sink;
  ScanResult r = scanner.Run(sink);
  if (!r.error.empty()) return Fail(InvalidJSON(std::move(r.error)));
  if (options.RefuseReplacedText && !r.text_fault.empty()) return Fail(InvalidJSON(std::move(r.text_fault)));
  std::string repaired;
  if (r.needs_repair) {
    repaired = Repair(text);
    text = repaired;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // Numbers beyond the float range are the case the scanner lets through.
    return Fail(InvalidJSON(e.what()));
  }
}

std::string_view FirstValueText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return text;
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return text.substr(0, i + 1);
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth <= 1) return text.substr(0, i + 1);
        --depth;
      }
    }
    return text;
  }
  while (i < text.size() && !IsSpace(static_cast<unsigned char>(text[i])) && std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return text.substr(0, i);
}

namespace {

// Collects the members of a top-level object: each key's token and its value's range.
struct MemberSink {
  static constexpr bool kWritesStrings = false;
  struct Member {
    std::string_view keyToken;  // with its quotes
    size_t begin = 0, end = 0;
  };
  std::string_view src;
  std::vector<Member> members;
  size_t depth = 0;
  bool object = false;        // the top-level value is an object
  bool wantKey = false;       // the next string at depth 1 is a key
  bool inValue = false;       // between a colon at depth 1 and the end of its value
  void operator()(Tok t, size_t b, size_t e) {
    if (depth == 0 && !object) object = t == Tok::kBeginObject;
    if (depth == 1) {
      if (t == Tok::kComma) {
        wantKey = true;
        return;
      }
      if (t == Tok::kColon) {
        inValue = true;
        return;
      }
      if (wantKey && t == Tok::kString) {
        members.push_back({src.substr(b, e - b), 0, 0});
        wantKey = false;
        return;
      }
      if (inValue) members.back().begin = b;
    }
    switch (t) {
      case Tok::kBeginObject:
      case Tok::kBeginArray:
        if (++depth == 1) wantKey = true;
        break;
      case Tok::kEndObject:
      case Tok::kEndArray:
        --depth;
        break;
      default:
        break;
    }
    if (depth == 1 && inValue) {
      members.back().end = e;
      inValue = false;
    }
  }
};

// A key token's text as the parser reads it.
std::string KeyText(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  const bool plain = std::none_of(inner.begin(), inner.end(), [](char c) {
    return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain) return std::string(inner);
  auto v = Parse(token);
  return v && v->is_string() ? v->get<std::string>() : std::string(inner);
}

}  // namespace

std::optional<std::string_view> MemberText(std::string_view text, std::string_view key) {
  Scanner scanner(text);
  MemberSink sink{text, {}};
  if (!scanner.Run(sink).error.empty() || !sink.object) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(sink.members.size());
  for (const auto& m : sink.members) keys.push_back(KeyText(m.keyToken));
  // Duplicates keep the last value under the first spelling found, as the parsed object does.
  auto lastOf = [&](std::string_view k) -> std::optional<std::string_view> {
    for (size_t i = keys.size(); i-- > 0;) {
      if (keys[i] == k) return text.substr(sink.members[i].begin, sink.members[i].end - sink.members[i].begin);
    }
    return std::nullopt;
  };
  if (auto exact = lastOf(key)) return exact;
  for (const std::string& k : keys) {
    if (text::EqualFoldASCII(k, key)) return lastOf(k);
  }
  return std::nullopt;
}

bool Valid(std::string_view text) {
  Scanner scanner(text);
  NullSink sink;
  return scanner.Run(sink).error.empty();
}

Result<void> AppendCompact(std::string& out, std::string_view raw) {
  const size_t mark = out.size();
  out.reserve(mark + raw.size());
  Scanner scanner(raw);
  CompactSink sink{out, raw};
  ScanResult r = scanner.Run(sink);
  if (!r.error.empty()) {
    out.resize(mark);
    return Fail(InvalidJSON(std::move(r.error)));
  }
  return {};
}

Result<std::string> Compact(std::string_view raw) {
  std::string out;
  TALMO_TRY(AppendCompact(out, raw));
  return out;
}

Result<std::string> Indent(std::string_view raw, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(raw.size() * 2);
  Scanner scanner(raw);
  IndentSink<false> sink{out, raw, prefix, indent, 0};
  ScanResult r = scanner.Run(sink);
  if (!r.error.empty()) return Fail(InvalidJSON(std::move(r.error)));
  // Like Go's Indent, white space after the value is kept (a final line feed stays).
  size_t end = raw.size();
  while (end > 0 && IsSpace(static_cast<unsigned char>(raw[end - 1]))) --end;
  out.append(raw.substr(end));
  return out;
}

// ---- Strings and numbers -------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t start = 0;  // first byte not yet written
  size_t i = 0;
  while ((i = SkipSafe(p, i, n)) < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU00(out, c);
      }
      ++i;
      start = i;
      continue;
    }
    size_t len = Utf8Len(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (len == 3 && IsLineSeparator(p + i)) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[p[i + 2] & 15];
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

// Appends Go's JSON float64 text; false for NaN and infinities.
bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  double a = std::fabs(v);
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  size_t start = out.size();
  text::AppendFloat(out, v, exp_form ? 'e' : 'f');
  if (exp_form) {
    // "e-07" -> "e-7"; positive exponents keep their sign and digits ("e+21").
    size_t len = out.size() - start;
    char* b = out.data() + start;
    if (len >= 4 && b[len - 4] == 'e' && b[len - 3] == '-' && b[len - 2] == '0') {
      b[len - 2] = b[len - 1];
      out.pop_back();
    }
  }
  return true;
}

std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string FormatFloat(double v) {
  std::string out;
  if (!AppendFloat(out, v)) return NonFiniteText(v);
  return out;
}

// ---- Writer --------------------------------------------------------------------------------

Writer::Writer(std::string indent, std::string prefix)
    : indent_(std::move(indent)), prefix_(std::move(prefix)) {
  out_.reserve(256);
}

void Writer::NewLine() {
  if (indent_.empty() && prefix_.empty()) return;
  AppendNewline(out_, prefix_, indent_, stack_.size());
}

void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (!out_.empty() && error_.empty()) error_ = "json: more than one top-level value";
    return;
  }
  char& top = stack_.back();
  if (top == 'o' || top == 'O') {
    if (!after_key_) {
      if (error_.empty()) error_ = "json: object member without a key";
    }
    after_key_ = false;
    return;
  }
  if (top == 'A') out_ += ',';
  top = 'A';
  NewLine();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_ += 'o';
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || (stack_.back() != 'o' && stack_.back() != 'O') || after_key_) {
    if (error_.empty()) error_ = "json: unbalanced end of object";
    if (stack_.empty()) return *this;
  }
  after_key_ = false;
  bool had_members = stack_.back() == 'O' || stack_.back() == 'A';
  stack_.pop_back();
  if (had_members) NewLine();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_ += 'a';
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || (stack_.back() != 'a' && stack_.back() != 'A')) {
    if (error_.empty()) error_ = "json: unbalanced end of array";
    if (stack_.empty()) return *this;
  }
  bool had_members = stack_.back() == 'A' || stack_.back() == 'O';
  stack_.pop_back();
  if (had_members) NewLine();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || (stack_.back() != 'o' && stack_.back() != 'O') || after_key_) {
    if (error_.empty()) error_ = "json: key outside an object";
    return *this;
  }
  if (stack_.back() == 'O') out_ += ',';
  stack_.back() = 'O';
  NewLine();
  AppendQuoted(out_, key);
  out_ += ':';
  if (!indent_.empty() || !prefix_.empty()) out_ += ' ';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!AppendFloat(out_, v)) {
    if (error_.empty()) error_ = "json: unsupported value: " + NonFiniteText(v);
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view raw_json) {
  BeforeValue();
  size_t mark = out_.size();
  Scanner scanner(raw_json);
  ScanResult r;
  if (indent_.empty() && prefix_.empty()) {
    CompactSink sink{out_, raw_json};
    r = scanner.Run(sink);
  } else {
    IndentSink<true> sink{out_, raw_json, prefix_, indent_, stack_.size()};
    r = scanner.Run(sink);
  }
  if (!r.error.empty()) {
    out_.resize(mark);
    out_ += "null";
    if (error_.empty()) error_ = "json: error calling MarshalJSON for type json.RawMessage: " + r.error;
  }
  return *this;
}

namespace {

using Member = Value::object_t::value_type;

// Writes `root` with an explicit stack, so a deeply nested value cannot exhaust the call stack.
void WriteValue(Writer& w, const Value& root, bool sorted) {
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<const Member*> members;  // sorted object members when `sorted`
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        w.Null();
        break;
      case Value::value_t::boolean:
        w.Bool(v.get<bool>());
        break;
      case Value::value_t::number_integer:
        w.Int(v.get<int64_t>());
        break;
      case Value::value_t::number_unsigned:
        w.Uint(v.get<uint64_t>());
        break;
      case Value::value_t::number_float:
        w.Double(v.get<double>());
        break;
      case Value::value_t::string:
        w.String(v.get_ref<const std::string&>());
        break;
      case Value::value_t::array:
        w.BeginArray();
        stack.push_back(Frame{&v});
        break;
      case Value::value_t::object: {
        w.BeginObject();
        Frame f{&v};
        if (sorted) {
          const auto& obj = v.get_ref<const Value::object_t&>();
          f.members.reserve(obj.size());
          for (const auto& m : obj) f.members.push_back(&m);
          std::sort(f.members.begin(), f.members.end(),
                    [](const Member* a, const Member* b) { return a->first < b->first; });
        }
        stack.push_back(std::move(f));
        break;
      }
      case Value::value_t::binary:
      case Value::value_t::discarded:
        // Neither has a JSON form; an empty raw value records the failure in the writer.
        w.Raw("");
        break;
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    if (v.is_array()) {
      if (f.next >= v.size()) {
        stack.pop_back();
        w.EndArray();
        continue;
      }
      open(v[f.next++]);  // may grow `stack`; `f` is not used afterwards
    } else {
      const auto& obj = v.get_ref<const Value::object_t&>();
      if (f.next >= obj.size()) {
        stack.pop_back();
        w.EndObject();
        continue;
      }
      const Member* m = sorted ? f.members[f.next] : &*(obj.begin() + static_cast<ptrdiff_t>(f.next));
      ++f.next;
      w.Key(m->first);
      open(m->second);
    }
  }
}

}  // namespace

Writer& Writer::Value(const json::Value& v) {
  WriteValue(*this, v, false);
  return *this;
}

Writer& Writer::SortedValue(const json::Value& v) {
  WriteValue(*this, v, true);
  return *this;
}

Result<std::string> Writer::Finish() && {
  if (!error_.empty()) return Fail(Error(std::move(error_), ErrorKind::kInvalid));
  if (!stack_.empty() || after_key_) {
    return Fail(Error("json: unfinished value", ErrorKind::kInvalid));
  }
  if (out_.empty()) return Fail(Error("json: nothing written", ErrorKind::kInvalid));
  return std::move(out_);
}

std::string Marshal(const Value& v) {
  Writer w;
  w.Value(v);
  return w.str();
}

std::string MarshalSorted(const Value& v) {
  Writer w;
  w.SortedValue(v);
  return w.str();
}

std::string MarshalIndent(const Value& v, std::string_view indent) {
  Writer w{std::string(indent)};
  w.Value(v);
  return w.str();
}

const Value* FindMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Value::object_t&>();
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& m : members) {
    if (text::EqualFoldASCII(m.first, key)) return &m.second;
  }
  return nullptr;
}

}  // namespace talmo::base::json
