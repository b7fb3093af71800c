// The language tables of the highlighter. Most languages share one shape (words classified by
// keyword lists, comments, quoted strings, numbers, operators) and are described by a CSpec;
// markup, style sheets, data formats and line-oriented files get rule sets of their own.
#include <cctype>
#include <memory>
#include <unordered_map>

#include "base/text.h"
#include "pellix/tui/highlight_rules.h"

namespace pellix::tui::hl {

namespace {

namespace text = talmo::base::text;
using T = TokenType;

// Words separated by blanks, e.g. "if else for".
struct CSpec {
  std::string name;
  std::vector<std::string> aliases, extensions, filenames;
  // Each list is one string of blank-separated words. A word is found only if `ident` can match it
  // whole: Ruby's "defined?" is reachable because that language's ident allows a trailing ? or !,
  // which the default ident does not.
  std::string keywords, declarations, namespaces, types, constants, reserved, builtins, pseudo;
  std::string function_words;  // the word after one of these names a function
  std::string class_words;     // the word after one of these names a type
  std::vector<std::string> line_comments;
  std::vector<std::pair<std::string, std::string>> block_comments;
  // Left empty where `extra` describes the strings itself, as SQL does. A language that sets
  // char_literals leaves ' out of this list, because an apostrophe that closes no character
  // literal would otherwise open a string.
  std::string quotes = "\"'";  // quotes of single-line strings with backslash escapes
  std::string interpolation;   // pattern of an interpolation inside double-quoted strings
  bool triple_quotes = false;  // """ and ''' strings
  // If both backtick flags are set, this one wins, since cLike looks at backtick_raw only when it
  // is off.
  bool backtick_template = false;  // `...` spanning lines, with the interpolation
  bool backtick_raw = false;       // `...` spanning lines, no escapes
  bool char_literals = false;      // 'x' is a character, not a string
  bool raw_single = false;         // '...' has no escapes (shells)
  bool preproc = false;            // # directives at line start
  bool decorators = false;         // @name
  bool hashbang = false;
  bool caseless = false;
  // \pL and \pN are Unicode letters and digits, so accented or non-Latin names stay in one piece.
  // Languages whose words may hold other signs, such as a hyphen or $, replace the whole pattern.
  std::string ident = R"([\pL_][\pL\pN_]*)";
  // In cLike these follow the hashbang, directive and whitespace rules, so they never see leading
  // blanks. Text they match skips the classifier, so the word lists have no say over it.
  std::vector<RuleSpec> extra;  // tried before the common rules
};

std::string reQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

using WordMap = std::unordered_map<std::string, T>;

// emplace leaves an existing entry alone, so a word in several lists keeps the category of the
// list added first. TypeScript has "void" among both its keywords and its types, and since cLike
// adds keywords first it comes out as Keyword. Reordering the calls would change such words.
void addWords(WordMap& m, std::string_view words, T type, bool caseless) {
  for (std::string_view w : text::Fields(words)) {
    m.emplace(caseless ? text::ToLower(w) : std::string(w), type);
  }
}

std::vector<RuleSpec> whitespace() {
  return {R(R"(\n)", T::TextWhitespace), R(R"([ \t\r\f\v]+)", T::TextWhitespace)};
}

// A double- or single-quoted string state: escapes, interpolation, end quote; an unterminated
// string ends at the line's end.
StateSpec quotedState(std::string name, char quote, bool escapes, std::string_view interp,
                      bool multiline) {
  StateSpec s{std::move(name), {}};
  const std::string q = reQuote(std::string(1, quote));
  if (escapes) s.rules.push_back(R(R"(\\(?:u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|[0-7]{1,3}|.|\n))",
                                   T::LiteralStringEscape));
  if (!interp.empty()) s.rules.push_back(R(std::string(interp), T::LiteralStringInterpol));
  // For a double-quoted, single-line string with interpolation the finished pattern is
  // [^"\\\n$#]+. Every character left out is one that another rule of this state has to see: the
  // closing quote, the backslash of an escape, the line feed and the signs that may open an
  // interpolation.
  std::string body = "[^" + q + (escapes ? "\\\\" : "") + (multiline ? "" : "\\n");
  if (!interp.empty()) body += "$#";
  body += "]+";
  s.rules.push_back(R(body, T::LiteralString));
  s.rules.push_back(R(q, T::LiteralString, "#pop"));
  // The line feed goes out as whitespace rather than string text and the state is left at once, so
  // a forgotten closing quote miscolours one line and not the rest of the source.
  if (!multiline) s.rules.push_back(R(R"(\n)", T::TextWhitespace, "#pop"));
  // The body refuses $ and #, so one that opens no interpolation, like the # in "a # b", needs a
  // rule to stay string text. It takes a single character and stands after the interpolation rule,
  // which would otherwise lose the first character of ${name}.
  if (!interp.empty()) s.rules.push_back(R(R"([$#])", T::LiteralString));
  return s;
}

// Turns a CSpec into rules for the state "root", plus one state per kind of string that needs its
// own. Rules are tried in the order they are pushed, so that order is the logic here: patterns
// that begin like a more general one must come before it. Takes the spec by value because it moves
// the extra rules out of it.
LexerSpec cLike(CSpec spec) {
  // The classifier outlives this call and may be copied, so the maps are held by shared_ptr:
  // copies of the lambda share one set of maps, which is not changed after this function has
  // filled it.
  auto words = std::make_shared<WordMap>();
  const bool ci = spec.caseless;
  addWords(*words, spec.keywords, T::Keyword, ci);
  addWords(*words, spec.declarations, T::KeywordDeclaration, ci);
  addWords(*words, spec.namespaces, T::KeywordNamespace, ci);
  addWords(*words, spec.types, T::KeywordType, ci);
  addWords(*words, spec.constants, T::KeywordConstant, ci);
  addWords(*words, spec.reserved, T::KeywordReserved, ci);
  addWords(*words, spec.builtins, T::NameBuiltin, ci);
  addWords(*words, spec.pseudo, T::NameBuiltinPseudo, ci);
  auto fwords = std::make_shared<WordMap>(), cwords = std::make_shared<WordMap>();
  addWords(*fwords, spec.function_words, T::NameFunction, ci);
  addWords(*cwords, spec.class_words, T::NameClass, ci);

  // Picks a category for each identifier, first match wins: listed words, then the word before it,
  // then a following parenthesis. In "new Foo(1)" Foo is in no list, "new" is a class word, so it
  // becomes NameClass although "(" follows. A Go method in "func (r *T) Get(" has ")" before it
  // and is recognised by its "(" alone. The parenthesis must follow directly: "f (x)" leaves f a
  // plain Name.
  Classifier classify = [words, fwords, cwords, ci](std::string_view m, std::string_view rest,
                                                    const LexContext& ctx) {
    const std::string key = ci ? text::ToLower(m) : std::string(m);
    const std::string prev = ci ? text::ToLower(ctx.prev_text) : std::string(ctx.prev_text);
    if (auto it = words->find(key); it != words->end()) return it->second;
    if (fwords->contains(prev)) return T::NameFunction;
    if (cwords->contains(prev)) return T::NameClass;
    if (!rest.empty() && rest.front() == '(') return T::NameFunction;
    return T::Name;
  };

  LexerSpec out{spec.name, spec.aliases, spec.extensions, spec.filenames, {}, spec.caseless};
  StateSpec root{"root", {}};
  auto& r = root.rules;
  // \A allows this only at the very start of the source. It stands first because in languages with
  // # comments the comment rule would also match the line.
  if (spec.hashbang) r.push_back(R(R"(\A#![^\n]*)", T::CommentHashbang));
  if (spec.preproc) {
    // Stands before the whitespace rules because it includes the indent: if they took the blanks
    // of "  #if X" first, ^ would no longer match at the #. The backslash-newline alternative must
    // precede [^\n], which would otherwise take the backslash and end the directive there. The
    // whole directive, with anything after it on the line, is one token.
    r.push_back(R(R"((?m)^[ \t]*#[ \t]*[A-Za-z_]+(?:\\\n|[^\n])*)", T::CommentPreproc));
  }
  for (auto& w : whitespace()) r.push_back(std::move(w));
  for (auto& e : spec.extra) r.push_back(std::move(e));
  // Block comments come before line comments because one mark can begin the other: Lua's "--[["
  // starts with "--" and Julia's "#=" with "#". Tried the other way round, the line rule would
  // take the opener and leave the following lines to be read as code.
  for (const auto& [open, close] : spec.block_comments) {
    // The lazy .*? stops at the first closing mark, so comments do not nest. The rule after it
    // runs to the end of the text and therefore may only be tried once this one has found no
    // closing mark.
    r.push_back(R("(?s)" + reQuote(open) + ".*?" + reQuote(close), T::CommentMultiline));
    r.push_back(R("(?s)" + reQuote(open) + ".*", T::CommentMultiline));  // unterminated
  }
  for (const auto& lc : spec.line_comments) r.push_back(R(reQuote(lc) + R"([^\n]*)", T::CommentSingle));
  if (spec.triple_quotes) {
    // Must come before the quote rules, which would read """ as an empty string followed by a new
    // opening quote. Escapes are consumed in pairs, so \""" does not close the string; the second
    // alternative takes an unterminated one to the end. The raw literal needs its "re" delimiter
    // because the pattern contains )" and would end early with a plain one.
    r.push_back(R(R"re((?s)"""(?:[^\\]|\\.)*?"""|(?s)"""(?:[^\\]|\\.)*)re", T::LiteralStringDoc));
    r.push_back(R(R"re((?s)'''(?:[^\\]|\\.)*?'''|(?s)'''(?:[^\\]|\\.)*)re", T::LiteralStringDoc));
  }
  if (spec.char_literals) {
    // Accepts exactly one character or one escape between the quotes. The apostrophe of Julia's x'
    // + y' therefore matches nothing here, and the text after it is still read as code.
    r.push_back(R(R"('(?:\\(?:u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|[0-7]{1,3}|.)|[^\\'\n])')",
                  T::LiteralStringChar));
  }
  if (spec.backtick_template) {
    // Opens a state rather than matching the template whole, so that escapes and interpolations
    // inside get categories of their own. The state is multiline: a line feed does not leave it,
    // only another backtick does.
    r.push_back(R("`", T::LiteralString, "template"));
    out.states.push_back(quotedState("template", '`', true, spec.interpolation, true));
  } else if (spec.backtick_raw) {
    // The closing backtick is optional, so an unterminated raw string takes the rest of the text
    // as one token.
    r.push_back(R(R"((?s)`[^`]*`?)", T::LiteralStringBacktick));
  }
  for (char q : spec.quotes) {
    // There are only two state names, so `quotes` may hold just the double and the single quote.
    // Any third character would also be called "sq" and give the lexer two states of one name.
    const std::string state = q == '"' ? "dq" : "sq";
    if (q == '\'' && spec.raw_single) {
      // With no escapes the next apostrophe ends the string, so 'a\' is complete and needs no
      // state. It may span lines, and an unclosed one runs to the end of the text.
      r.push_back(R(R"('[^']*'?)", T::LiteralString));
      continue;
    }
    r.push_back(R(reQuote(std::string(1, q)), T::LiteralString, state));
    // The interpolation is handed over for double quotes only, so "$x" shows a variable where '$x'
    // is plain string text. Backslash escapes apply to both kinds.
    out.states.push_back(
        quotedState(state, q, true, q == '"' ? spec.interpolation : std::string_view{}, false));
  }
  // Has to precede the operator rule, whose set contains @. Dots are allowed inside, so @app.route
  // is one token.
  if (spec.decorators) r.push_back(R(R"(@[\pL_][\pL\pN_.]*)", T::NameDecorator));
  r.push_back(C(spec.ident, classify));
  // Prefixed numbers come before the decimal rule, which would split 0x1F: it matches the 0, takes
  // the x as a suffix letter and leaves 1F behind. The suffix set also admits digits, so 0xFFu8
  // stays whole.
  r.push_back(R(R"(0[xX][0-9a-fA-F_]+[uUlLnzi0-9]*|0[bB][01_]+[uUlLn]*|0[oO][0-7_]+)",
                T::LiteralNumber));
  // A dot counts as part of the number only if a digit follows it, so 0..10 gives 0, two dots and
  // 10. Trailing letters are included to cover suffixes such as 1.5f. The second alternative takes
  // .5 before the punctuation rule can claim its dot.
  r.push_back(R(R"(\d[\d_]*(?:\.\d[\d_]*)?(?:[eE][+-]?\d+)?[a-zA-Z]*|\.\d[\d_]*(?:[eE][+-]?\d+)?)",
                T::LiteralNumber));
  r.push_back(R(R"([-+*/%=<>!&|^~?:@]+)", T::Operator));
  r.push_back(R(R"([(){}\[\];,.\\])", T::Punctuation));
  // The string states were collected while the root rules were being built, so root is put in
  // front of them here, matching the hand-written tables below, which also list it first. `r`
  // refers into the moved-from object and must not be used after this.
  out.states.insert(out.states.begin(), std::move(root));
  return out;
}

// ---- languages in the common shape ----

const char* const kJSKeywords =
    "break case catch continue debugger default do else finally for if in instanceof new return "
    "switch this throw try typeof void while with yield await of delete async super";
const char* const kJSBuiltins =
    "console window document Math JSON Object Array String Number Boolean Promise Error Map Set "
    "Symbol RegExp Date require module exports process globalThis";

// Word lists and flags common to the four JavaScript and TypeScript variants. Aliases and
// extensions stay empty; commonShape fills them in for each variant. `typescript` adds declaration
// words, a type list and decorators.
CSpec jsSpec(std::string name, bool typescript) {
  CSpec s;
  s.name = std::move(name);
  s.keywords = kJSKeywords;
  s.declarations = "var let const function class extends static get set";
  if (typescript) {
    s.declarations += " interface type enum namespace declare abstract implements private public "
                      "protected readonly as keyof infer satisfies";
    s.types = "string number boolean any unknown never void object symbol bigint";
  }
  s.namespaces = "import export from";
  s.constants = "true false null undefined NaN Infinity";
  s.builtins = kJSBuiltins;
  s.function_words = "function";
  s.class_words = "class interface type enum extends implements new";
  s.line_comments = {"//"};
  s.block_comments = {{"/*", "*/"}};
  s.interpolation = R"(\$\{[^}\n]*\})";
  s.backtick_template = true;
  s.decorators = typescript;
  s.hashbang = true;
  // $ counts as a letter here, so $el and a$b are single names.
  s.ident = R"([\pL_$][\pL\pN_$]*)";
  return s;
}

const char* const kShellBuiltins =
    "echo cd printf read export local declare readonly set unset shift source alias test exit eval "
    "exec trap wait kill pwd true false command type let getopts umask ulimit mkdir rm cp mv ls cat "
    "grep sed awk find xargs chmod chown curl git make";
// Three forms in turn: ${...} closed on the same line, a name, or a single special parameter. Just
// one digit is taken, so $10 reads as $1 followed by 0, which is how the shell itself expands it.
const char* const kShellVar = R"(\$\{[^}\n]*\}|\$[A-Za-z_][A-Za-z0-9_]*|\$[0-9@#?*!$-])";

// Describes every language first and converts them all in one pass at the end. Each block declares
// a fresh `s`, so nothing carries over from the language before, and a field that is not set keeps
// the CSpec default, notably both quote characters and no character literals.
std::vector<LexerSpec> commonShape() {
  std::vector<CSpec> specs;
  {
    CSpec s;
    s.name = "go";
    s.aliases = {"golang"};
    s.extensions = {"go"};
    s.keywords = "break case chan continue default defer else fallthrough for go goto if range "
                 "return select switch";
    s.declarations = "const func interface map struct type var";
    s.namespaces = "import package";
    s.types = "bool byte complex64 complex128 error float32 float64 int int8 int16 int32 int64 "
              "rune string uint uint8 uint16 uint32 uint64 uintptr any comparable";
    s.constants = "true false nil iota";
    s.builtins = "append cap clear close complex copy delete imag len make max min new panic print "
                 "println real recover";
    s.function_words = "func";
    s.class_words = "type";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    // The apostrophe is left to char_literals and the backtick to backtick_raw, so double quotes
    // are the only strings with a state of their own.
    s.quotes = "\"";
    s.backtick_raw = true;
    s.char_literals = true;
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "python";
    s.aliases = {"py", "python3", "py3"};
    s.extensions = {"py", "pyw", "pyi"};
    s.keywords = "and as assert async await break continue del elif else except finally for from "
                 "global if in is lambda nonlocal not or pass raise return try while with yield "
                 "match case";
    s.declarations = "def class";
    s.namespaces = "import";
    s.constants = "True False None";
    s.builtins = "print len range open int str float list dict set tuple bool type isinstance "
                 "super object enumerate zip map filter sorted reversed min max sum abs any all "
                 "iter next repr hash id input format getattr setattr hasattr bytes";
    s.pseudo = "self cls";
    s.function_words = "def";
    s.class_words = "class";
    s.line_comments = {"#"};
    s.triple_quotes = true;
    s.decorators = true;
    s.hashbang = true;
    specs.push_back(std::move(s));
  }
  specs.push_back(jsSpec("javascript", false));
  // back() is the variant pushed on the line before, so these assignments have to stay between
  // their own push_back and the next one.
  specs.back().aliases = {"js", "node", "mjs", "cjs"};
  specs.back().extensions = {"js", "mjs", "cjs"};
  specs.push_back(jsSpec("jsx", false));
  specs.back().aliases = {"react"};
  specs.back().extensions = {"jsx"};
  specs.push_back(jsSpec("typescript", true));
  specs.back().aliases = {"ts"};
  specs.back().extensions = {"ts", "mts", "cts"};
  specs.push_back(jsSpec("tsx", true));
  specs.back().extensions = {"tsx"};
  {
    CSpec s;
    s.name = "rust";
    s.aliases = {"rs"};
    s.extensions = {"rs"};
    s.keywords = "as break continue crate else extern for if impl in loop match move mut pub ref "
                 "return super unsafe where while async await dyn";
    s.declarations = "fn let const static struct enum trait type mod";
    s.namespaces = "use";
    s.types = "i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool char str String "
              "Vec Option Result Box";
    s.constants = "true false None Some Ok Err";
    s.pseudo = "self Self";
    s.function_words = "fn";
    s.class_words = "struct enum trait type impl";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "\"";
    // The insertion below counts on this order: attribute, macro name, label. Position 2 lies just
    // before the label; if one of the first two rules were dropped, it would fall behind the
    // label, and 'a' would then be read as the label 'a with a stray quote after it.
    s.extra = {R(R"(#!?\[[^\]\n]*\]?)", T::NameDecorator),
               R(R"([\pL_][\pL\pN_]*!)", T::NameBuiltin),
               R(R"('[\pL_][\pL\pN_]*)", T::NameLabel)};
    // Character literals must be tried before lifetimes: the common rules come after `extra`,
    // so lifetimes only match what is not a closed 'x'.
    s.extra.insert(s.extra.begin() + 2,
                   R(R"('(?:\\(?:u\{[0-9a-fA-F]+\}|x[0-9a-fA-F]{2}|.)|[^\\'\n])')", T::LiteralStringChar));
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "java";
    s.extensions = {"java"};
    s.keywords = "abstract assert break case catch continue default do else extends final finally "
                 "for if implements instanceof native new private protected public return static "
                 "strictfp super switch synchronized this throw throws transient try volatile "
                 "while yield sealed permits non-sealed";
    s.declarations = "class interface enum record var";
    s.namespaces = "package import";
    s.types = "boolean byte char double float int long short void String Object";
    s.constants = "true false null";
    s.class_words = "class interface enum record extends implements new";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "\"";
    s.char_literals = true;
    s.decorators = true;
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "kotlin";
    s.aliases = {"kt"};
    s.extensions = {"kt", "kts"};
    s.keywords = "as break continue do else for if in is return throw try catch finally when "
                 "while by get set where init companion override open abstract private protected "
                 "public internal data sealed inline suspend lateinit operator vararg";
    s.declarations = "fun val var class interface object typealias enum";
    s.namespaces = "package import";
    s.types = "Int Long Short Byte Double Float Boolean Char String Unit Any Nothing List Map Set "
              "Array";
    s.constants = "true false null";
    s.pseudo = "this super it";
    s.function_words = "fun";
    s.class_words = "class interface object";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "\"";
    s.char_literals = true;
    s.triple_quotes = true;
    s.interpolation = R"(\$\{[^}\n]*\}|\$[\pL_][\pL\pN_]*)";
    s.decorators = true;
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "swift";
    s.extensions = {"swift"};
    s.keywords = "if else for in while repeat switch case default break continue return throw "
                 "throws rethrows try catch guard defer do where as is async await inout mutating "
                 "override public private fileprivate internal open static final weak lazy some";
    s.declarations = "func let var class struct enum protocol extension typealias init deinit "
                     "subscript actor";
    s.namespaces = "import";
    s.types = "Int Double Float String Bool Character Array Dictionary Set Optional Any Void";
    s.constants = "true false nil";
    s.pseudo = "self Self super";
    s.function_words = "func";
    s.class_words = "class struct enum protocol extension actor";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "\"";
    s.triple_quotes = true;
    s.interpolation = R"(\\\([^)\n]*\))";
    s.decorators = true;
    specs.push_back(std::move(s));
  }
  const std::string c_keywords =
      "break case continue default do else for goto if return sizeof switch while";
  const std::string c_decls =
      "auto const enum extern register static struct typedef union volatile inline restrict";
  const std::string c_types =
      "char double float int long short signed unsigned void bool size_t ssize_t int8_t int16_t "
      "int32_t int64_t uint8_t uint16_t uint32_t uint64_t uintptr_t FILE";
  {
    CSpec s;
    s.name = "c";
    // No other table claims "h", so every .h header is coloured as C, also one that holds C++.
    s.extensions = {"c", "h"};
    s.keywords = c_keywords;
    s.declarations = c_decls;
    s.types = c_types;
    s.constants = "NULL true false";
    s.class_words = "struct union enum";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.char_literals = true;
    s.quotes = "\"";
    s.preproc = true;
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "cpp";
    s.aliases = {"c++", "cxx", "hpp"};
    s.extensions = {"cpp", "cc", "cxx", "hpp", "hh", "hxx"};
    // The added text must begin with a blank: it is joined directly to the last word of the shared
    // list, and without it "while" and "catch" would become the one word "whilecatch". The same
    // goes for the declarations and types below.
    s.keywords = c_keywords +
                 " catch delete friend new operator private protected public template throw try "
                 "typename virtual explicit mutable noexcept constexpr consteval constinit "
                 "decltype static_assert co_await co_return co_yield concept requires override "
                 "final alignas alignof static_cast dynamic_cast reinterpret_cast const_cast";
    s.declarations = c_decls + " class";
    s.namespaces = "namespace using";
    s.types = c_types + " wchar_t char8_t char16_t char32_t";
    s.constants = "nullptr NULL true false";
    s.pseudo = "this";
    s.class_words = "class struct union enum namespace";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.char_literals = true;
    s.quotes = "\"";
    s.preproc = true;
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "csharp";
    s.aliases = {"c#", "cs"};
    s.extensions = {"cs"};
    s.keywords = "abstract as base break case catch checked continue default delegate do else "
                 "event explicit extern finally fixed for foreach goto if implicit in is lock new "
                 "operator out override params private protected public readonly ref return "
                 "sealed sizeof stackalloc static switch throw try typeof unchecked unsafe "
                 "virtual volatile while async await yield get set when where init";
    s.declarations = "class struct interface enum record const var";
    s.namespaces = "using namespace";
    s.types = "bool byte char decimal double float int long object sbyte short string uint ulong "
              "ushort void dynamic";
    s.constants = "true false null";
    s.pseudo = "this";
    s.class_words = "class struct interface enum record new";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.char_literals = true;
    s.quotes = "\"";
    s.preproc = true;
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "php";
    s.extensions = {"php", "phtml"};
    s.keywords = "abstract and as break case catch clone continue declare default do echo else "
                 "elseif empty enddeclare endfor endforeach endif endswitch endwhile extends "
                 "final finally for foreach global goto if implements include include_once "
                 "instanceof insteadof isset list match new or print private protected public "
                 "readonly require require_once return static switch throw trait try unset while "
                 "xor yield fn";
    s.declarations = "class function interface const enum";
    s.namespaces = "namespace use";
    // The lexer is case-sensitive, so the upper-case spellings are listed as words of their own.
    s.constants = "true false null TRUE FALSE NULL";
    s.function_words = "function";
    s.class_words = "class interface trait enum new extends implements";
    s.line_comments = {"//", "#"};
    s.block_comments = {{"/*", "*/"}};
    s.interpolation = R"(\{\$[^}\n]*\}|\$[\pL_][\pL\pN_]*)";
    // Tried ahead of the operator rule, which would take "<?" and leave "php" to be classified as
    // a name. Variables are matched here with their $, which the default ident does not include,
    // so $class is a variable and not the keyword.
    s.extra = {R(R"(<\?(?:php|=)?|\?>)", T::CommentPreproc),
               R(R"(\$[\pL_][\pL\pN_]*)", T::NameVariable)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "ruby";
    s.aliases = {"rb"};
    s.extensions = {"rb", "rake", "gemspec"};
    // File names are compared without regard to case, so the lower-case entry covers the usual
    // spelling Gemfile too.
    s.filenames = {"gemfile", "rakefile"};
    s.keywords = "alias and begin break case defined? do else elsif end ensure for if in next not "
                 "or redo rescue retry return super then undef unless until when while yield";
    s.declarations = "def class module";
    s.namespaces = "require require_relative include extend";
    s.constants = "true false nil";
    s.builtins = "puts print p attr_accessor attr_reader attr_writer raise lambda proc";
    s.pseudo = "self";
    s.function_words = "def";
    s.class_words = "class module";
    s.line_comments = {"#"};
    s.block_comments = {{"=begin", "=end"}};
    s.interpolation = R"(#\{[^}\n]*\})";
    // The optional last sign keeps names like empty? and save! whole, and with them the entry
    // "defined?" in the keyword list.
    s.ident = R"([\pL_][\pL\pN_]*[?!]?)";
    s.hashbang = true;
    // @ and : are also in the operator set, so these names must be picked out first. In Foo::Bar
    // the first colon has no letter after it and the symbol rule fails; the operator rule then
    // takes both colons, and Bar remains an ordinary name.
    s.extra = {R(R"(@@?[\pL_][\pL\pN_]*|\$[\pL_][\pL\pN_]*)", T::NameVariable),
               R(R"(:[\pL_][\pL\pN_]*[?!]?)", T::LiteralStringSymbol)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "bash";
    s.aliases = {"sh", "shell", "zsh", "ksh", "shell-session"};
    s.extensions = {"sh", "bash", "zsh", "ksh"};
    s.filenames = {".bashrc", ".zshrc", ".profile", ".bash_profile"};
    s.keywords = "if then else elif fi case esac for while until do done in select time return "
                 "break continue";
    s.declarations = "function";
    s.builtins = kShellBuiltins;
    s.function_words = "function";
    s.line_comments = {"#"};
    s.quotes = "\"'";
    s.raw_single = true;
    // Inside a string only the "$(" of a command substitution is marked. In "$(date)" the text
    // "date)" matches the string body and keeps the string category.
    s.interpolation = std::string(kShellVar) + R"(|\$\()";
    s.hashbang = true;
    // The hyphen may continue a word, so apt-get is one name and not a name, an operator and
    // another name.
    s.ident = R"([\pL_][\pL\pN_-]*)";
    // Being tried before the line comments, this takes $# and ${#list} as variables; otherwise
    // their # would start a comment and swallow the rest of the line.
    s.extra = {R(kShellVar, T::NameVariable)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "fish";
    s.extensions = {"fish"};
    s.keywords = "if else end for in while return break continue switch case and or not begin";
    s.declarations = "function set";
    s.builtins = "echo cd set_color string test math printf read source functions contains "
                 "status count argparse";
    s.function_words = "function";
    s.line_comments = {"#"};
    s.raw_single = true;
    s.interpolation = R"(\$[A-Za-z_][A-Za-z0-9_]*)";
    s.hashbang = true;
    s.ident = R"([\pL_][\pL\pN_-]*)";
    s.extra = {R(R"(\$[A-Za-z_][A-Za-z0-9_]*)", T::NameVariable)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "powershell";
    s.aliases = {"pwsh", "ps1", "posh"};
    s.extensions = {"ps1", "psm1", "psd1"};
    // With this set, cLike lower-cases the word lists as well as each identifier before looking it
    // up. The lower-case patterns in `extra` also count on it: [a-z]+-[a-z]+ is meant to cover
    // spellings such as Get-ChildItem.
    s.caseless = true;
    s.keywords = "begin break catch class continue data default do dynamicparam else elseif end "
                 "exit filter finally for foreach from function if in param process return "
                 "switch throw trap try until using var while";
    s.constants = "$true $false $null";
    s.function_words = "function";
    s.line_comments = {"#"};
    s.block_comments = {{"<#", "#>"}};
    s.raw_single = true;
    // The colon may be part of a name, so a scoped variable like $env:PATH is one interpolation.
    s.interpolation = R"(\$\{[^}\n]*\}|\$[\pL_][\pL\pN_:]*)";
    // $true and its like stand before the variable rule, which would match them too; the \b keeps
    // $trueish a variable. Hyphenated command names are matched whole because the default ident
    // stops at the hyphen. Comparison words such as -eq must be tried before the operator rule,
    // which would take their hyphen alone.
    s.extra = {R(R"(<#(?s:.*?)#>|<#(?s:.*))", T::CommentMultiline),
               R(R"(\$(?:true|false|null)\b)", T::KeywordConstant),
               R(R"(\$\{[^}\n]*\}|\$[\pL_][\pL\pN_:]*)", T::NameVariable),
               R(R"([a-z]+-[a-z]+)", T::NameBuiltin),
               R(R"(-(?:eq|ne|gt|ge|lt|le|like|notlike|match|notmatch|and|or|not|contains|in|notin|replace|is|isnot)\b)",
                 T::OperatorWord)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "sql";
    s.aliases = {"mysql", "postgresql", "postgres", "sqlite", "plsql"};
    s.extensions = {"sql"};
    s.caseless = true;
    s.keywords = "select from where and or not insert into values update set delete create table "
                 "drop alter add column index primary key foreign references join inner left "
                 "right outer full cross on as group by order having limit offset union all "
                 "distinct case when then else end is like ilike in between exists view trigger "
                 "begin commit rollback transaction with returning default constraint unique "
                 "check if replace cascade asc desc grant revoke database schema using over "
                 "partition";
    s.types = "int integer bigint smallint tinyint varchar char text boolean bool date time "
              "timestamp timestamptz float real double precision numeric decimal serial "
              "bigserial blob json jsonb uuid bytea";
    s.constants = "true false null";
    s.builtins = "count sum avg min max coalesce now cast nullif length lower upper substring "
                 "round";
    s.line_comments = {"--"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "";
    // SQL doubles a quote instead of escaping it, so 'it''s' is one string, and it may span lines.
    // Text in double quotes or backticks becomes Name here without reaching the word lists, so a
    // column written "order" is not coloured as the keyword.
    s.extra = {R(R"('(?:[^']|'')*'?)", T::LiteralString),
               R(R"("[^"\n]*"?|`[^`\n]*`?)", T::Name)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "lua";
    s.extensions = {"lua"};
    s.keywords = "and break do else elseif end for goto if in not or repeat return then until "
                 "while";
    s.declarations = "function local";
    s.constants = "true false nil";
    s.builtins = "print pairs ipairs require type tostring tonumber table string math "
                 "setmetatable getmetatable error pcall xpcall assert select next rawget rawset";
    s.pseudo = "self";
    s.function_words = "function";
    s.block_comments = {{"--[[", "]]"}};
    s.line_comments = {"--"};
    s.extra = {R(R"((?s)\[(=*)\[.*?\]\]|(?s)\[\[.*)", T::LiteralString)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "perl";
    s.aliases = {"pl"};
    s.extensions = {"perl", "pl", "pm"};
    s.keywords = "if elsif else unless while until for foreach last next redo return do my our "
                 "local and or not eq ne lt gt le ge";
    s.declarations = "sub";
    s.namespaces = "package use require no";
    s.builtins = "print printf say die warn open close chomp split join push pop shift unshift "
                 "keys values defined exists delete scalar ref bless map grep sort";
    s.function_words = "sub";
    s.class_words = "package";
    s.line_comments = {"#"};
    s.interpolation = R"([$@][\pL_][\pL\pN_]*)";
    s.hashbang = true;
    // % is an operator as well, so %h has to be matched here first. The second alternative covers
    // variables named by one digit or sign, such as $1 and $!.
    s.extra = {R(R"([$@%][\pL_][\pL\pN_]*|\$[0-9_&!@])", T::NameVariable)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "protobuf";
    s.aliases = {"proto"};
    s.extensions = {"proto"};
    s.keywords = "syntax option returns oneof map reserved extend repeated optional required "
                 "stream to max";
    s.declarations = "message enum service rpc";
    s.namespaces = "package import";
    s.types = "double float int32 int64 uint32 uint64 sint32 sint64 fixed32 fixed64 sfixed32 "
              "sfixed64 bool string bytes";
    s.constants = "true false";
    s.function_words = "rpc";
    s.class_words = "message enum service";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "terraform";
    s.aliases = {"hcl", "tf"};
    s.extensions = {"tf", "hcl", "tfvars"};
    s.keywords = "for in if for_each count depends_on lifecycle dynamic content";
    s.declarations = "resource data variable output module provider locals terraform";
    s.constants = "true false null";
    s.types = "string number bool list map set object tuple any";
    s.line_comments = {"#", "//"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "\"";
    s.interpolation = R"([$%]\{[^}\n]*\})";
    s.ident = R"([\pL_][\pL\pN_-]*)";
    // Each group gets the category at the same position in the list. In `count = 2` the word
    // becomes NameAttribute, although the keyword list also has it, because extra rules come
    // first. RE2 has no lookahead, so the character after = is part of the pattern: it rules out
    // `a == b`, and \z admits an = at the very end of the text.
    s.extra = {G(R"(([\pL_][\pL\pN_-]*)([ \t]*)(=)(?:[^=]|\z))",
                 {T::NameAttribute, T::TextWhitespace, T::Operator})};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "graphql";
    s.aliases = {"gql"};
    s.extensions = {"graphql", "gql"};
    s.keywords = "query mutation subscription fragment on implements directive extend repeatable";
    s.declarations = "type interface union enum input scalar schema";
    s.types = "Int Float String Boolean ID";
    s.constants = "true false null";
    s.function_words = "query mutation subscription fragment";
    // "on" is here for type conditions: in `fragment F on User`, F follows a function word and
    // becomes NameFunction, "on" itself is a listed keyword, and User becomes NameClass.
    s.class_words = "type interface union enum input scalar on";
    s.line_comments = {"#"};
    s.quotes = "\"";
    s.triple_quotes = true;
    s.decorators = true;
    s.extra = {R(R"(\$[\pL_][\pL\pN_]*)", T::NameVariable)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "r";
    s.aliases = {"rlang", "splus"};
    s.extensions = {"r"};
    s.keywords = "if else repeat while for in next break return";
    s.declarations = "function";
    s.constants = "TRUE FALSE NULL NA NA_integer_ NA_real_ NA_character_ Inf NaN T F";
    s.builtins = "c list library require print paste paste0 cat data.frame vector matrix length "
                 "seq rep sum mean apply lapply sapply";
    s.line_comments = {"#"};
    // R names may contain and begin with dots, so data.frame arrives as one word and matches its
    // entry among the builtins.
    s.ident = R"([\pL.][\pL\pN_.]*|_[\pL\pN_.]+)";
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "julia";
    s.aliases = {"jl"};
    s.extensions = {"jl"};
    s.keywords = "begin while if for try return break continue let local global do end else "
                 "elseif catch finally where in isa quote";
    s.declarations = "function macro const struct mutable abstract primitive type module "
                     "baremodule";
    s.namespaces = "using import export";
    s.types = "Int Int8 Int16 Int32 Int64 UInt8 UInt64 Float32 Float64 String Bool Char Vector "
              "Array Dict Any Nothing Symbol";
    s.constants = "true false nothing missing";
    s.function_words = "function macro";
    s.class_words = "struct type";
    s.block_comments = {{"#=", "=#"}};
    s.line_comments = {"#"};
    s.quotes = "\"";
    s.triple_quotes = true;
    s.char_literals = true;
    s.interpolation = R"(\$\([^)\n]*\)|\$[\pL_][\pL\pN_]*)";
    // The ! belongs to the name, so in push!(a, 1) the parenthesis follows the word directly and
    // the classifier reports a function.
    s.ident = R"([\pL_][\pL\pN_!]*)";
    s.extra = {R(R"(@[\pL_][\pL\pN_.]*)", T::NameDecorator)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "elixir";
    s.aliases = {"ex", "exs"};
    s.extensions = {"ex", "exs"};
    s.keywords = "do end fn when case cond if unless else for receive try catch rescue after "
                 "raise quote unquote with and or not in";
    s.declarations = "def defp defmodule defmacro defmacrop defstruct defprotocol defimpl "
                     "defguard defdelegate";
    s.namespaces = "import alias require use";
    s.constants = "true false nil";
    s.function_words = "def defp defmacro defmacrop defguard";
    s.class_words = "defmodule defprotocol defimpl";
    s.line_comments = {"#"};
    s.quotes = "\"";
    s.triple_quotes = true;
    s.interpolation = R"(#\{[^}\n]*\})";
    s.ident = R"([\pL_][\pL\pN_]*[?!]?)";
    // @doc is an attribute here, which is why `decorators` stays off for this language. Both rules
    // must precede the operator rule, whose set has : and @.
    s.extra = {R(R"(:[\pL_][\pL\pN_]*[?!]?)", T::LiteralStringSymbol),
               R(R"(@[\pL_][\pL\pN_]*)", T::NameAttribute)};
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "scala";
    s.extensions = {"scala", "sc"};
    s.keywords = "abstract case catch do else extends final finally for forSome if implicit "
                 "lazy match new override private protected return sealed throw try while with "
                 "yield given using then export";
    s.declarations = "def val var class object trait type enum";
    s.namespaces = "package import";
    s.types = "Int Long Double Float Boolean Char String Unit Any AnyRef Nothing Option List Seq "
              "Map";
    s.constants = "true false null";
    s.pseudo = "this super";
    s.function_words = "def";
    s.class_words = "class object trait extends new";
    s.line_comments = {"//"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "\"";
    s.triple_quotes = true;
    s.char_literals = true;
    s.decorators = true;
    specs.push_back(std::move(s));
  }
  {
    CSpec s;
    s.name = "nix";
    s.aliases = {"nixos"};
    s.extensions = {"nix"};
    s.keywords = "let in with rec inherit if then else assert or";
    s.constants = "true false null";
    s.builtins = "import builtins map toString derivation fetchurl fetchTarball abort throw";
    s.line_comments = {"#"};
    s.block_comments = {{"/*", "*/"}};
    s.quotes = "\"";
    s.interpolation = R"(\$\{[^}\n]*\})";
    s.ident = R"([\pL_][\pL\pN_'-]*)";
    // Strings between pairs of apostrophes may span lines. A path needs at least one slash with a
    // name character right after it, so ./a/b.nix and <nixpkgs> match, while "a / b" and the //
    // operator are left to the operator rule. The last rule marks the name in `x = 1`, and leaves
    // a comparison with == alone.
    s.extra = {R(R"((?s)''.*?''|(?s)''.*)", T::LiteralString),
               R(R"([\pL\pN._~-]*(?:/[\pL\pN._+-]+)+|<[\pL\pN._/-]+>)", T::LiteralStringRegex),
               G(R"(([\pL_][\pL\pN_'-]*)([ \t]*)(=)(?:[^=]|\z))",
                 {T::NameAttribute, T::TextWhitespace, T::Operator})};
    specs.push_back(std::move(s));
  }

  std::vector<LexerSpec> out;
  // cLike takes its spec by value, so each one is moved in and `specs` is spent afterwards. The
  // result keeps the order of the blocks above.
  for (auto& s : specs) out.push_back(cLike(std::move(s)));
  return out;
}

// ---- markup, style sheets, data and line-oriented formats ----

// `templates`: {...} and {{...}} in text are expressions (component files).
LexerSpec markup(std::string name, std::vector<std::string> aliases,
                 std::vector<std::string> exts, bool templates) {
  LexerSpec l{std::move(name), std::move(aliases), std::move(exts), {}, {}, false};
  // Control runs root, tag, value and back. For <a href="x"> the root rule emits "<" and "a" and
  // enters "tag"; "href" with its = enters "value", which takes exactly one quoted, braced or bare
  // value and returns; ">" then leaves "tag". Comments and CDATA stand before the general <! rule,
  // which would end them at the first ">". A "{" that opens no expression stays Text. Script and
  // style elements are read with these same rules.
  l.states = {
      {"root",
       {R(R"((?s)<!--.*?-->|(?s)<!--.*)", T::Comment),
        R(R"((?s)<!\[CDATA\[.*?\]\]>)", T::LiteralString),
        R(R"(<![^>]*>?|<\?[^>]*>?)", T::CommentPreproc),
        G(R"((</?)([\pL_][\pL\pN_:.-]*))", {T::Punctuation, T::NameTag}, "tag"),
        R(R"(&(?:#[0-9]+|#x[0-9a-fA-F]+|[\pL\pN]+);)", T::NameEntity),
        R(templates ? R"(\{\{[^}\n]*\}\}|\{[^{}\n]*\})" : R"(\{\{[^}\n]*\}\})",
          T::LiteralStringInterpol),
        R(R"(\n)", T::TextWhitespace), R(R"([^<&{\n]+|\{)", T::Text)}},
      {"tag",
       {R(R"(\s+)", T::TextWhitespace),
        G(R"(([\pL_:@#.\[(*][\pL\pN_:@.\[\]()*-]*)([ \t]*)(=)([ \t]*))",
          {T::NameAttribute, T::TextWhitespace, T::Operator, T::TextWhitespace}, "value"),
        R(R"([\pL_:@#.][\pL\pN_:@.-]*)", T::NameAttribute),
        R(R"(/?>)", T::Punctuation, "#pop")}},
      {"value",
       {R(R"("[^"]*"?|'[^']*'?)", T::LiteralString, "#pop"),
        R(R"(\{[^}]*\}?)", T::LiteralStringInterpol, "#pop"),
        R(R"([^\s>]+)", T::LiteralString, "#pop")}},
  };
  return l;
}

// Two states share the `common` rules: "root" reads selectors and "block" reads what stands
// between braces. `scripted` adds // comments and $variables for the dialects that have them.
LexerSpec css(std::string name, std::vector<std::string> exts, bool scripted) {
  LexerSpec l{std::move(name), {}, std::move(exts), {}, {}, false};
  std::vector<RuleSpec> common = {
      R(R"(\n)", T::TextWhitespace), R(R"([ \t\r\f]+)", T::TextWhitespace),
      R(R"((?s)/\*.*?\*/|(?s)/\*.*)", T::CommentMultiline),
      R(R"("(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?)", T::LiteralString),
      R(R"(@[\w-]+)", T::Keyword),
  };
  // Must happen before `common` is copied into the two states below, or they would lack these
  // rules. Index 2 is the place right after the two whitespace rules.
  if (scripted) {
    common.insert(common.begin() + 2, R(R"(//[^\n]*)", T::CommentSingle));
    common.push_back(R(R"(\$[\w-]+)", T::NameVariable));
  }
  StateSpec root{"root", common};
  // Outside a block a blank, a line feed or the end must follow the colon. So "color: red" gives a
  // property, while "a:hover" fails here and is split into the tag "a" and the pseudo-class
  // ":hover" by later rules.
  root.rules.push_back(G(R"(([\w-]+)([ \t]*)(:)([ \t]+|\n|\z))",
                         {T::NameProperty, T::TextWhitespace, T::Punctuation, T::TextWhitespace}));
  root.rules.push_back(R(R"(\{)", T::Punctuation, "block"));
  root.rules.push_back(R(R"(\.[\w-]+)", T::NameClass));
  root.rules.push_back(R(R"(#[\w-]+)", T::NameNamespace));
  root.rules.push_back(R(R"(::?[\w-]+)", T::NameDecorator));
  root.rules.push_back(R(R"(&|[\w-]+|\*)", T::NameTag));
  root.rules.push_back(R(R"([\[\]()=~^$|*>+,;"]+)", T::Punctuation));
  StateSpec block{"block", common};
  // Inside a block color:red counts as a property without a blank. Only a second colon rules it
  // out, so in a::before the word and ::before go to separate rules.
  block.rules.push_back(G(R"(([\w-]+)([ \t]*)(:)(?:[^:]|\z))",
                          {T::NameProperty, T::TextWhitespace, T::Punctuation}));
  // Every inner brace pushes "block" again and every closing one pops a single level. In @media
  // print { .a { } } the first } therefore returns to the outer block and only the second reaches
  // root.
  block.rules.push_back(R(R"(\{)", T::Punctuation, "block"));
  block.rules.push_back(R(R"(\})", T::Punctuation, "#pop"));
  block.rules.push_back(R(R"(#[0-9a-fA-F]{3,8}\b)", T::LiteralNumber));
  // Stands before the word rule, whose [\w-]+ would take 10px whole as a name. A minus is included
  // only if a number follows, so -webkit-box falls through to the word rule.
  block.rules.push_back(R(R"(-?(?:\d+\.?\d*|\.\d+)(?:[a-zA-Z]+|%)?)", T::LiteralNumber));
  block.rules.push_back(R(R"(!important)", T::Keyword));
  block.rules.push_back(C(R"([\w-]+)", [](std::string_view, std::string_view rest, const LexContext&) {
    return !rest.empty() && rest.front() == '(' ? T::NameFunction : T::Name;
  }));
  block.rules.push_back(R(R"(\.[\w-]+)", T::NameClass));
  block.rules.push_back(R(R"(::?[\w-]+)", T::NameDecorator));
  block.rules.push_back(R(R"([-+*/%=<>!&,;:()\[\]]+)", T::Punctuation));
  l.states = {std::move(root), std::move(block)};
  return l;
}

LexerSpec json() {
  LexerSpec l{"json", {"jsonc", "json5"}, {"json", "jsonc", "json5", "jsonl"}, {}, {}, false};
  // A string followed by a colon is a key, so that rule must come before the plain string rule,
  // which matches the same text. A key needs its closing quote; a plain string may lack it and
  // then ends with the line. Comments are accepted because the table also serves jsonc and json5.
  l.states = {{"root",
               {R(R"(\n)", T::TextWhitespace), R(R"([ \t\r]+)", T::TextWhitespace),
                R(R"(//[^\n]*)", T::CommentSingle),
                R(R"((?s)/\*.*?\*/|(?s)/\*.*)", T::CommentMultiline),
                G(R"(("(?:[^"\\\n]|\\.)*")([ \t]*)(:))",
                  {T::NameTag, T::TextWhitespace, T::Punctuation}),
                R(R"("(?:[^"\\\n]|\\.)*"?)", T::LiteralString),
                R(R"(-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)", T::LiteralNumber),
                R(R"(true|false|null)", T::KeywordConstant),
                R(R"([{}\[\],:])", T::Punctuation)}}};
  return l;
}

LexerSpec yaml() {
  LexerSpec l{"yaml", {"yml"}, {"yaml", "yml"}, {}, {}, false};
  const T ws = T::TextWhitespace;
  l.states = {
      {"root",
       {R(R"((?m)^(?:---|\.\.\.)(?:[ \t]|$))", T::NameNamespace),
        G(R"((?m)^([ \t]*)(?:(-)([ \t]+))?([^\s#:'"\[\]{},][^#:\n]*?|"[^"\n]*"|'[^'\n]*')([ \t]*)(:)(?:[ \t]+|$))",
          {ws, T::Punctuation, ws, T::NameTag, ws, T::Punctuation}),
        G(R"((?m)^([ \t]*)(-)(?:[ \t]+|$))", {ws, T::Punctuation}),
        R(R"(\n)", ws), R(R"([ \t\r]+)", ws), R(R"(#[^\n]*)", T::CommentSingle),
        R(R"("(?:[^"\\\n]|\\.)*"?|'(?:[^'\n]|'')*'?)", T::LiteralString),
        R(R"([&*][\w-]+)", T::NameLabel), R(R"(!!?[\w/:.-]*)", T::KeywordType),
        R(R"([|>][-+0-9]*(?:[ \t]|$))", T::Punctuation),
        C(R"([^\s#,\[\]{}][^\n#,\[\]{}]*?(?:[ \t]|\n|\z|[,\[\]{}]))",
          [](std::string_view m, std::string_view, const LexContext&) {
            // Plain scalars: a word that reads as a constant or a number gets that colour.
            std::string_view v = text::TrimSpace(m);
            // The pattern has to consume what ends the scalar, as RE2 cannot look ahead, so the
            // match may carry a flow delimiter. It is stripped before the lookup: "true," is
            // compared as "true".
            while (!v.empty() && std::string_view(",[]{}").find(v.back()) != std::string_view::npos) {
              v.remove_suffix(1);
            }
            // Built on the first call, which C++ makes thread-safe, and only read after that. The
            // lookup uses the lower-cased word, so Yes and TRUE match too.
            static const std::unordered_map<std::string, T> words = {
                {"true", T::KeywordConstant},  {"false", T::KeywordConstant},
                {"yes", T::KeywordConstant},   {"no", T::KeywordConstant},
                {"null", T::KeywordConstant},  {"~", T::KeywordConstant},
                {"on", T::KeywordConstant},    {"off", T::KeywordConstant}};
            if (words.contains(text::ToLower(v))) return T::KeywordConstant;
            // Every character must be one that numbers use, and the first must be a digit, a minus
            // or a dot. The second test keeps "face", made of hex letters only, a string. The
            // check is by character, not by value, so 0xFF and 1.2.3 pass, and so does the date
            // 2024-01-02. The cast is needed because isdigit is undefined for the negative char
            // values that UTF-8 bytes can have.
            if (!v.empty() && v.find_first_not_of("0123456789.+-_eExXoabcdefABCDEF") ==
                                  std::string_view::npos &&
                (std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-' || v[0] == '.')) {
              return T::LiteralNumber;
            }
            return T::LiteralString;
          }),
        R(R"([\[\]{},])", T::Punctuation)}},
  };
  return l;
}

LexerSpec toml() {
  LexerSpec l{"toml", {}, {"toml"}, {"cargo.toml", "pyproject.toml"}, {}, false};
  const T ws = T::TextWhitespace;
  // Headers and keys are tied to the line start and come before the whitespace rules, since they
  // include the indent: [[bin]] gives [[, a Keyword "bin" and ]]. Dates precede numbers, which
  // would otherwise take just the 2024 of 2024-01-02. The later key rule without ^ serves inline
  // tables such as { a = 1 }.
  l.states = {{"root",
               {G(R"((?m)^([ \t]*)(\[\[?)([^\]\n]*)(\]\]?))",
                  {ws, T::Punctuation, T::Keyword, T::Punctuation}),
                G(R"((?m)^([ \t]*)([\w."'-]+)([ \t]*)(=))", {ws, T::NameAttribute, ws, T::Operator}),
                R(R"(\n)", ws), R(R"([ \t\r]+)", ws), R(R"(#[^\n]*)", T::CommentSingle),
                R(R"re((?s)""".*?"""|(?s)""".*|(?s)'''.*?'''|(?s)'''.*)re", T::LiteralString),
                R(R"("(?:[^"\\\n]|\\.)*"?|'[^'\n]*'?)", T::LiteralString),
                R(R"(\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})?)?|\d{2}:\d{2}:\d{2}(?:\.\d+)?)",
                  T::LiteralDate),
                R(R"([+-]?(?:0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|inf|nan|\d[\d_]*(?:\.\d[\d_]*)?(?:[eE][+-]?\d+)?))",
                  T::LiteralNumber),
                R(R"(true|false)", T::KeywordConstant),
                G(R"(([\w-]+)([ \t]*)(=))", {T::NameAttribute, ws, T::Operator}),
                R(R"([\[\]{},.=])", T::Punctuation)}}};
  return l;
}

LexerSpec ini() {
  LexerSpec l{"ini", {"cfg", "dosini", "gitconfig", "properties"},
              {"ini", "cfg", "conf", "properties", "inf"},
              {".gitconfig", ".gitattributes", ".editorconfig"}, {}, false};
  const T ws = T::TextWhitespace;
  // A comment counts only at the start of a line, so a ; or # further along stays part of the
  // value. The key ends at the first =, which makes x=1=2 the key x with the value 1=2. What no
  // earlier rule takes is string text up to the line's end.
  l.states = {{"root",
               {R(R"((?m)^[ \t]*[;#][^\n]*)", T::CommentSingle),
                G(R"((?m)^([ \t]*)(\[[^\]\n]*\]?))", {ws, T::Keyword}),
                G(R"((?m)^([ \t]*)([^=\n;#\[][^=\n]*?)([ \t]*)(=))",
                  {ws, T::NameAttribute, ws, T::Operator}),
                R(R"(\n)", ws), R(R"([ \t\r]+)", ws), R(R"([^\n]+)", T::LiteralString)}}};
  return l;
}

LexerSpec goModule() {
  LexerSpec l{"go-module", {"gomod", "go-mod"}, {"mod"}, {"go.mod", "go.work"}, {}, false};
  const T ws = T::TextWhitespace;
  // The last rule takes any run without blanks, brackets, commas or quotes, so a module path with
  // its slashes is one name. It has to stay last: => and versions like v1.2.3-beta would match it
  // as well.
  l.states = {{"root",
               {R(R"(\n)", ws), R(R"([ \t\r]+)", ws), R(R"(//[^\n]*)", T::CommentSingle),
                R(R"((?:module|go|toolchain|require|replace|exclude|retract|godebug|use)\b)",
                  T::Keyword),
                R(R"(=>)", T::Operator),
                R(R"(v\d+\.\d+\.\d+[\w.+-]*|\d+\.\d+(?:\.\d+)?)", T::LiteralNumber),
                R(R"("(?:[^"\\\n]|\\.)*"?|`[^`]*`?)", T::LiteralString),
                R(R"([()\[\],])", T::Punctuation), R(R"([^\s()\[\],"`]+)", T::Name)}}};
  return l;
}

LexerSpec markdown() {
  LexerSpec l{"markdown", {"md"}, {"md", "markdown", "mdx"}, {}, {}, false};
  const T ws = T::TextWhitespace;
  // A fenced block is matched whole and first, so marks inside it are not read as Markdown; an
  // unclosed fence runs to the end. Headings need a blank after the # signs or nothing at all. The
  // closing Text rule stops before every character that can open an inline form, which gives the
  // rules above it a chance in the middle of a line.
  l.states = {{"root",
               {R(R"((?m)^```[^\n]*\n(?s:.*?)(?m:^```[^\n]*)|(?m)^```(?s:.*))",
                  T::LiteralStringBacktick),
                R(R"((?m)^#{1,6}[ \t][^\n]*|(?m)^#{1,6}$)", T::GenericHeading),
                R(R"((?m)^[ \t]*>[^\n]*)", T::GenericEmph),
                G(R"((?m)^([ \t]*)([-*+]|\d+[.)])([ \t]+))", {ws, T::Keyword, ws}),
                R(R"(\n)", ws),
                R(R"(`[^`\n]+`)", T::LiteralStringBacktick),
                R(R"(\*\*[^*\n]+\*\*|__[^_\n]+__)", T::GenericStrong),
                R(R"(\*[^*\n]+\*|_[^_\n]+_)", T::GenericEmph),
                G(R"((!?\[)([^\]\n]*)(\])(\()([^)\n]*)(\)))",
                  {T::Punctuation, T::NameTag, T::Punctuation, T::Punctuation, T::NameAttribute,
                   T::Punctuation}),
                R(R"([^\n`*_\[!]+)", T::Text)}}};
  return l;
}

LexerSpec docker() {
  LexerSpec l{"docker", {"dockerfile", "containerfile"}, {"dockerfile"},
              {"dockerfile", "containerfile"}, {}, true};
  const T ws = T::TextWhitespace;
  // Instructions count only as the first word of a line, so "run" among the arguments of another
  // one stays Text. The same holds for comments: a # further along the line is not one. The words
  // are in lower case and the spec is marked caseless for the usual FROM and RUN.
  l.states = {{"root",
               {R(R"((?m)^[ \t]*#[^\n]*)", T::CommentSingle),
                G(R"((?m)^([ \t]*)(from|run|cmd|label|maintainer|expose|env|add|copy|entrypoint|volume|user|workdir|arg|onbuild|stopsignal|healthcheck|shell)\b)",
                  {ws, T::Keyword}),
                R(R"(\n)", ws), R(R"([ \t\r]+)", ws),
                R(R"(\bas\b)", T::Keyword),
                R(R"("(?:[^"\\\n]|\\.)*"?|'[^'\n]*'?)", T::LiteralString),
                R(R"(\$\{[^}\n]*\}|\$[A-Za-z_]\w*)", T::NameVariable),
                R(R"(--[\w-]+=?)", T::NameAttribute),
                R(R"(\\$|&&|\|\||[|;=])", T::Operator),
                R(R"([\[\],])", T::Punctuation),
                R(R"([^\s"'$\\&|;=\[\],]+)", T::Text)}}};
  return l;
}

LexerSpec makefile() {
  LexerSpec l{"makefile", {"make", "mf", "bsdmake"}, {"mk", "mak", "make", "makefile"},
              {"makefile", "gnumakefile", "bsdmakefile"}, {}, false};
  const T ws = T::TextWhitespace;
  // A target must begin in the first column, which keeps tab-indented recipe lines out, and its
  // colon must be followed by a blank or the line's end, so A:=1 is not a target. Directives are
  // tried before assignments and targets, whose patterns would also accept words such as "else".
  l.states = {{"root",
               {G(R"((?m)^([ \t]*)(-?include|sinclude|ifeq|ifneq|ifdef|ifndef|else|endif|define|endef|export|unexport|override|vpath)\b)",
                  {ws, T::Keyword}),
                G(R"((?m)^([ \t]*)([\w.-]+)([ \t]*)([:+?!]?=))",
                  {ws, T::NameVariable, ws, T::Operator}),
                G(R"((?m)^([^\s:=#][^:=#\n]*?)([ \t]*)(::?)(?:[ \t]|$))",
                  {T::NameFunction, ws, T::Operator}),
                R(R"(\n)", ws), R(R"([ \t\r]+)", ws), R(R"(#[^\n]*)", T::CommentSingle),
                R(R"(\$\([^)\n]*\)?|\$\{[^}\n]*\}?|\$[@<^?*%+$]|\$\w)", T::NameVariable),
                R(R"("(?:[^"\\\n]|\\.)*"?|'[^'\n]*'?)", T::LiteralString),
                R(R"([^\s$#"']+)", T::Text)}}};
  return l;
}

LexerSpec diff() {
  LexerSpec l{"diff", {"patch", "udiff"}, {"diff", "patch"}, {}, {}, false};
  // File headers precede the insert and delete rules, which would match +++ and --- too. They need
  // a blank or the line's end after the marks, so a removed line "--i;", shown as "---i;", still
  // counts as deleted.
  l.states = {{"root",
               {R(R"((?m)^(?:diff|index|\+\+\+|---)(?: [^\n]*)?$)", T::GenericHeading),
                R(R"((?m)^@@[^\n]*)", T::GenericSubheading),
                R(R"((?m)^\+[^\n]*)", T::GenericInserted),
                R(R"((?m)^-[^\n]*)", T::GenericDeleted),
                R(R"(\n)", T::TextWhitespace), R(R"([^\n]+)", T::Text)}}};
  return l;
}

}  // namespace

// Returns every built-in table by value, built anew on each call. A language added in this source
// needs an entry here or in commonShape to be part of the result.
std::vector<LexerSpec> BuiltinLexers() {
  std::vector<LexerSpec> out = commonShape();
  out.push_back(markup("html", {"htm", "xhtml"}, {"html", "htm", "xhtml"}, false));
  out.push_back(markup("xml", {"svg", "xsl", "plist"}, {"xml", "svg", "xsl", "xsd", "plist"}, false));
  out.push_back(markup("vue", {}, {"vue"}, true));
  out.push_back(markup("svelte", {}, {"svelte"}, true));
  out.push_back(css("css", {"css"}, false));
  out.push_back(css("scss", {"scss"}, true));
  out.push_back(css("sass", {"sass"}, true));
  out.push_back(css("less", {"less"}, true));
  out.push_back(json());
  out.push_back(yaml());
  out.push_back(toml());
  out.push_back(ini());
  out.push_back(goModule());
  out.push_back(markdown());
  out.push_back(docker());
  out.push_back(makefile());
  out.push_back(diff());
  // Carries no states and therefore no rules; it exists so that these names, extensions and go.sum
  // lead to a lexer at all.
  out.push_back(LexerSpec{"text", {"plaintext", "plain", "txt"}, {"txt", "text", "log"},
                          {"go.sum"}, {}, false});
  return out;
}

}  // namespace pellix::tui::hl
