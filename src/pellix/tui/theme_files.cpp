/*
 * Finds JSON theme files, reads them into sets of optional overrides and lays those over a base
 * theme. resolveThemePath turns a name into an empty string (keep the base), a "builtin:" marker
 * or a file path; LoadThemeFromHome acts on that, parses the file and applies its layers from
 * general to specific. Key tables link JSON names to override members, so reading is one loop per
 * object. Bad override values are skipped or cut an object short, while a broken document is an
 * error. The listing functions reuse the same parser to describe the files in the home's themes
 * directory.
 */
#include "pellix/tui/theme_files.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/encoding.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace pellix::tui {

namespace fs = std::filesystem;
namespace json = talmo::base::json;
namespace text = talmo::base::text;

namespace {

// How reading one member of an override object ended: set, skipped (wrong kind of value: the
// rest of the object is still read) or stopped (a colour that does not parse ends the object).
enum class Read { kSet, kSkip, kStop };

// Clamping happens in 64 bits, before narrowing: 4294967297 gives 255, where a plain cast would
// usually give 1. Negative numbers give 0.
int ClampPalette(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, 0, 255)); }

std::optional<int64_t> Integer(const json::Value& v) {
  int64_t n = 0;
  if (!json::DecodeJSON(v, n)) return std::nullopt;
  return n;
}

// On a skip `out` is left as it was, so a bad value does not erase one read earlier; the other
// readers here keep to the same rule.
Read PaletteInt(const json::Value& v, std::optional<int>& out) {
  auto n = Integer(v);
  if (!n) return Read::kSkip;
  out = ClampPalette(*n);
  return Read::kSet;
}

// Limits the value to the range of int but lets zero and negatives through; applyThemeOverrides
// drops those for the spinner interval.
Read PlainInt(const json::Value& v, std::optional<int>& out) {
  auto n = Integer(v);
  if (!n) return Read::kSkip;
  out = static_cast<int>(std::clamp<int64_t>(*n, INT32_MIN, INT32_MAX));
  return Read::kSet;
}

Read String(const json::Value& v, std::optional<std::string>& out) {
  if (!v.is_string()) return Read::kSkip;
  out = v.get<std::string>();
  return Read::kSet;
}

Read Strings(const json::Value& v, std::optional<std::vector<std::string>>& out) {
  // Decoded into a local list first, so that a list failing halfway leaves `out` untouched.
  std::vector<std::string> list;
  if (!json::DecodeJSON(v, list)) return Read::kSkip;
  out = std::move(list);
  return Read::kSet;
}

// Exact key first, else the first field whose name equals the key ignoring ASCII case.
template <typename Field>
const Field* Match(std::span<const Field> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  // A key such as "Tool_Out" fails the exact pass and finds "tool_out" here. Only case is ignored:
  // "toolOut" does not match, because the underscore counts.
  for (const auto& f : fields) {
    if (text::EqualFoldASCII(f.key, key)) return &f;
  }
  return nullptr;
}

// Ties a JSON key to the member it fills, so ReadSyntax can set any entry without a branch for
// each.
struct SyntaxField {
  std::string_view key;
  std::optional<std::string> SyntaxThemeOverrides::*member;
};

// A new syntax key needs a row here, a member in SyntaxThemeOverrides and a line in
// applySyntaxOverrides; without the last it would be read but have no effect.
constexpr SyntaxField kSyntaxFields[] = {
    {"keyword", &SyntaxThemeOverrides::Keyword},
    {"keyword_constant", &SyntaxThemeOverrides::KeywordConstant},
    {"keyword_declaration", &SyntaxThemeOverrides::KeywordDeclaration},
    {"keyword_namespace", &SyntaxThemeOverrides::KeywordNamespace},
    {"keyword_reserved", &SyntaxThemeOverrides::KeywordReserved},
    {"keyword_type", &SyntaxThemeOverrides::KeywordType},
    {"name_builtin", &SyntaxThemeOverrides::NameBuiltin},
    {"name_function", &SyntaxThemeOverrides::NameFunction},
    {"name_class", &SyntaxThemeOverrides::NameClass},
    {"name_decorator", &SyntaxThemeOverrides::NameDecorator},
    {"literal_string", &SyntaxThemeOverrides::LiteralString},
    {"literal_string_escape", &SyntaxThemeOverrides::LiteralStringEscape},
    {"literal_number", &SyntaxThemeOverrides::LiteralNumber},
    {"comment", &SyntaxThemeOverrides::Comment},
    {"comment_preproc", &SyntaxThemeOverrides::CommentPreproc},
    {"operator", &SyntaxThemeOverrides::Operator},
    {"punctuation", &SyntaxThemeOverrides::Punctuation},
    {"text", &SyntaxThemeOverrides::Text},
};

SyntaxThemeOverrides ReadSyntax(const json::Value& obj) {
  SyntaxThemeOverrides o;
  for (const auto& [key, v] : obj.items()) {
    const SyntaxField* f = Match(std::span<const SyntaxField>(kSyntaxFields), key);
    // Unknown keys are ignored and null means "not given", so neither hides the value of a lower
    // layer.
    if (f == nullptr || v.is_null()) continue;
    (void)String(v, o.*(f->member));
  }
  return o;
}

// A colour value: palette index, "#rrggbb" text, or an object naming its mode.
base::Result<TerminalColor> ReadColor(const json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An integer that cannot be decoded is an error, while one merely out of palette range is
    // clamped: 300 becomes 255.
    auto n = Integer(v);
    if (!n) return base::Fail(json::KindError(v, "int"));
    return TerminalColor{colorMode256, ClampPalette(*n), 0, 0, 0};
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    auto c = parseHexColor(s);
    if (!c) return base::Fail(base::Error("invalid terminal color " + text::Quote(s)));
    return *c;
  }
  if (v.is_object()) {
    // These defaults stand for missing or null members. An empty object therefore reads as palette
    // index 0, since an empty mode means the 256-colour palette.
    std::string mode;
    int64_t index = 0, r = 0, g = 0, b = 0;
    // All four numbers are checked whatever the mode is, so a text value in "r" fails the colour
    // even when only "index" would be used.
    for (auto [key, out] : {std::pair<std::string_view, int64_t*>{"index", &index},
                            {"r", &r}, {"g", &g}, {"b", &b}}) {
      const json::Value* m = json::FindMember(v, key);
      if (m == nullptr || m->is_null()) continue;
      if (!json::DecodeJSON(*m, *out)) return base::Fail(json::KindError(*m, "int"));
    }
    if (const json::Value* m = json::FindMember(v, "mode"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return base::Fail(json::KindError(*m, "string"));
      mode = m->get<std::string>();
    }
    // Modes are compared in lower case, but the error below quotes the mode as it was written.
    const std::string lower = text::ToLower(mode);
    if (lower.empty() || lower == "256" || lower == "color256" || lower == "xterm256") {
      return TerminalColor{colorMode256, ClampPalette(index), 0, 0, 0};
    }
    if (lower == "ansi") return TerminalColor{colorModeANSI, ClampPalette(index), 0, 0, 0};
    if (lower == "rgb" || lower == "truecolor") {
      return TerminalColor{colorModeRGB, 0, ClampPalette(r), ClampPalette(g), ClampPalette(b)};
    }
    return base::Fail(base::Error("unknown terminal color mode " + text::Quote(mode)));
  }
  return base::Fail(json::KindError(v, "TerminalColorValue"));
}

// The reason for a failure is dropped here; kStop only tells ReadOverrides to leave the rest of
// the object unread.
Read Color(const json::Value& v, std::optional<TerminalColor>& out) {
  auto c = ReadColor(v);
  if (!c) return Read::kStop;
  out = *c;
  return Read::kSet;
}

// One row of the override table: the JSON key and the function that reads its value into the right
// member with the right check.
struct OverrideField {
  std::string_view key;
  std::function<Read(const json::Value&, ThemeOverrides&)> read;
};

// The member pointer is a template argument, so the lambda captures nothing and each instantiation
// writes to its own member.
template <auto Member>
OverrideField Palette(std::string_view key) {
  return {key, [](const json::Value& v, ThemeOverrides& o) { return PaletteInt(v, o.*Member); }};
}

const std::vector<OverrideField>& OverrideFields() {
  // "thinkingMax" needs its own row because matching ignores case but not the underscore. The two
  // spellings fill separate members, and applyThemeOverrides decides which one wins.
  static const std::vector<OverrideField> fields = {
      Palette<&ThemeOverrides::FG>("fg"),
      Palette<&ThemeOverrides::Muted>("muted"),
      Palette<&ThemeOverrides::Accent>("accent"),
      {"background", [](const json::Value& v, ThemeOverrides& o) { return Color(v, o.Background); }},
      Palette<&ThemeOverrides::User>("user"),
      {"user_bubble_bg", [](const json::Value& v, ThemeOverrides& o) { return Color(v, o.UserBubbleBG); }},
      Palette<&ThemeOverrides::UserBubbleFG>("user_bubble_fg"),
      Palette<&ThemeOverrides::Assistant>("assistant"),
      Palette<&ThemeOverrides::Tool>("tool"),
      Palette<&ThemeOverrides::ToolOut>("tool_out"),
      Palette<&ThemeOverrides::Error>("error"),
      Palette<&ThemeOverrides::Warning>("warning"),
      Palette<&ThemeOverrides::Spinner>("spinner"),
      Palette<&ThemeOverrides::ThinkingMax>("thinking_max"),
      Palette<&ThemeOverrides::ThinkingMaxAlt>("thinkingMax"),
      Palette<&ThemeOverrides::SelectionBG>("selection_bg"),
      Palette<&ThemeOverrides::SelectionFG>("selection_fg"),
      {"spinner_frames", [](const json::Value& v, ThemeOverrides& o) { return Strings(v, o.SpinnerFrames); }},
      {"spinner_messages", [](const json::Value& v, ThemeOverrides& o) { return Strings(v, o.SpinnerMessages); }},
      {"spinner_interval_ms",
       [](const json::Value& v, ThemeOverrides& o) { return PlainInt(v, o.SpinnerIntervalMS); }},
      {"syntax_base_style", [](const json::Value& v, ThemeOverrides& o) { return String(v, o.SyntaxBaseStyle); }},
      {"syntax",
       [](const json::Value& v, ThemeOverrides& o) {
         if (!v.is_object()) return Read::kSkip;
         // ReadSyntax starts from nothing, so if an object holds both "syntax" and "Syntax", the
         // one read later replaces the other whole instead of merging with it.
         o.Syntax = ReadSyntax(v);
         return Read::kSet;
       }},
  };
  return fields;
}

// Reads the override keys of one object in the order they are written; a value that is not an
// object gives no overrides.
ThemeOverrides ReadOverrides(const json::Value& obj) {
  ThemeOverrides o;
  if (!obj.is_object()) return o;
  const auto& fields = OverrideFields();
  for (const auto& [key, v] : obj.items()) {
    const OverrideField* f = Match(std::span<const OverrideField>(fields), key);
    // Whole documents and whole "colors" objects are passed in, so keys such as "name", "colors"
    // or "dark" turn up here and are passed over as unknown.
    if (f == nullptr || v.is_null()) continue;
    // With "fg", then an unparsable "background", then "muted", the fg is kept and muted is never
    // read.
    if (f->read(v, o) == Read::kStop) break;
  }
  return o;
}

// The base name's extension from its last "." (".json" of ".json" included), as theme names
// are formed from it.
std::string Extension(const std::string& base) {
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// "/a/nord.json" gives "nord" and ".json" gives an empty stem, which AvailableThemes skips. The
// standard path stem would return ".json" for the latter.
std::string Stem(const std::string& path) {
  const std::string base = fs::path(path).filename().string();
  return base.substr(0, base.size() - Extension(base).size());
}

// The dot must lie in the last path component: "nord.json" has an extension, "v1.2/nord" has none.
// Both slash kinds separate on every platform.
bool HasExtension(std::string_view name) {
  const size_t sep = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

// Uses the error-code form so that a failed lookup reads as absent instead of throwing. It tests
// presence only; whether the entry can be read shows when it is opened.
bool EntryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Used by the listing functions, which drop the error. LoadThemeFromHome does the two steps itself
// so that it can add the path to a parse error.
base::Result<ThemeFile> ReadThemeFile(const std::string& path) {
  auto data = talmo::base::fs::ReadFile(path, talmo::base::fs::kConfigFileLimit);
  if (!data) return base::Fail(std::move(data).error());
  return parseThemeFile(*data);
}

// An absent override leaves the field alone, while a present one is copied even if it is zero or
// an empty string.
template <typename T>
void Set(T& field, const std::optional<T>& v) {
  if (v) field = *v;
}

}  // namespace

std::optional<TerminalColor> parseHexColor(std::string_view s) {
  // Blanks are trimmed before the "#" is looked for, and the "#" is optional. Exactly six digits
  // must remain, so the short form "#abc" is refused.
  s = text::TrimSpace(s);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = talmo::base::encoding::HexDigitValue(s[2 * i]);
    const int lo = talmo::base::encoding::HexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two hex digits make one component: "4b" is 4 * 16 + 11 = 75, so "#42454b" gives 66, 69, 75.
    parts[i] = hi * 16 + lo;
  }
  return TerminalColor{colorModeRGB, 0, parts[0], parts[1], parts[2]};
}

base::Result<ThemeFile> parseThemeFile(std::string_view data) {
  auto doc = json::Parse(data);
  if (!doc) return base::Fail(std::move(doc).error());
  ThemeFile file;
  if (auto r = json::RequireObject(*doc, "tui.ThemeFile"); !r) return base::Fail(std::move(r).error());
  // A null document that passes the check above yields a file with no name and no overrides, not
  // an error.
  if (doc->is_null()) return file;
  if (auto r = json::DecodeField(*doc, "name", file.Name); !r) return base::Fail(std::move(r).error());
  if (auto r = json::DecodeField(*doc, "description", file.Description); !r) return base::Fail(std::move(r).error());
  if (const json::Value* colors = json::FindMember(*doc, "colors"); colors != nullptr && !colors->is_null()) {
    if (!colors->is_object()) return base::Fail(json::KindError(*colors, "map[string]json.RawMessage"));
    // "dark" and "light" are looked up exactly; the object as a whole is the base level.
    if (auto it = colors->find("dark"); it != colors->end()) {
      // The flag records that the key is there, even if its value is null or no object. An empty
      // "dark" entry thus still keeps a dark base from falling back to the light colours.
      file.Colors.HasDark = true;
      file.Colors.Dark = ReadOverrides(*it);
    }
    if (auto it = colors->find("light"); it != colors->end()) {
      file.Colors.HasLight = true;
      file.Colors.Light = ReadOverrides(*it);
    }
    file.Colors.Base = ReadOverrides(*colors);
  }
  // Overrides may also stand at the top level, beside "name" and "colors"; they form the lowest
  // layer.
  file.Overrides = ReadOverrides(*doc);
  return file;
}

// An empty string counts as given: it replaces the inherited entry, which hands that token class
// back to the base style.
SyntaxTheme applySyntaxOverrides(const SyntaxTheme& syntax, const SyntaxThemeOverrides& o) {
  SyntaxTheme out = syntax;
  Set(out.Keyword, o.Keyword);
  Set(out.KeywordConstant, o.KeywordConstant);
  Set(out.KeywordDeclaration, o.KeywordDeclaration);
  Set(out.KeywordNamespace, o.KeywordNamespace);
  Set(out.KeywordReserved, o.KeywordReserved);
  Set(out.KeywordType, o.KeywordType);
  Set(out.NameBuiltin, o.NameBuiltin);
  Set(out.NameFunction, o.NameFunction);
  Set(out.NameClass, o.NameClass);
  Set(out.NameDecorator, o.NameDecorator);
  Set(out.LiteralString, o.LiteralString);
  Set(out.LiteralStringEscape, o.LiteralStringEscape);
  Set(out.LiteralNumber, o.LiteralNumber);
  Set(out.Comment, o.Comment);
  Set(out.CommentPreproc, o.CommentPreproc);
  Set(out.Operator, o.Operator);
  Set(out.Punctuation, o.Punctuation);
  Set(out.Text, o.Text);
  return out;
}

// Works on a copy, so calls can be chained, and a field set by a later call replaces that of an
// earlier one.
Theme applyThemeOverrides(const Theme& theme, const ThemeOverrides& o) {
  Theme t = theme;
  Set(t.FG, o.FG);
  Set(t.Muted, o.Muted);
  Set(t.Accent, o.Accent);
  // Background is itself optional in Theme, so Set cannot deduce its type here. As null is skipped
  // when reading, an override can replace a background but not remove it.
  if (o.Background) t.Background = *o.Background;
  Set(t.User, o.User);
  Set(t.UserBubbleBG, o.UserBubbleBG);
  Set(t.UserBubbleFG, o.UserBubbleFG);
  Set(t.Assistant, o.Assistant);
  Set(t.Tool, o.Tool);
  Set(t.ToolOut, o.ToolOut);
  Set(t.Error, o.Error);
  Set(t.Warning, o.Warning);
  Set(t.Spinner, o.Spinner);
  // "thinking_max" wins over "thinkingMax" within one set of overrides only; a later layer with
  // just the alternative spelling still replaces the earlier value.
  if (o.ThinkingMax) {
    t.ThinkingMax = *o.ThinkingMax;
  } else if (o.ThinkingMaxAlt) {
    t.ThinkingMax = *o.ThinkingMaxAlt;
  }
  Set(t.SelectionBG, o.SelectionBG);
  Set(t.SelectionFG, o.SelectionFG);
  // Empty lists and intervals of zero or less are ignored, so the spinner keeps the frames,
  // messages and pace it already had.
  if (o.SpinnerFrames && !o.SpinnerFrames->empty()) t.SpinnerFrames = *o.SpinnerFrames;
  if (o.SpinnerMessages && !o.SpinnerMessages->empty()) t.SpinnerMessages = *o.SpinnerMessages;
  if (o.SpinnerIntervalMS && *o.SpinnerIntervalMS > 0) t.SpinnerIntervalMS = *o.SpinnerIntervalMS;
  Set(t.SyntaxBaseStyle, o.SyntaxBaseStyle);
  // Merged entry by entry: a file that names only "keyword" keeps the other syntax colours of the
  // layers below.
  if (o.Syntax) t.Syntax = applySyntaxOverrides(t.Syntax, *o.Syntax);
  return t;
}

// Success has three forms: an empty string for "use the base theme", "builtin:dark" or
// "builtin:light", and the path of an existing entry. Reserved words are matched in lower case,
// but paths use the trimmed name with its case kept.
base::Result<std::string> resolveThemePath(const fs::path& home, std::string_view name) {
  const std::string trimmed(text::TrimSpace(name));
  const std::string lower = text::ToLower(trimmed);
  if (lower.empty() || lower == "auto" || lower == "system" || lower == "default") return std::string();
  if (lower == "dark") return std::string("builtin:dark");
  if (lower == "light") return std::string("builtin:light");
  // A name that already carries the prefix gives the empty result, so the markers come only from
  // the two lines above.
  if (text::HasPrefix(trimmed, "builtin:")) return std::string();

  const fs::path themes = home / "themes";
  std::vector<fs::path> candidates;
  if (HasExtension(trimmed)) {
    // The name as given is tried first, relative to the working directory, and then under the
    // themes directory. An absolute path is not joined, as joining would only produce the same
    // path again.
    candidates.emplace_back(trimmed);
    if (!fs::path(trimmed).is_absolute()) candidates.push_back(themes / trimmed);
  } else {
    candidates.emplace_back(trimmed);
    // "nord" is tried as it stands and then as themes/nord.json. Joining an absolute name drops
    // the themes part, so "/x/nord" is also tried as "/x/nord.json".
    candidates.push_back(themes / (trimmed + ".json"));
  }
  for (const auto& c : candidates) {
    if (EntryExists(c)) return c.string();
  }
  return base::Fail(base::Error("theme " + text::Quote(trimmed) + " not found", base::ErrorKind::kNotFound));
}

LoadedTheme LoadThemeFromHome(const fs::path& home, std::string_view name, const Theme& base) {
  // Each failure still returns a usable theme: the base unchanged, with an empty name and the
  // error beside it.
  auto failed = [&](base::Error err) { return LoadedTheme{base, "", std::move(err)}; };
  auto path = resolveThemePath(home, name);
  if (!path) return failed(std::move(path).error());
  if (path->empty()) return LoadedTheme{base, "", std::nullopt};
  // A built-in asked for by name replaces the base altogether, whatever the background detection
  // found.
  if (*path == "builtin:dark") return LoadedTheme{DarkTheme(), "dark", std::nullopt};
  if (*path == "builtin:light") return LoadedTheme{LightTheme(), "light", std::nullopt};

  auto data = talmo::base::fs::ReadFile(*path, talmo::base::fs::kConfigFileLimit);
  if (!data) return failed(std::move(data).error());
  auto file = parseThemeFile(*data);
  if (!file) return failed(base::Wrap("parse theme " + *path, std::move(file).error()));

  LoadedTheme out{base, file->Name.empty() ? Stem(*path) : file->Name, std::nullopt};
  // Layers go from general to specific: the top level, then "colors", then one mode. If they set
  // fg to 250, 251 and 252 in that order, the result is 252.
  out.theme = applyThemeOverrides(out.theme, file->Overrides);
  out.theme = applyThemeOverrides(out.theme, file->Colors.Base);
  const ThemeFileColorModes& c = file->Colors;
  // Decided from the base and not from the theme built so far, since the layers just applied may
  // have changed the very fields that mark a theme as light.
  const bool light_base = isLightTheme(base);
  const ThemeOverrides* mode = nullptr;
  if (light_base) {
    // A file with colours for one mode only has them applied on either kind of base.
    mode = c.HasLight ? &c.Light : c.HasDark ? &c.Dark : nullptr;
  } else {
    mode = c.HasDark ? &c.Dark : c.HasLight ? &c.Light : nullptr;
  }
  if (mode != nullptr) out.theme = applyThemeOverrides(out.theme, *mode);
  return out;
}

LoadedTheme DetectThemeWithCustom(const fs::path& home, std::string_view name, Duration timeout) {
  // Detection runs before the name is looked at, so even a built-in name can wait up to `timeout`
  // for the terminal's answer.
  return LoadThemeFromHome(home, name, DetectThemeFromBackground(timeout));
}

LoadedTheme DetectThemeWithCustomTerminal(const fs::path& home, std::string_view name, Terminal* terminal,
                                          Duration timeout) {
  return LoadThemeFromHome(home, name, DetectThemeFromTerminal(terminal, timeout));
}

base::Result<std::vector<std::string>> themeFilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory simply means no custom themes; other failures to open it are reported.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return base::Fail(base::Error("open " + dir.string() + ": " + ec.message()));
  }
  // A failed increment sets `ec` and turns the iterator into the end one, so the loop stops and
  // the check after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // The link itself is examined, not its target, so a link to a directory is not filtered out
    // here.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (text::ToLower(Extension(name)) != ".json") continue;
    names.push_back(name);
  }
  if (ec) return base::Fail(base::Error("read " + dir.string() + ": " + ec.message()));
  // Directory order is unspecified, so sorting keeps the result the same from run to run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back((dir / n).string());
  return out;
}

std::vector<ThemeOption> AvailableThemes(const fs::path& home) {
  std::vector<ThemeOption> out = {
      {"auto", "auto", "detect terminal background and use pellix defaults", "", true},
      {"dark", "dark", "built-in dark theme", "", true},
      {"light", "light", "built-in light theme", "", true},
  };
  auto paths = themeFilesIn(home / "themes");
  // An unreadable themes directory still leaves the three built-in choices, and a file that cannot
  // be read or parsed is left out of the list without a message.
  if (!paths) return out;
  std::sort(paths->begin(), paths->end());
  for (const auto& path : *paths) {
    auto file = ReadThemeFile(path);
    if (!file) continue;
    const std::string stem = Stem(path);
    if (stem.empty()) continue;
    // The first entry with a value keeps it. A dark.json is therefore not listed, which fits
    // resolveThemePath, where "dark" means the built-in theme.
    if (std::any_of(out.begin(), out.end(), [&](const ThemeOption& o) { return o.Value == stem; })) continue;
    out.push_back({stem, stem, file->Description.empty() ? path : file->Description, path, false});
  }
  return out;
}

std::optional<ThemeOption> ThemeOptionFromFile(const std::string& path, std::string_view value,
                                               std::string_view source) {
  auto file = ReadThemeFile(path);
  if (!file) return std::nullopt;
  ThemeOption o;
  // Value falls back to the file's stem, and the label to the value, so a file without a name
  // still gets a readable entry.
  o.Value = value.empty() ? Stem(path) : std::string(value);
  o.Label = file->Name.empty() ? o.Value : file->Name;
  o.Description = file->Description;
  if (!source.empty()) {
    // With source "project" and description "calm" the text is "from project — calm"; without a
    // description it is "from project". The path is shown only when both are empty.
    o.Description = o.Description.empty() ? "from " + std::string(source)
                                          : "from " + std::string(source) + " — " + o.Description;
  }
  if (o.Description.empty()) o.Description = path;
  o.Path = path;
  return o;
}

// True for "dark", "light" and names that lead to an existing entry. An empty name, "auto",
// "system" and "default" give false because they resolve to the empty string. The file is not
// opened, so true does not mean that it parses.
bool ThemeExists(const fs::path& home, std::string_view name) {
  auto r = resolveThemePath(home, name);
  return r && !r->empty();
}

}  // namespace pellix::tui
