/*
 * Picks a language name for a path and turns source code into coloured terminal rows.
 * HighlightCode looks in the shared cache first; on a miss it chooses a lexer, builds a style from
 * the theme, tokenises, formats, strips backgrounds, splits the result into rows and stores them.
 * Code without a lexer is split and cached unstyled. The cache key covers the theme's syntax
 * settings, so changed settings miss the old entries without any explicit flush.
 */
#include "pellix/tui/highlight.h"

#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace pellix::tui {

namespace text = talmo::base::text;
using hl::TokenType;

namespace {

// Keys are lower case because LanguageFromPath lower-cases the base name before it looks here.
// Names without a usable extension, such as "Makefile" or ".gitconfig", get their language only
// from this table.
const std::unordered_map<std::string_view, std::string_view>& fileNameLanguages() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"dockerfile", "docker"},   {"makefile", "makefile"}, {"gnumakefile", "makefile"},
      {".gitconfig", "ini"},      {".gitattributes", "ini"}, {"cargo.toml", "toml"},
      {"go.mod", "go-module"},    {"go.sum", "text"},        {"package.json", "json"},
      {"tsconfig.json", "json"},
  };
  return m;
}

// Built once from language rows into an extension-to-language map and never freed, so it stays
// usable during static destruction. The views point at string literals, which last as long.
const std::unordered_map<std::string_view, std::string_view>& extensionLanguages() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string_view, std::string_view>;
    const std::pair<std::string_view, std::vector<std::string_view>> rows[] = {
        {"typescript", {"ts"}},
        {"tsx", {"tsx"}},
        {"javascript", {"js", "mjs", "cjs"}},
        {"jsx", {"jsx"}},
        {"python", {"py"}},
        {"ruby", {"rb"}},
        {"rust", {"rs"}},
        {"go", {"go"}},
        {"java", {"java"}},
        {"kotlin", {"kt"}},
        {"swift", {"swift"}},
        {"c", {"c", "h"}},
        {"cpp", {"cpp", "cc", "cxx", "hpp"}},
        {"csharp", {"cs"}},
        {"php", {"php"}},
        {"bash", {"sh", "bash", "zsh"}},
        {"fish", {"fish"}},
        {"powershell", {"ps1"}},
        {"sql", {"sql"}},
        {"html", {"html", "htm"}},
        {"css", {"css"}},
        {"scss", {"scss"}},
        {"sass", {"sass"}},
        {"less", {"less"}},
        {"json", {"json"}},
        {"yaml", {"yaml", "yml"}},
        {"toml", {"toml"}},
        {"xml", {"xml"}},
        {"markdown", {"md", "markdown"}},
        {"docker", {"dockerfile"}},
        {"makefile", {"makefile"}},
        {"lua", {"lua"}},
        {"perl", {"perl", "pl"}},
        {"protobuf", {"proto"}},
        {"terraform", {"tf", "hcl"}},
        {"graphql", {"graphql", "gql"}},
        {"vue", {"vue"}},
        {"svelte", {"svelte"}},
        {"r", {"r"}},
        {"julia", {"jl"}},
        {"elixir", {"ex", "exs"}},
        {"scala", {"scala"}},
        {"nix", {"nix"}},
    };
    for (const auto& [lang, exts] : rows) {
      // Extensions are stored without a dot and in lower case, the form LanguageFromPath looks up.
      // If one were listed under two languages, emplace would keep the first.
      for (std::string_view e : exts) out->emplace(e, lang);
    }
    return out;
  }();
  return *m;
}

// Go's strings.Split(s, "\n").
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    // The piece after the last newline is always added, so "a\n" gives "a" and "", and an empty
    // text gives one empty line.
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

bool isSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string LanguageFromPath(std::string_view path) {
  std::string ext;
  if (const size_t dot = path.rfind('.'); dot != std::string_view::npos) {
    const std::string_view after = path.substr(dot + 1);
    // A separator after the last dot means the dot belongs to a directory: "conf.d/Makefile"
    // leaves the extension empty.
    if (after.find_first_of("/\\") == std::string_view::npos) ext = text::ToLower(after);
  }
  std::string_view base = path;
  while (!base.empty() && isSep(base.back())) base.remove_suffix(1);
  // Keeps what follows the last separator. Trailing separators are already gone, so
  // "src/Makefile/" still yields "Makefile".
  for (size_t i = base.size(); i > 0; --i) {
    if (isSep(base[i - 1])) {
      base.remove_prefix(i);
      break;
    }
  }
  const std::string lower_base = text::ToLower(base);
  // The whole name goes before the extension, so a file can have a language its extension doesn't
  // give: "go.sum" is "text" though "sum" is not in the extension table.
  if (auto it = fileNameLanguages().find(lower_base); it != fileNameLanguages().end()) {
    return std::string(it->second);
  }
  if (auto it = extensionLanguages().find(ext); it != extensionLanguages().end()) {
    return std::string(it->second);
  }
  return {};
}

const hl::Lexer* chooseLexer(std::string_view language) {
  if (language.empty()) return nullptr;
  // The lower-cased retry matters for names and aliases, which LookupLexer compares exactly; it
  // lower-cases extensions and file names itself.
  if (const hl::Lexer* l = hl::LookupLexer(language)) return l;
  return hl::LookupLexer(text::ToLower(language));
}

namespace {

// The theme's syntax fields beside the categories they style, in the theme's order.
std::vector<std::pair<TokenType, const std::string*>> syntaxFields(const SyntaxTheme& s) {
  // The pointers reach into the theme, so the list must not outlive it. Both syntaxStyle and
  // syntaxKey walk this list: a field added here is styled and also becomes part of the cache key.
  return {
      {TokenType::Keyword, &s.Keyword},
      {TokenType::KeywordConstant, &s.KeywordConstant},
      {TokenType::KeywordDeclaration, &s.KeywordDeclaration},
      {TokenType::KeywordNamespace, &s.KeywordNamespace},
      {TokenType::KeywordReserved, &s.KeywordReserved},
      {TokenType::KeywordType, &s.KeywordType},
      {TokenType::NameBuiltin, &s.NameBuiltin},
      {TokenType::NameFunction, &s.NameFunction},
      {TokenType::NameClass, &s.NameClass},
      {TokenType::NameDecorator, &s.NameDecorator},
      {TokenType::LiteralString, &s.LiteralString},
      {TokenType::LiteralStringEscape, &s.LiteralStringEscape},
      {TokenType::LiteralNumber, &s.LiteralNumber},
      {TokenType::Comment, &s.Comment},
      {TokenType::CommentPreproc, &s.CommentPreproc},
      {TokenType::Operator, &s.Operator},
      {TokenType::Punctuation, &s.Punctuation},
      {TokenType::Text, &s.Text},
  };
}

}  // namespace

hl::Style syntaxStyle(const Theme& t) {
  const std::string_view name =
      t.SyntaxBaseStyle.empty() ? std::string_view("monokai") : std::string_view(t.SyntaxBaseStyle);
  const hl::Style* base = hl::LookupStyle(name);
  if (base == nullptr) base = &hl::FallbackStyle();
  hl::StyleBuilder b(*base);
  for (const auto& [type, field] : syntaxFields(t.Syntax)) {
    // A blank field adds nothing, which leaves the base style's entry for that category in force.
    if (!text::TrimSpace(*field).empty()) b.Add(type, *field);
  }
  // Parses to an entry with nothing set, for the root category that others inherit from.
  // Backgrounds set on other categories, such as monokai's Error, are left for
  // stripANSIBackgrounds.
  b.Add(TokenType::Background, " bg:");
  auto built = b.Build();
  if (!built) return hl::FallbackStyle();
  return std::move(*built);
}

std::string syntaxKey(const Theme& t) {
  std::string key = t.SyntaxBaseStyle;
  for (const auto& [type, field] : syntaxFields(t.Syntax)) {
    // The separator keeps neighbouring fields apart; without it "ab" then "c" would give the same
    // key as "a" then "bc".
    key.push_back('\x1f');
    key += *field;
  }
  return key;
}

std::string stripANSIBackgrounds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') {
      out.push_back(s[i++]);
      continue;
    }
    // The sequence is taken to run up to the next 'm', as it does in the SGR sequences
    // FormatTerminal256 writes. With no 'm' left, the rest is copied unchanged.
    const size_t m = s.find('m', i + 2);
    if (m == std::string_view::npos) {
      out += s.substr(i);
      break;
    }
    const std::vector<std::string> params = text::Split(s.substr(i + 2, m - i - 2), ";");
    std::vector<std::string_view> kept;
    auto take = [&](size_t from, size_t count) {
      for (size_t k = from; k < from + count && k < params.size(); ++k) kept.push_back(params[k]);
    };
    for (size_t j = 0; j < params.size();) {
      const std::string& p = params[j];
      const std::string_view next = j + 1 < params.size() ? std::string_view(params[j + 1]) : "";
      // Foreground colours are copied as a unit so their numbers aren't read as codes: in
      // "38;5;48" the 48 is a palette index. "1;38;5;81;48;5;235" comes out as "1;38;5;81".
      if (p == "38" && next == "5") {
        take(j, 3);
        j += 3;
      } else if (p == "38" && next == "2") {
        take(j, 5);
        j += 5;
      } else if (p == "48") {
        // Skips the colour's arguments too: three parameters for 48;5;n, five for 48;2;r;g;b.
        j += next == "5" ? 3 : next == "2" ? 5 : 1;
      } else if (p == "49" || (p.size() == 2 && p[0] == '4' && p[1] >= '0' && p[1] <= '7') ||
                 (p.size() == 3 && p[0] == '1' && p[1] == '0' && p[2] >= '0' && p[2] <= '7')) {
        j += 1;
      } else {
        kept.push_back(p);
        j += 1;
      }
    }
    // An empty list must not be written, because ESC [ m is a full reset and would end attributes
    // that are still in force.
    if (!kept.empty()) {
      out += "\x1b[";
      for (size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out.push_back(';');
        out += kept[k];
      }
      out.push_back('m');
    }
    i = m + 1;
  }
  return out;
}

std::string highlightResultCache::key(std::string_view theme_key, std::string_view language,
                                      std::string_view code) {
  std::string k;
  k.reserve(theme_key.size() + language.size() + code.size() + 2);
  k += theme_key;
  // Zero bytes mark where the theme key and the language end. The code comes last, so zero bytes
  // inside it can't shift those borders.
  k.push_back('\0');
  k += language;
  k.push_back('\0');
  k += code;
  return k;
}

std::optional<std::vector<std::string>> highlightResultCache::lookup(
    std::string_view theme_key, std::string_view language, std::string_view code) const {
  // The key is built before locking to keep the locked part short. The caller gets a copy, which
  // later stores and evictions don't touch.
  const std::string k = key(theme_key, language, code);
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void highlightResultCache::store(std::string_view theme_key, std::string_view language,
                                 std::string_view code, std::vector<std::string> lines) {
  std::string k = key(theme_key, language, code);
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    // order_ and entries_ hold the same keys. The copy goes into order_ before k is moved away,
    // and storing a known key again leaves its place in order_ as it was.
    order_.push_back(k);
    entries_.emplace(std::move(k), std::move(lines));
  } else {
    it->second = std::move(lines);
  }
  // With a limit of 512, the 513th key drops the 256 oldest and leaves 257. The key just added is
  // at the back and survives; a limit of zero or less turns eviction off.
  if (limit_ > 0 && order_.size() > static_cast<size_t>(limit_)) {
    const size_t drop = order_.size() / 2;
    for (size_t i = 0; i < drop; ++i) entries_.erase(order_[i]);
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

size_t highlightResultCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

highlightResultCache& highlightCache() {
  static highlightResultCache cache(512);
  return cache;
}

std::vector<std::string> Theme::HighlightCode(std::string_view code,
                                              std::string_view language) const {
  const std::string theme_key = syntaxKey(*this);
  highlightResultCache& cache = highlightCache();
  // Two threads that miss on the same key both do the work, and the later store replaces the lines
  // with equal ones.
  if (auto hit = cache.lookup(theme_key, language, code)) return std::move(*hit);

  const hl::Lexer* lexer = chooseLexer(language);
  if (lexer == nullptr) {
    std::vector<std::string> plain = splitLines(code);
    cache.store(theme_key, language, code, plain);
    return plain;
  }
  // Tokenising and formatting run outside the cache's lock.
  const hl::Style style = syntaxStyle(*this);
  // Newlines stand outside the colour spans, so trailing ones can be popped: "a\n" gives one row
  // here, while the plain path above gives two.
  std::string out = stripANSIBackgrounds(hl::FormatTerminal256(lexer->Tokenise(code), style));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  std::vector<std::string> lines = splitLines(out);
  cache.store(theme_key, language, code, lines);
  return lines;
}

}  // namespace pellix::tui
