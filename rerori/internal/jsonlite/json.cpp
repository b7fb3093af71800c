/*
 * Turns JSON text into a tree of Value nodes by recursive descent, and builds compact JSON through
 * a chained writer. Parse makes one Parser per call; its methods share the cursor pos_, and each
 * leaves it just past what it consumed, or on the offending byte so that the error can show it.
 * Numbers stay as text, and strings are decoded to UTF-8. The writer appends straight to its
 * output and does not check nesting, so the caller must pair BeginObject with EndObject and follow
 * each Key with one value.
 */
#include "internal/jsonlite/json.h"

#include <tuple>

#include "chromadb/hash_embed.h"

namespace talmo::rerori::jsonlite {

namespace {

// The top-level value has depth 0 and each array or object adds one, so a value at depth 10001 is
// refused instead of recursing without bound.
constexpr int kMaxDepth = 10000;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Document() {
    Value v;
    if (auto r = ParseValue(v, 0); !r) return Fail(r.error());
    SkipSpace();
    if (pos_ != s_.size()) return Fail(Unexpected("after top-level value"));
    return v;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Describes the byte at pos_, so callers must leave the cursor on the byte they reject. At the
  // end of the text the context is dropped and the end-of-input message is used.
  std::string Unexpected(std::string_view context) const {
    if (pos_ >= s_.size()) return "unexpected end of JSON input";
    const char c = s_[pos_];
    std::string shown;
    if (c == '\'') {
      shown = "'\\''";
    } else if (c == '"') {
      shown = "'\"'";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      shown = Quote(std::string_view(&c, 1));
      // Quote's outer double quotes are cut off and single ones put in their place.
      shown = "'" + shown.substr(1, shown.size() - 2) + "'";
    } else {
      shown = std::string("'") + c + "'";
    }
    return "invalid character " + shown + " " + std::string(context);
  }

  Result<void> ParseValue(Value& v, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    const char c = s_[pos_];
    if (c == '{') return ParseObject(v, depth);
    if (c == '[') return ParseArray(v, depth);
    if (c == '"') {
      v.kind = Value::Kind::kString;
      return ParseString(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
    // The first letter picks the word, and the cursor then moves along as the bytes are compared,
    // so the error names the first that differs: "trux" reports 'x' and expects 'e'.
    for (auto [word, kind, b] : {std::tuple{std::string_view("true"), Value::Kind::kBool, true},
                                 std::tuple{std::string_view("false"), Value::Kind::kBool, false},
                                 std::tuple{std::string_view("null"), Value::Kind::kNull, false}}) {
      if (c != word[0]) continue;
      for (size_t i = 0; i < word.size(); ++i, ++pos_) {
        if (pos_ >= s_.size() || s_[pos_] != word[i]) {
          return Fail(Unexpected(std::string("in literal ") + std::string(word) + " (expecting '" + word[i] + "')"));
        }
      }
      v.kind = kind;
      v.boolean = b;
      return {};
    }
    return Fail(Unexpected("looking for beginning of value"));
  }

  Result<void> ParseObject(Value& v, int depth) {
    v.kind = Value::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      // This also runs after a comma, so a trailing comma as in {"a":1,} fails here on the '}'.
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail(Unexpected("looking for beginning of object key string"));
      std::string key;
      if (auto r = ParseString(key); !r) return r;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail(Unexpected("after object key"));
      ++pos_;
      Value item;
      if (auto r = ParseValue(item, depth + 1); !r) return r;
      // A repeated key keeps its place and takes the later value, as in Go's decoder.
      bool replaced = false;
      for (auto& m : v.members) {
        if (m.first == key) {
          m.second = std::move(item);
          replaced = true;
          break;
        }
      }
      if (!replaced) v.members.emplace_back(std::move(key), std::move(item));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Fail(Unexpected("after object key:value pair"));
    }
  }

  Result<void> ParseArray(Value& v, int depth) {
    v.kind = Value::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      Value item;
      // An array's trailing comma is refused by this call: in [1,] it finds ']' where a value must
      // begin.
      if (auto r = ParseValue(item, depth + 1); !r) return r;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Fail(Unexpected("after array element"));
    }
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON number grammar but converts nothing, so no number can overflow here. A leading
  // zero ends the integer part: in "01" the value is "0", and the caller then rejects the "1" that
  // remains.
  Result<void> ParseNumber(Value& v) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (Digit(s_[pos_])) {
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    } else {
      return Fail(Unexpected("in numeric literal"));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      if (!Digit(s_[pos_])) return Fail(Unexpected("after decimal point in numeric literal"));
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      if (!Digit(s_[pos_])) return Fail(Unexpected("in exponent of numeric literal"));
      while (pos_ < s_.size() && Digit(s_[pos_])) ++pos_;
    }
    v.kind = Value::Kind::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at pos_, or -1.
  int32_t Hex4() {
    // pos_ is at most s_.size() here, so the subtraction cannot wrap. The cursor moves only when
    // all four digits are good.
    if (s_.size() - pos_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexValue(s_[pos_ + static_cast<size_t>(i)]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  Result<void> ParseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail(Unexpected("in string literal"));
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
        const char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int32_t r = Hex4();
            if (r < 0) return Fail(Unexpected("in \\u hexadecimal character escape"));
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate takes a following low one; alone it is U+FFFD.
              const size_t save = pos_;
              int32_t lo = -1;
              if (s_.substr(pos_, 2) == "\\u") {
                pos_ += 2;
                lo = Hex4();
              }
              if (lo >= 0xDC00 && lo < 0xE000) {
                // Each surrogate carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600.
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            talmo::chromadb::AppendRune(out, static_cast<char32_t>(r));
            break;
          }
          default:
            // The switch has already stepped past the letter; going back makes the message show
            // it.
            --pos_;
            return Fail(Unexpected("in string escape code"));
        }
        continue;
      }
      // Raw bytes: invalid UTF-8 becomes U+FFFD, as Go reads it.
      size_t n = 0;
      const char32_t r = talmo::chromadb::DecodeRune(s_.substr(pos_), &n);
      talmo::chromadb::AppendRune(out, r);
      pos_ += n;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Folds only A to Z; other bytes, including those of multi-byte characters, must be equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes s as a JSON string literal, one decoded character at a time, copying the original bytes
// where no escape is needed.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    size_t n = 0;
    const char32_t r = talmo::chromadb::DecodeRune(s, &n);
    const std::string_view raw = s.substr(0, n);
    s.remove_prefix(n);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
    } else if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else {
      out += raw;
    }
  }
  out.push_back('"');
}

}  // namespace

// Two passes let an exact match win over an earlier one that differs in case: with
// {"ID":1,"id":2}, "id" finds 2. The pointer leads into this Value, so it must not be used after
// the Value is changed or destroyed.
const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  for (const auto& m : members) {
    if (EqualFoldASCII(m.first, key)) return &m.second;
  }
  return nullptr;
}

std::string_view Value::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Result<Value> Parse(std::string_view text) { return Parser(text).Document(); }

// Writes the comma owed by the previous value and clears the debt. Values set need_comma_ again
// when done; Key does not, so nothing comes between the colon and its value.
void Writer::Comma() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = false;
}

Writer& Writer::BeginObject() {
  Comma();
  out_.push_back('{');
  return *this;
}

// Calls no Comma, so none appears before the brace. Setting the flag gives a comma to whatever
// follows a nested object.
Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Comma();
  AppendQuoted(out_, k);
  out_.push_back(':');
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Comma();
  AppendQuoted(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Comma();
  out_ += std::to_string(v);
  need_comma_ = true;
  return *this;
}

// The text is appended unchecked and must be exactly one complete JSON value, or the whole output
// is broken.
Writer& Writer::Raw(std::string_view json) {
  Comma();
  out_ += json;
  need_comma_ = true;
  return *this;
}

}  // namespace talmo::rerori::jsonlite
