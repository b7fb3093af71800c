// The syntax highlighter underneath code colouring: token categories, lexers that split source
// text into categorised tokens (looked up by name, alias, extension or file name), named styles
// with a builder for style entries, and a formatter that writes 256-colour SGR sequences.
// Everything here is read-only after the first use and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellix::tui::hl {

// Token categories. Each has one parent (Parent); a style entry left unset for a category is
// taken from its parent, up to Background at the root.
enum class TokenType : uint8_t {
  Background,
  Text,
  TextWhitespace,
  Error,
  Keyword,
  KeywordConstant,
  KeywordDeclaration,
  KeywordNamespace,
  KeywordPseudo,
  KeywordReserved,
  KeywordType,
  Name,
  NameAttribute,
  NameBuiltin,
  NameBuiltinPseudo,
  NameClass,
  NameConstant,
  NameDecorator,
  NameEntity,
  NameException,
  NameFunction,
  NameLabel,
  NameNamespace,
  NameOther,
  NameProperty,
  NameTag,
  NameVariable,
  Literal,
  LiteralDate,
  LiteralString,
  LiteralStringBacktick,
  LiteralStringChar,
  LiteralStringDoc,
  LiteralStringEscape,
  LiteralStringHeredoc,
  LiteralStringInterpol,
  LiteralStringRegex,
  LiteralStringSymbol,
  LiteralNumber,
  Operator,
  OperatorWord,
  Punctuation,
  Comment,
  CommentHashbang,
  CommentMultiline,
  CommentPreproc,
  CommentPreprocFile,
  CommentSingle,
  CommentSpecial,
  Generic,
  GenericDeleted,
  GenericEmph,
  GenericError,
  GenericHeading,
  GenericInserted,
  GenericOutput,
  GenericPrompt,
  GenericStrong,
  GenericSubheading,
};
inline constexpr size_t kTokenTypeCount = static_cast<size_t>(TokenType::GenericSubheading) + 1;

TokenType Parent(TokenType t);

struct Token {
  TokenType type = TokenType::Text;
  std::string value;
  bool operator==(const Token&) const = default;
};

// A source-text splitter for one language. Tokenise never fails: text no rule matches becomes
// Text one character at a time, and adjacent tokens of one category come out merged.
class Lexer {
 public:
  virtual ~Lexer() = default;
  virtual std::string_view Name() const = 0;
  virtual std::vector<Token> Tokenise(std::string_view text) const = 0;
};

// The lexer whose name or alias is `key` (exact match), else the one claiming `key` as a file
// extension, else as a file name (both compared without regard to letter case); null if none.
const Lexer* LookupLexer(std::string_view key);

// "lexer: pattern" for every rule of the built-in tables that RE2 rejected (none, normally).
std::vector<std::string> BrokenLexerPatterns();

// One category's look: colours as 0xRRGGBB, attributes as unset / off / on.
struct StyleEntry {
  std::optional<uint32_t> fg, bg;
  std::optional<bool> bold, italic, underline;
  bool noinherit = false;
  bool operator==(const StyleEntry&) const = default;
};

// Parses the style-entry notation: words separated by blanks, each one of "#rgb" or "#rrggbb"
// (foreground), "bg:" with such a colour or nothing (no background), "border:" (ignored), "bold",
// "nobold", "italic", "noitalic", "underline", "nounderline", "noinherit", "inherit".
talmo::base::Result<StyleEntry> ParseStyleEntry(std::string_view text);

// A named style: an entry per category, unset ones inherited through Parent.
class Style {
 public:
  Style() = default;
  explicit Style(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  const std::optional<StyleEntry>& Entry(TokenType t) const {
    return entries_[static_cast<size_t>(t)];
  }
  void Set(TokenType t, StyleEntry e) { entries_[static_cast<size_t>(t)] = std::move(e); }
  // The entry in force for `t` with everything inherited filled in (Background's bg included).
  StyleEntry Resolve(TokenType t) const;

 private:
  std::string name_;
  std::array<std::optional<StyleEntry>, kTokenTypeCount> entries_{};
};

// Registered styles by name ("monokai", "fallback"); null for an unknown name.
const Style* LookupStyle(std::string_view name);
// The style used where no usable one is named.
const Style& FallbackStyle();

// Derives a style from `base`: same name, the base's entries, then each added entry text in
// place of the base's entry for its category. Build fails on the first malformed entry text.
class StyleBuilder {
 public:
  explicit StyleBuilder(const Style& base) : base_(base) {}
  StyleBuilder& Add(TokenType t, std::string text);
  talmo::base::Result<Style> Build() const;

 private:
  const Style& base_;
  std::vector<std::pair<TokenType, std::string>> added_;
};

// The nearest entry of the 256-colour palette's colour cube and grey ramp (16-255).
int Nearest256(uint32_t rgb);

// Writes tokens as text with SGR sequences (ESC "[" params "m" ... ESC "[0m") per token and
// line, line feeds kept as they are; tokens whose style sets nothing stay bare.
std::string FormatTerminal256(const std::vector<Token>& tokens, const Style& style);

}  // namespace pellix::tui::hl
