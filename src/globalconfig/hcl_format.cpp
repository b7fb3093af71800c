/*
 * Reads HCL attributes, blocks and literal values into an object tree, and writes such a tree back
 * as HCL. For reading, the parser pulls tokens one at a time from the lexer and decides by the
 * single token it holds; blocks and attributes fill the same tree, with block labels becoming
 * nested member names. Expressions such as references and calls are refused, and templates inside
 * strings are kept as text. For writing, the tree is walked recursively into one output buffer,
 * with strings escaped in the way the lexer undoes. Errors in either direction are returned as
 * results.
 */
#include "globalconfig/hcl_format.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "globalconfig/key_tree.h"

namespace talmo::globalconfig {

namespace {

using json = base::json::Value;

// Line breaks are tokens because the parser accepts them only in certain places. '=' and ':' share
// kEqual, and a heredoc arrives as kString like a quoted string.
enum class Tok { kEof, kIdent, kString, kNumber, kLBrace, kRBrace, kLBrack, kRBrack, kEqual, kComma, kNewline };

// The default kind is kEof, so a token handed back without a kind marks the end of the text. The
// line is the one the token starts on, also for a heredoc that spans several.
struct Token {
  Tok kind = Tok::kEof;
  std::string text;  // identifier, unescaped string, heredoc body or number text
  size_t line = 1;
};

// Bytes from 0x80 up are accepted as they are, so a name in UTF-8 stays in one piece without being
// decoded.
bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// A dot does not split a name: a.b = 1 sets one member called "a.b".
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends `text` with "$${" and "%%{" turned into the literal "${" and "%{" they stand for.
void AppendUnescapedTemplates(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    // For "$${x}" the first '$' has been copied already; the '{' is added and the index moves on
    // to the brace, which leaves "${x}".
    if ((c == '$' || c == '%') && i + 2 < text.size() && text[i + 1] == c && text[i + 2] == '{') {
      out += '{';
      i += 2;
    }
  }
}

// Cuts the source into tokens on demand. pos_ is the next unread byte and line_ its line, counted
// from 1; every path that steps over a line break has to count it, or later errors name the wrong
// line. The source is only viewed, so it must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  base::Result<Token> Next() {
    TALMO_TRY(SkipSpaceAndComments());
    Token t;
    t.line = line_;
    // The position stays at the end, so further calls keep returning kEof.
    if (pos_ >= src_.size()) return t;
    char c = src_[pos_];
    switch (c) {
      case '\n': ++pos_; ++line_; t.kind = Tok::kNewline; return t;
      case '{': ++pos_; t.kind = Tok::kLBrace; return t;
      case '}': ++pos_; t.kind = Tok::kRBrace; return t;
      case '[': ++pos_; t.kind = Tok::kLBrack; return t;
      case ']': ++pos_; t.kind = Tok::kRBrack; return t;
      case '=': case ':': ++pos_; t.kind = Tok::kEqual; return t;
      case ',': ++pos_; t.kind = Tok::kComma; return t;
      case '"': return LexString(t);
      case '<':
        if (src_.substr(pos_, 2) == "<<") return LexHeredoc(t);
        break;
      default: break;
    }
    // A sign or dot starts a number only when a digit or dot follows.
    if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && pos_ + 1 < src_.size() &&
                       (IsDigit(src_[pos_ + 1]) || src_[pos_ + 1] == '.'))) {
      size_t start = pos_++;
      // Takes letters a to f and x along with the digits, so "12abc" becomes one token that
      // ParseNumber rejects, not a number followed by a name. A sign is taken only right after an
      // e: "1e-5" is one token, "1-5" is two.
      while (pos_ < src_.size() && (IsDigit(src_[pos_]) || src_[pos_] == '.' || src_[pos_] == 'e' ||
                                    src_[pos_] == 'E' || src_[pos_] == 'x' || src_[pos_] == 'X' ||
                                    (src_[pos_] >= 'a' && src_[pos_] <= 'f') ||
                                    (src_[pos_] >= 'A' && src_[pos_] <= 'F') ||
                                    ((src_[pos_] == '-' || src_[pos_] == '+') &&
                                     (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E')))) {
        ++pos_;
      }
      t.kind = Tok::kNumber;
      t.text = std::string(src_.substr(start, pos_ - start));
      return t;
    }
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
      t.kind = Tok::kIdent;
      t.text = std::string(src_.substr(start, pos_ - start));
      return t;
    }
    return base::Fail(Err(fmt::format("unexpected character '{}'", c)));
  }

  size_t line() const { return line_; }

  // Names the line the lexer has reached; the parser has its own version, which names the line of
  // its current token.
  base::Error Err(std::string what) const {
    return base::Error(fmt::format("line {}: {}", line_, what), base::ErrorKind::kInvalid);
  }

 private:
  // Stops in front of a line break, also after a # or // comment, so that Next still delivers it
  // as a token.
  base::Result<void> SkipSpaceAndComments() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '#' || src_.substr(pos_, 2) == "//") {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (src_.substr(pos_, 2) == "/*") {
        size_t end = src_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return base::Fail(Err("unterminated comment"));
        // Breaks inside a block comment are counted but give no kNewline; to the parser the
        // comment is just a blank.
        for (size_t i = pos_; i < end; ++i) {
          if (src_[i] == '\n') ++line_;
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Reads exactly `digits` hex digits and moves on only when all are valid. "0041" adds up to 4 *
  // 16 + 1 = 65, the letter A; eight digits just fill the 32 bits.
  base::Result<uint32_t> Hex(size_t digits) {
    if (pos_ + digits > src_.size()) return base::Fail(Err("truncated unicode escape"));
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      char h = src_[pos_ + i];
      int d = base::encoding::HexDigitValue(h);
      if (d < 0) return base::Fail(Err("invalid unicode escape"));
      v = v * 16 + static_cast<uint32_t>(d);
    }
    pos_ += digits;
    return v;
  }

  base::Result<Token> LexString(Token t) {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      // A quoted string may not run over a line break; longer text needs \n or a heredoc.
      if (pos_ >= src_.size() || src_[pos_] == '\n') return base::Fail(Err("unterminated string"));
      char c = src_[pos_++];
      if (c == '"') break;
      // pos_ is already past c here. A single "${" does not match and is copied like other
      // characters, so a template stays in the value unevaluated.
      if ((c == '$' || c == '%') && pos_ + 1 < src_.size() && src_[pos_] == c && src_[pos_ + 1] == '{') {
        out += c;  // "$${" is a literal "${", "%%{" a literal "%{"
        out += '{';
        pos_ += 2;
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= src_.size()) return base::Fail(Err("unterminated string"));
      char e = src_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u': { auto v = Hex(4); if (!v) return base::Fail(v.error()); base::text::AppendRune(out, *v); break; }
        case 'U': { auto v = Hex(8); if (!v) return base::Fail(v.error()); base::text::AppendRune(out, *v); break; }
        default: return base::Fail(Err(fmt::format("invalid escape \\{}", e)));
      }
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    return t;
  }

  // <<MARKER or <<-MARKER (indentation removed), lines up to a line holding only the marker.
  base::Result<Token> LexHeredoc(Token t) {
    pos_ += 2;
    bool indented = pos_ < src_.size() && src_[pos_] == '-';
    if (indented) ++pos_;
    size_t start = pos_;
    while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
    std::string marker(src_.substr(start, pos_ - start));
    if (marker.empty()) return base::Fail(Err("heredoc without marker"));
    while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\r')) ++pos_;
    // Only blanks may follow the marker on its line; a comment there is an error too.
    if (pos_ >= src_.size() || src_[pos_] != '\n') return base::Fail(Err("heredoc marker must end its line"));
    ++pos_;
    ++line_;
    std::vector<std::string_view> lines;
    while (true) {
      if (pos_ >= src_.size()) return base::Fail(Err(fmt::format("unterminated heredoc {}", marker)));
      size_t nl = src_.find('\n', pos_);
      size_t end = nl == std::string_view::npos ? src_.size() : nl;
      std::string_view line = src_.substr(pos_, end - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
      while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
      pos_ = end;  // the closing line's break stays for the token stream
      // Compared with blanks trimmed from both ends, so the closing marker may be indented even
      // without the '-' form.
      if (trimmed == marker) break;
      if (nl != std::string_view::npos) {
        ++pos_;
        ++line_;
      }
      lines.push_back(line);
    }
    // npos stands for "no line with text seen": if all lines are blank, nothing is removed.
    size_t indent = std::string::npos;
    if (indented) {
      for (std::string_view l : lines) {
        // Blank lines do not count towards the common indentation, as an empty one would force it
        // to zero. With <<- the lines "    a" and "  b" share an indent of 2 and give "  a" and
        // "b".
        size_t n = l.find_first_not_of(" \t");
        if (n != std::string_view::npos) indent = std::min(indent, n);
      }
    }
    std::string out;
    for (std::string_view l : lines) {
      // A blank line can be shorter than the indent, hence the min.
      if (indented && indent != std::string::npos) l.remove_prefix(std::min(indent, l.size()));
      AppendUnescapedTemplates(out, l);
      // Every line gets its break, the last one included: a body of one line "a" reads as "a\n".
      // Backslashes have no special meaning in a heredoc.
      out += '\n';
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
    return t;
  }

  std::string_view src_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// Recursive descent with one token of lookahead. Each parse method starts with tok_ on the first
// token of its construct and, when it succeeds, leaves it on the first token after. depth_ counts
// the levels now open across blocks, labels and values.
class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) {}

  base::Result<json> Run() {
    // Loads the first token; the parse methods look at tok_ before they advance.
    TALMO_TRY(Advance());
    json root = json::object();
    TALMO_TRY(ParseBody(root, /*nested=*/false));
    return root;
  }

 private:
  base::Result<void> Advance() {
    auto t = lex_.Next();
    if (!t) return base::Fail(t.error());
    tok_ = std::move(*t);
    return {};
  }

  // Line breaks and commas count alike and may repeat, so a trailing comma in a list or an object
  // does no harm.
  base::Result<void> SkipSeparators() {
    while (tok_.kind == Tok::kNewline || tok_.kind == Tok::kComma) TALMO_TRY(Advance());
    return {};
  }

  base::Error Err(std::string what) const {
    return base::Error(fmt::format("line {}: {}", tok_.line, what), base::ErrorKind::kInvalid);
  }

  // Attributes and blocks until EOF (top level) or the closing brace (nested).
  base::Result<void> ParseBody(json& into, bool nested) {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return base::Fail(Err("nesting too deep"));
    while (true) {
      TALMO_TRY(SkipSeparators());
      if (tok_.kind == Tok::kEof) {
        if (nested) return base::Fail(Err("missing closing brace"));
        return {};
      }
      if (tok_.kind == Tok::kRBrace) {
        if (!nested) return base::Fail(Err("unexpected '}'"));
        // Steps past the closing brace, so the caller goes on with what follows the block.
        return Advance();
      }
      // A quoted string may also serve as a name, which is how member names that are not plain
      // identifiers are read.
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) {
        return base::Fail(Err("expected an attribute or block name"));
      }
      std::string name = tok_.text;
      TALMO_TRY(Advance());
      if (tok_.kind == Tok::kEqual) {
        TALMO_TRY(Advance());
        auto value = ParseValue();
        if (!value) return base::Fail(value.error());
        // A repeated attribute replaces the earlier value, even when that was an object built from
        // blocks.
        into[name] = std::move(*value);
        continue;
      }
      // A block: labels, then a body merged into the object the labels name.
      std::vector<std::string> path{name};
      while (tok_.kind == Tok::kString || tok_.kind == Tok::kIdent) {
        path.push_back(tok_.text);
        TALMO_TRY(Advance());
      }
      // Line breaks are not skipped before this test, so the opening brace must stand on the same
      // line as the name and labels.
      if (tok_.kind != Tok::kLBrace) {
        return base::Fail(Err(fmt::format("expected '=' or '{{' after \"{}\"", name)));
      }
      // Each label nests the body one level deeper, as a nested block would.
      if (path.size() > static_cast<size_t>(kMaxDepth)) return base::Fail(Err("nesting too deep"));
      TALMO_TRY(Advance());
      // Walks down the labels, creating objects where needed. The blocks server "a" { x = 1 } and
      // server "a" { y = 2 } both end in server.a, which then holds x and y; a value on the way
      // that is not an object is replaced by one.
      json* target = &into;
      for (const std::string& part : path) {
        json& child = (*target)[part];
        if (!child.is_object()) child = json::object();
        target = &child;
      }
      // One less than the path, because ParseBody counts a level itself. For server "a" the path
      // has 2 parts, so 1 is added here and 1 there.
      const int labels = static_cast<int>(path.size()) - 1;
      depth_ += labels;
      // The result is kept and tested only after depth_ is lowered again; returning early would
      // leave the count raised.
      auto body = ParseBody(*target, /*nested=*/true);
      depth_ -= labels;
      TALMO_TRY(body);
    }
  }

  // Line breaks before the value are skipped, so it may start on the line after the '='.
  base::Result<json> ParseValue() {
    DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) return base::Fail(Err("nesting too deep"));
    while (tok_.kind == Tok::kNewline) TALMO_TRY(Advance());
    switch (tok_.kind) {
      case Tok::kString: {
        // Copied before Advance, which overwrites tok_.
        json v = tok_.text;
        TALMO_TRY(Advance());
        return v;
      }
      case Tok::kNumber: {
        auto v = ParseNumber(tok_.text);
        if (!v) return base::Fail(v.error());
        TALMO_TRY(Advance());
        return v;
      }
      case Tok::kIdent: {
        json v;
        if (tok_.text == "true") v = true;
        else if (tok_.text == "false") v = false;
        else if (tok_.text == "null") v = nullptr;
        else return base::Fail(Err(fmt::format("unsupported expression \"{}\"", tok_.text)));
        TALMO_TRY(Advance());
        return v;
      }
      case Tok::kLBrack: {
        TALMO_TRY(Advance());
        json list = json::array();
        while (true) {
          TALMO_TRY(SkipSeparators());
          if (tok_.kind == Tok::kRBrack) break;
          if (tok_.kind == Tok::kEof) return base::Fail(Err("missing closing bracket"));
          auto item = ParseValue();
          if (!item) return base::Fail(item.error());
          list.push_back(std::move(*item));
          while (tok_.kind == Tok::kNewline) TALMO_TRY(Advance());
          if (tok_.kind == Tok::kEof) return base::Fail(Err("missing closing bracket"));
          // A line break alone does not separate items: after each one a comma or the closing
          // bracket must come. The comma itself is consumed by SkipSeparators at the top of the
          // loop.
          if (tok_.kind != Tok::kComma && tok_.kind != Tok::kRBrack) {
            return base::Fail(Err("expected ',' or ']' in list"));
          }
        }
        TALMO_TRY(Advance());
        return list;
      }
      case Tok::kLBrace: {
        TALMO_TRY(Advance());
        json obj = json::object();
        // The body counts its own level, which is this value's: an object costs one level
        // whether written as a block, a label or a value, so whatever reads writes back.
        --depth_;
        auto body = ParseBody(obj, /*nested=*/true);
        // Restored before the result is tested, so that the guard's own decrement balances on the
        // error path as well.
        ++depth_;
        TALMO_TRY(body);
        return obj;
      }
      default:
        return base::Fail(Err("expected a value"));
    }
  }

  // Tries the narrowest type first: hex or decimal int64_t, then uint64_t, then double.
  // 18446744073709551615 thus stays exact as unsigned, and one more than that becomes a double.
  // The whole text must be used up, so "1.2.3" is an error.
  base::Result<json> ParseNumber(const std::string& text) const {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.starts_with("0x") || s.starts_with("0X")) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
      if (ec == std::errc() && p == s.data() + s.size() && s.size() > 2) return json(negative ? -v : v);
    } else if (s.find_first_of(".eE") == std::string_view::npos) {
      int64_t v = 0;
      // Parses the text with its sign, so that -9223372036854775808 fits; its magnitude alone
      // would not.
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return json(v);
      // Above the signed range, an unsigned integer keeps every digit a float would lose.
      uint64_t u = 0;
      auto [pu, ecu] = std::from_chars(s.data(), s.data() + s.size(), u);
      // s has lost its sign by now. Without the test for negative, -9223372036854775809 would come
      // out as a positive number.
      if (!negative && ecu == std::errc() && pu == s.data() + s.size()) return json(u);
    }
    std::string_view f = text;
    // from_chars does not accept a leading plus.
    if (f.starts_with('+')) f.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
    if (ec == std::errc() && p == f.data() + f.size()) return json(d);
    return base::Fail(Err(fmt::format("invalid number \"{}\"", text)));
  }

  // Bounds the recursion so a hostile file cannot exhaust the stack; the bound every format keeps.
  static constexpr int kMaxDepth = static_cast<int>(kMaxKeyDepth);
  // Raises the count for the enclosing scope and lowers it on every way out, including the early
  // returns on errors.
  struct DepthGuard {
    explicit DepthGuard(int& d) : d_(d) { ++d_; }
    ~DepthGuard() { --d_; }
    int& d_;
  };

  Lexer lex_;
  Token tok_;
  int depth_ = 0;
};

// ---- writing ----

// A name ParseHcl and other HCL readers take bare: an ASCII identifier.
bool IsPlainName(std::string_view name) {
  // The dot is left out although the lexer takes it in a name, so "a.b" is written in quotes. A
  // leading digit would be read as a number, and a leading '-' cannot start a name.
  if (name.empty() || IsDigit(name[0]) || name[0] == '-') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// The counterpart of LexString: what is escaped here comes back unchanged when read.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '$':
      case '%':
        out += c;
        // Doubling the sign turns "${x}" into "$${x}", which the lexer reads as the literal text
        // again. A '$' or '%' with no brace after it is written once.
        if (i + 1 < s.size() && s[i + 1] == '{') out += c;  // not the start of a template
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void AppendName(std::string& out, std::string_view name) {
  if (IsPlainName(name)) out += name;
  else AppendQuoted(out, name);
}

// Collects the output in out_, which Run moves out at the end, so one writer serves one call. When
// a value cannot be written, the partial text is given up with the writer.
class HclWriter {
 public:
  base::Result<std::string> Run(const json& root, bool blocks) {
    if (!root.is_object()) {
      return base::Fail(base::Error("hcl: only an object can be written", base::ErrorKind::kInvalid));
    }
    TALMO_TRY(Body(root, 0, blocks));
    return std::move(out_);
  }

 private:
  void Indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }

  // The members of an object, one a line. Blocks are possible only while every enclosing object
  // was a block itself: inside an attribute's object only attributes may stand.
  base::Result<void> Body(const json& obj, int level, bool blocks) {
    for (const auto& [name, value] : obj.items()) {
      Indent(level);
      AppendName(out_, name);
      // A name that needs quotes is written as an attribute, and since `block` is passed on,
      // everything below it uses '=' too. With blocks allowed, {"a": {"b": 1}} starts with "a {",
      // otherwise with "a = {".
      const bool block = blocks && value.is_object() && IsPlainName(name);
      out_ += block ? " " : " = ";
      if (value.is_object()) {
        TALMO_TRY(Object(value, level, block));
      } else {
        TALMO_TRY(Inline(value));
      }
      out_ += '\n';
    }
    return {};
  }

  // Starts in the middle of a line, after the name, and leaves the final line break to Body; only
  // the closing brace needs its own indentation.
  base::Result<void> Object(const json& obj, int level, bool blocks) {
    if (obj.empty()) {
      out_ += "{}";
      return {};
    }
    out_ += "{\n";
    TALMO_TRY(Body(obj, level + 1, blocks));
    Indent(level);
    out_ += '}';
    return {};
  }

  // A value on one line: lists and the objects inside them are written inline.
  base::Result<void> Inline(const json& v) {
    if (v.is_string()) {
      AppendQuoted(out_, v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
      out_ += v.get<bool>() ? "true" : "false";
    } else if (v.is_null()) {
      out_ += "null";
    } else if (v.is_number_unsigned()) {
      // Taken as uint64_t because values above INT64_MAX, which ParseNumber can produce, do not
      // fit the signed branch below.
      out_ += std::to_string(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      out_ += std::to_string(v.get<int64_t>());
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // Infinity and NaN have no literal that the parser would read back, so they fail the whole
      // write.
      if (!std::isfinite(d)) {
        return base::Fail(base::Error("hcl: " + base::text::FormatFloatG(d) + " cannot be written",
                                      base::ErrorKind::kInvalid));
      }
      std::string text = base::text::FormatFloatG(d);
      // Kept a float when read back: "3" would read as an integer.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      out_ += text;
    } else if (v.is_array()) {
      out_ += '[';
      bool first = true;
      for (const json& item : v) {
        if (!first) out_ += ", ";
        first = false;
        TALMO_TRY(Inline(item));
      }
      out_ += ']';
    } else if (v.is_object()) {
      out_ += '{';
      bool first = true;
      for (const auto& [name, item] : v.items()) {
        // Gives "{ a = 1, b = 2 }" for two members; with none, the closing text is chosen so that
        // the result is "{}".
        out_ += first ? " " : ", ";
        first = false;
        AppendName(out_, name);
        out_ += " = ";
        TALMO_TRY(Inline(item));
      }
      out_ += v.empty() ? "}" : " }";
    } else {
      return base::Fail(base::Error(std::string("hcl: a ") + v.type_name() + " cannot be written",
                                    base::ErrorKind::kInvalid));
    }
    return {};
  }

  std::string out_;
};

}  // namespace

// The parser views `text` only during this call; names and strings in the result are copies.
base::Result<base::json::Value> ParseHcl(std::string_view text) { return Parser(text).Run(); }

// With `blocks` false each member is written with '=', nested objects included. ParseHcl reads
// both forms into the same tree.
base::Result<std::string> FormatHcl(const base::json::Value& object, bool blocks) {
  return HclWriter().Run(object, blocks);
}

}  // namespace talmo::globalconfig
