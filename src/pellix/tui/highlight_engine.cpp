/*
 * Splits source text into categorised tokens with regex-driven state machines and writes them as
 * 256-colour terminal text. A RuleLexer, compiled from a table entry, yields the tokens;
 * FormatTerminal256 resolves each token's category against a Style, which inherits along the tree
 * that Parent describes. Styles come from a small built-in registry or from a StyleBuilder that
 * lays entries over a base. The lexer and style registries are built on first use, then only read
 * and never freed, so the pointers the lookups return stay valid. Tokenise keeps its stack and
 * context in locals and carries nothing from one call to the next.
 */
#include "pellix/tui/highlight_engine.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <unordered_map>

#include "base/text.h"
#include "pellix/tui/highlight_rules.h"
#include "pellix/tui/theme.h"

namespace pellix::tui::hl {

namespace text = talmo::base::text;
using talmo::base::Fail;
using talmo::base::Result;
using T = TokenType;

// Defines the inheritance tree, for example LiteralStringEscape to LiteralString to Literal to
// Text to Background. Background is its own parent, so a loop over Parent must stop there itself.
// A new category without a case here becomes a child of Text.
TokenType Parent(TokenType t) {
  switch (t) {
    case T::Background:
      return T::Background;
    case T::Text:
      return T::Background;
    case T::KeywordConstant:
    case T::KeywordDeclaration:
    case T::KeywordNamespace:
    case T::KeywordPseudo:
    case T::KeywordReserved:
    case T::KeywordType:
      return T::Keyword;
    case T::NameAttribute:
    case T::NameBuiltin:
    case T::NameClass:
    case T::NameConstant:
    case T::NameDecorator:
    case T::NameEntity:
    case T::NameException:
    case T::NameFunction:
    case T::NameLabel:
    case T::NameNamespace:
    case T::NameOther:
    case T::NameProperty:
    case T::NameTag:
    case T::NameVariable:
      return T::Name;
    case T::NameBuiltinPseudo:
      return T::NameBuiltin;
    case T::LiteralDate:
    case T::LiteralString:
    case T::LiteralNumber:
      return T::Literal;
    case T::LiteralStringBacktick:
    case T::LiteralStringChar:
    case T::LiteralStringDoc:
    case T::LiteralStringEscape:
    case T::LiteralStringHeredoc:
    case T::LiteralStringInterpol:
    case T::LiteralStringRegex:
    case T::LiteralStringSymbol:
      return T::LiteralString;
    case T::OperatorWord:
      return T::Operator;
    case T::CommentHashbang:
    case T::CommentMultiline:
    case T::CommentPreproc:
    case T::CommentSingle:
    case T::CommentSpecial:
      return T::Comment;
    case T::CommentPreprocFile:
      return T::CommentPreproc;
    case T::GenericDeleted:
    case T::GenericEmph:
    case T::GenericError:
    case T::GenericHeading:
    case T::GenericInserted:
    case T::GenericOutput:
    case T::GenericPrompt:
    case T::GenericStrong:
    case T::GenericSubheading:
      return T::Generic;
    default:
      // Whitespace, Error and the top-level categories fall back on plain text.
      return T::Text;
  }
}

// ---- styles ----

namespace {

// Accepts "#rgb" and "#rrggbb" in either letter case and returns 0xRRGGBB; anything else, colour
// names included, gives nullopt.
std::optional<uint32_t> parseColour(std::string_view s) {
  if (s.empty() || s[0] != '#') return std::nullopt;
  s.remove_prefix(1);
  if (s.size() != 3 && s.size() != 6) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
    // The short form doubles each digit: "#fa0" becomes 0xffaa00.
    if (s.size() == 3) v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

// Words apply from left to right, so a later one overrides an earlier one. "nobold" stores false,
// which differs from leaving bold unset: in Resolve, false hides a parent's bold, while unset lets
// it through. A blank text gives an entry with nothing set.
Result<StyleEntry> ParseStyleEntry(std::string_view entry) {
  StyleEntry e;
  for (std::string_view w : text::Fields(entry)) {
    if (w == "bold") e.bold = true;
    else if (w == "nobold") e.bold = false;
    else if (w == "italic") e.italic = true;
    else if (w == "noitalic") e.italic = false;
    else if (w == "underline") e.underline = true;
    else if (w == "nounderline") e.underline = false;
    else if (w == "noinherit") e.noinherit = true;
    else if (w == "inherit") e.noinherit = false;
    else if (w.starts_with("border:")) continue;
    else if (w.starts_with("bg:")) {
      w.remove_prefix(3);
      if (w.empty()) {
        // Takes back a background given earlier in the same entry. It only leaves the field unset,
        // so Resolve can still find one on an ancestor.
        e.bg.reset();
        continue;
      }
      auto c = parseColour(w);
      if (!c) return Fail("invalid style entry " + std::string(entry) + ": bad colour");
      e.bg = *c;
    } else if (auto c = parseColour(w)) {
      e.fg = *c;
    } else {
      // A malformed foreground such as "#12" ends up here too, since parseColour returned nothing
      // for it. One bad word fails the whole entry.
      return Fail("invalid style entry " + std::string(entry) + ": unknown word " + std::string(w));
    }
  }
  return e;
}

StyleEntry Style::Resolve(TokenType t) const {
  StyleEntry out;
  // Walk from the category up to the root; the nearest setting of each attribute wins.
  for (TokenType cur = t;; cur = Parent(cur)) {
    if (const auto& e = Entry(cur)) {
      if (!out.fg && e->fg) out.fg = e->fg;
      if (!out.bg && e->bg) out.bg = e->bg;
      // Tests whether a value is present, not whether it is true, so an explicit false from a
      // nearer category stands against a true further up.
      if (!out.bold && e->bold) out.bold = e->bold;
      if (!out.italic && e->italic) out.italic = e->italic;
      if (!out.underline && e->underline) out.underline = e->underline;
      // Checked after this entry's own settings are taken: noinherit cuts off the ancestors, not
      // the entry itself.
      if (e->noinherit) break;
    }
    // Tested after the entry is read, so the root's settings count. Without this the loop would
    // never end, as Background is its own parent. In monokai, KeywordType has no entry and gets
    // #66d9ef from Keyword and the background #272822 from here.
    if (cur == T::Background) break;
  }
  return out;
}

namespace {

Style makeStyle(std::string name, std::initializer_list<std::pair<T, std::string_view>> entries) {
  Style s(std::move(name));
  for (const auto& [t, text] : entries) {
    auto e = ParseStyleEntry(text);
    // A text that doesn't parse becomes an entry with nothing set, so that category inherits
    // instead of making the registry fail.
    s.Set(t, e ? *e : StyleEntry{});
  }
  return s;
}

// The std::less<> comparator lets LookupStyle search with a string_view without building a string.
// Map nodes don't move, so pointers to the styles remain good.
const std::map<std::string, Style, std::less<>>& styleRegistry() {
  static const auto* registry = [] {
    auto* m = new std::map<std::string, Style, std::less<>>;
    m->emplace("monokai", makeStyle("monokai", {
                                                   {T::Background, "bg:#272822"},
                                                   {T::Text, "#f8f8f2"},
                                                   {T::Error, "#960050 bg:#1e0010"},
                                                   {T::Comment, "#75715e"},
                                                   {T::Keyword, "#66d9ef"},
                                                   {T::KeywordNamespace, "#f92672"},
                                                   {T::Operator, "#f92672"},
                                                   {T::Punctuation, "#f8f8f2"},
                                                   {T::Name, "#f8f8f2"},
                                                   {T::NameAttribute, "#a6e22e"},
                                                   {T::NameClass, "#a6e22e"},
                                                   {T::NameConstant, "#66d9ef"},
                                                   {T::NameDecorator, "#a6e22e"},
                                                   {T::NameException, "#a6e22e"},
                                                   {T::NameFunction, "#a6e22e"},
                                                   {T::NameOther, "#a6e22e"},
                                                   {T::NameTag, "#f92672"},
                                                   {T::Literal, "#ae81ff"},
                                                   {T::LiteralNumber, "#ae81ff"},
                                                   {T::LiteralDate, "#e6db74"},
                                                   {T::LiteralString, "#e6db74"},
                                                   {T::LiteralStringEscape, "#ae81ff"},
                                                   {T::GenericDeleted, "#f92672"},
                                                   {T::GenericEmph, "italic"},
                                                   {T::GenericInserted, "#a6e22e"},
                                                   {T::GenericStrong, "bold"},
                                                   {T::GenericSubheading, "#75715e"},
                                               }));
    // Sets only bold and italic and no colours, so text keeps the terminal's own foreground and
    // background.
    m->emplace("fallback", makeStyle("fallback", {
                                                     {T::Comment, "italic"},
                                                     {T::Keyword, "bold"},
                                                     {T::GenericHeading, "bold"},
                                                     {T::GenericStrong, "bold"},
                                                     {T::GenericEmph, "italic"},
                                                 }));
    return m;
  }();
  return *registry;
}

}  // namespace

const Style* LookupStyle(std::string_view name) {
  const auto& m = styleRegistry();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Dereferences without a check, so the registry must keep an entry named "fallback".
const Style& FallbackStyle() { return *LookupStyle("fallback"); }

// Only queues the text; a malformed entry comes to light in Build. Returns the builder so calls
// can be chained.
StyleBuilder& StyleBuilder::Add(TokenType t, std::string entry) {
  added_.emplace_back(t, std::move(entry));
  return *this;
}

// Applies the queued entries to a copy of the base in the order they were added and stops at the
// first that doesn't parse. The builder is unchanged and can build again.
Result<Style> StyleBuilder::Build() const {
  Style out = base_;
  for (const auto& [t, entry] : added_) {
    auto e = ParseStyleEntry(entry);
    if (!e) return Fail(e.error());
    out.Set(t, *e);
  }
  return out;
}

// ---- formatter ----

int Nearest256(uint32_t rgb) {
  // Channel levels of the 6x6x6 colour cube, which takes palette indexes 16 to 231. The grey ramp
  // takes 232 to 255. Indexes 0 to 15 are never returned, as terminals let users redefine them.
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int r = static_cast<int>((rgb >> 16) & 0xff), g = static_cast<int>((rgb >> 8) & 0xff),
            b = static_cast<int>(rgb & 0xff);
  auto dist = [&](int cr, int cg, int cb) {
    return (r - cr) * (r - cr) + (g - cg) * (g - cg) + (b - cb) * (b - cb);
  };
  // The starting distance is above the largest possible one, 3 * 255 * 255 = 195075, so the first
  // candidate always replaces it.
  int best = 16, best_d = 1 << 30;
  // i counts as 36 * red + 6 * green + blue in level indexes. #f92672 (249, 38, 114) is nearest to
  // levels 5, 0 and 1, so i is 181 and the result 197.
  for (int i = 0; i < 216; ++i) {
    const int d = dist(kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]);
    if (d < best_d) best = 16 + i, best_d = d;
  }
  for (int i = 0; i < 24; ++i) {
    const int v = 8 + 10 * i;
    const int d = dist(v, v, v);
    // Strictly less, so a tie stays with the cube. #272822 (39, 40, 34) is 21 away from grey 38,
    // which is i = 3, and 4277 from the nearest cube colour, black, so it gives 235.
    if (d < best_d) best = 232 + i, best_d = d;
  }
  return best;
}

namespace {

// Returns only the parameters, without ESC [ and 'm'; an empty text means no styling, which
// FormatTerminal256 tests for. Bold with #f92672 gives "1;38;5;197". False and unset both write
// nothing, since a span starts with no attributes to switch off.
std::string sgrParams(const StyleEntry& e) {
  std::string p;
  auto add = [&](std::string_view s) {
    if (!p.empty()) p.push_back(';');
    p += s;
  };
  if (e.bold.value_or(false)) add("1");
  if (e.italic.value_or(false)) add("3");
  if (e.underline.value_or(false)) add("4");
  if (e.fg) {
    add("38;5;");
    appendItoa(p, Nearest256(*e.fg));
  }
  if (e.bg) {
    add("48;5;");
    appendItoa(p, Nearest256(*e.bg));
  }
  return p;
}

}  // namespace

std::string FormatTerminal256(const std::vector<Token>& tokens, const Style& style) {
  // Filled at a category's first token, so each category is resolved at most once per call.
  std::array<std::optional<std::string>, kTokenTypeCount> params;
  std::array<bool, kTokenTypeCount> visible_blank{};
  std::string out;
  // A piece styled like the one that ends right before it joins that span.
  size_t span_end = std::string::npos;
  // Points into params, whose elements stay in place and are not changed once filled.
  const std::string* span_params = nullptr;
  for (const Token& tok : tokens) {
    const auto idx = static_cast<size_t>(tok.type);
    if (!params[idx]) {
      const StyleEntry e = style.Resolve(tok.type);
      params[idx] = sgrParams(e);
      // Spaces and tabs show a style only through a background or an underline. Without either, a
      // blank piece is written bare, which saves an escape sequence.
      visible_blank[idx] = e.bg.has_value() || e.underline.value_or(false);
    }
    const std::string& p = *params[idx];
    std::string_view rest = tok.value;
    // Each line's piece is opened and closed on its own line, so split rows stand alone.
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      const bool blank = piece.find_first_not_of(" \t") == std::string_view::npos;
      if (!piece.empty()) {
        if (p.empty() || (blank && !visible_blank[idx])) {
          out += piece;
        } else if (span_end == out.size() && span_params != nullptr && *span_params == p) {
          // Reopens the span by cutting off its closing reset, adding the piece and closing it
          // again. span_end equal to out.size() shows that nothing was written since that reset,
          // not even a newline, so a span can't run over a line end. Two categories with equal
          // parameters share one span this way.
          out.erase(out.size() - kReset.size());
          out += piece;
          out += kReset;
          span_end = out.size();
        } else {
          out += "\x1b[";
          out += p;
          out.push_back('m');
          out += piece;
          out += kReset;
          span_end = out.size();
          span_params = &p;
        }
      }
      if (nl == std::string_view::npos) break;
      // Written after the piece's reset, outside any colour, so that HighlightCode can split at
      // newlines and pop trailing ones.
      out.push_back('\n');
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

// ---- rule lexers ----

namespace {

// One rule ready to run. In Tokenise a classifier takes precedence over groups, and groups over
// the plain type. RE2 objects can't be copied or moved, so the pointer is what lets rules move
// within their vector.
struct CompiledRule {
  std::unique_ptr<RE2> re;
  T type = T::Text;
  std::vector<T> groups;
  Classifier classify;
  int push = -1;  // state index to enter
  int pops = 0;   // states to leave
};

// Compiles each state of a spec into one flat, ordered rule list. Tokenise starts in state 0, so
// the first state in the spec must be the root.
class RuleLexer final : public Lexer {
 public:
  explicit RuleLexer(const LexerSpec& spec) : name_(spec.name) {
    std::unordered_map<std::string, int> index;
    for (size_t i = 0; i < spec.states.size(); ++i) index[spec.states[i].name] = static_cast<int>(i);
    RE2::Options opts;
    opts.set_case_sensitive(!spec.caseless);
    opts.set_log_errors(false);
    states_.resize(spec.states.size());
    for (size_t i = 0; i < spec.states.size(); ++i) {
      std::vector<const RuleSpec*> flat;
      flatten(spec, index, spec.states[i], flat, 0);
      for (const RuleSpec* r : flat) {
        CompiledRule c;
        c.re = std::make_unique<RE2>(r->pattern, opts);
        if (!c.re->ok()) {  // a table mistake; the lexer tests catch it
          // The state keeps its other rules. A bad pattern in an included state is listed once for
          // each place it is flattened into.
          broken_.push_back(spec.name + ": " + r->pattern);
          continue;
        }
        c.type = r->type;
        c.groups = r->groups;
        c.classify = r->classify;
        // A rule either leaves states or enters one, not both. A name that matches no state leaves
        // push at -1, so the rule still matches but stays in its state.
        if (r->next == "#pop") c.pops = 1;
        else if (r->next == "#pop2") c.pops = 2;
        else if (!r->next.empty()) {
          auto it = index.find(r->next);
          if (it != index.end()) c.push = it->second;
        }
        states_[i].push_back(std::move(c));
      }
    }
  }

  std::string_view Name() const override { return name_; }
  const std::vector<std::string>& Broken() const { return broken_; }

  // Tries the current state's rules in order at pos and takes the first that matches some text,
  // even if a later rule would match more. Matched and unmatched text alike is emitted, so the
  // token values joined together give back the source.
  std::vector<Token> Tokenise(std::string_view src) const override {
    std::vector<Token> out;
    if (states_.empty()) {
      if (!src.empty()) out.push_back({T::Text, std::string(src)});
      return out;
    }
    LexContext ctx;
    auto emit = [&](T type, std::string_view v) {
      if (v.empty()) return;
      // Neighbouring pieces of one category merge into a single token, including characters
      // emitted one at a time when no rule matched.
      if (!out.empty() && out.back().type == type) {
        out.back().value += v;
      } else {
        out.push_back({type, std::string(v)});
      }
      // Classifiers see the last piece with visible text, so blanks and newlines between two words
      // don't hide the first from the second. The piece is recorded, not the merged token.
      if (type != T::TextWhitespace && v.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        ctx.prev_type = type;
        ctx.prev_text = v;  // always a view into the source text (or a literal)
      }
    };
    // Never becomes empty, because popping stops at one state; stack.back() relies on that.
    std::vector<int> stack{0};
    // RE2 gets the whole text with a start offset instead of a cut-off tail, so \b and ^ take
    // account of what stands before pos.
    const re2::StringPiece whole(src.data(), src.size());
    std::vector<re2::StringPiece> groups;
    size_t pos = 0;
    while (pos < src.size()) {
      bool matched = false;
      for (const CompiledRule& rule : states_[stack.back()]) {
        // Without group categories only the overall match is requested, which spares RE2 the work
        // of locating the captures.
        const int ngroups = rule.groups.empty() ? 1 : 1 + rule.re->NumberOfCapturingGroups();
        groups.assign(static_cast<size_t>(ngroups), re2::StringPiece());
        if (!rule.re->Match(whole, pos, src.size(), RE2::ANCHOR_START, groups.data(), ngroups)) {
          continue;
        }
        const std::string_view m(groups[0].data(), groups[0].size());
        // An empty match would leave pos where it is and could repeat forever. A rule must
        // therefore consume text to change the state.
        if (m.empty()) continue;
        if (rule.classify) {
          // The classifier gets the match, the source that follows it and the context of the last
          // visible piece. This happens before emit updates that context.
          emit(rule.classify(m, src.substr(pos + m.size()), ctx), m);
        } else if (rule.groups.empty()) {
          emit(rule.type, m);
        } else {
          // Captured groups get their categories; any text between them keeps the rule's own.
          const char* at = m.data();
          for (size_t g = 1; g < groups.size(); ++g) {
            if (groups[g].data() == nullptr || groups[g].empty()) continue;
            // Skips a group nested in one already emitted, whose text would otherwise come out
            // twice. For (a(b))c on "abc", group 1 emits "ab", group 2 starts before at and is
            // passed over, and "c" gets the rule's own category below.
            if (groups[g].data() < at) continue;
            emit(rule.type, std::string_view(at, static_cast<size_t>(groups[g].data() - at)));
            // Capture 1 pairs with groups[0]; captures beyond the listed categories use the rule's
            // own.
            emit(g - 1 < rule.groups.size() ? rule.groups[g - 1] : rule.type,
                 std::string_view(groups[g].data(), groups[g].size()));
            at = groups[g].data() + groups[g].size();
          }
          emit(rule.type, std::string_view(at, static_cast<size_t>(m.data() + m.size() - at)));
        }
        // The state changes after the text is emitted and applies from the next match on. Leaving
        // two states with only two on the stack stops at the root.
        for (int i = 0; i < rule.pops && stack.size() > 1; ++i) stack.pop_back();
        if (rule.push >= 0) stack.push_back(rule.push);
        pos += m.size();
        matched = true;
        // The rule list belongs to the state before the push or pop, so the outer loop has to
        // select the list again.
        break;
      }
      if (!matched) {
        // No rule matched: one character goes out as plain text, or as whitespace for a newline,
        // and the state stays. A multi-byte UTF-8 character is kept whole, and a decoded length of
        // 0 counts as 1 so that pos moves forward.
        size_t n = 1;
        const unsigned char c = static_cast<unsigned char>(src[pos]);
        if (c == '\n') {
          emit(T::TextWhitespace, "\n");
        } else {
          if (c >= 0x80) text::DecodeRune(src.substr(pos), &n);
          emit(T::Text, src.substr(pos, n == 0 ? 1 : n));
        }
        pos += n == 0 ? 1 : n;
      }
    }
    return out;
  }

 private:
  // Puts the rules of an included state where the include stands, which keeps their priority among
  // the rules around it. An unknown state name is skipped. The pointers refer to the spec, which
  // must outlive the list.
  static void flatten(const LexerSpec& spec, const std::unordered_map<std::string, int>& index,
                      const StateSpec& state, std::vector<const RuleSpec*>& out, int depth) {
    for (const RuleSpec& r : state.rules) {
      if (r.include.empty()) {
        out.push_back(&r);
        continue;
      }
      auto it = index.find(r.include);
      // The depth limit ends includes that form a cycle; includes nested more than eight deep are
      // dropped as well.
      if (it != index.end() && depth < 8) {
        flatten(spec, index, spec.states[static_cast<size_t>(it->second)], out, depth + 1);
      }
    }
  }

  std::string name_;
  std::vector<std::vector<CompiledRule>> states_;
  std::vector<std::string> broken_;
};

// The vector owns the lexers and the maps only borrow them. Each lexer has its own allocation, so
// its address holds while the vector grows.
struct Registry {
  std::vector<std::unique_ptr<RuleLexer>> lexers;
  std::unordered_map<std::string, const Lexer*> by_name;      // names and aliases
  std::unordered_map<std::string, const Lexer*> by_extension;
  std::unordered_map<std::string, const Lexer*> by_filename;
};

// The first call compiles the patterns of every built-in lexer, so that cost falls on the first
// lookup.
const Registry& registry() {
  static const auto* reg = [] {
    auto* r = new Registry;
    for (const LexerSpec& spec : BuiltinLexers()) {
      r->lexers.push_back(std::make_unique<RuleLexer>(spec));
      const Lexer* l = r->lexers.back().get();
      // emplace keeps an existing key: when two lexers claim the same name, alias, extension or
      // file name, the one earlier in BuiltinLexers wins.
      r->by_name.emplace(spec.name, l);
      for (const auto& a : spec.aliases) r->by_name.emplace(a, l);
      // LookupLexer lower-cases its key before searching extensions and file names, so the table
      // must list both in lower case to be found.
      for (const auto& e : spec.extensions) r->by_extension.emplace(e, l);
      for (const auto& f : spec.filenames) r->by_filename.emplace(f, l);
    }
    return r;
  }();
  return *reg;
}

}  // namespace

// Builds the registry if needed and gathers the rejected patterns as "lexer: pattern". An empty
// result means that each pattern that was tried compiled.
std::vector<std::string> BrokenLexerPatterns() {
  std::vector<std::string> out;
  for (const auto& l : registry().lexers) out.insert(out.end(), l->Broken().begin(), l->Broken().end());
  return out;
}

const Lexer* LookupLexer(std::string_view key) {
  if (key.empty()) return nullptr;
  const Registry& r = registry();
  // Names and aliases are compared as written and come first, so a key that is one lexer's alias
  // and another's extension gives the alias's lexer.
  if (auto it = r.by_name.find(std::string(key)); it != r.by_name.end()) return it->second;
  const std::string lower = text::ToLower(key);
  if (auto it = r.by_extension.find(lower); it != r.by_extension.end()) return it->second;
  if (auto it = r.by_filename.find(lower); it != r.by_filename.end()) return it->second;
  return nullptr;
}

}  // namespace pellix::tui::hl
