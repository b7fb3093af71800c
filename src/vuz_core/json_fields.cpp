/*
 * Picks single values out of JSON text as raw slices, without building a tree for the whole
 * document. The two readers first have the entire text validated, which lets the scan find value
 * ends from quotes, brackets and separators alone. The slices point into the caller's text, so
 * they must not outlive it, and NullSpans turns such slices back into offsets by pointer
 * arithmetic.
 */
#include "vuz_core/json_fields.h"

#include <string>

#include "base/json.h"
#include "base/text.h"

namespace talmo::vuz_core::fields {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips one JSON value of already validated text starting at `i` (no leading blanks); returns the
// index after it. Brackets are counted iteratively so deep nesting costs no stack.
size_t SkipValue(std::string_view s, size_t i) {
  // One counter serves both bracket kinds, because validated text already pairs them correctly.
  size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    // Strings are passed over whole, so a bracket inside one is not counted: `[1,"]"],2` scanned
    // from 0 returns 7.
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
      ++i;
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (depth == 0) return i;  // end of the enclosing container: a scalar ended here
      --depth;
      ++i;
      if (depth == 0) return i;
      continue;
    }
    if (depth == 0 && (c == ',' || c == ':' || IsSpace(c))) return i;
    ++i;
  }
  return i;
}

}  // namespace

// An exact match wins wherever it stands, and its last duplicate counts. Otherwise the first
// case-insensitive spelling is used: for `key`, `{"Key":1,"KEY":2,"Key":3}` gives `3`. A null
// member yields the text `null`, not nullopt.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  if (!base::json::Valid(text)) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> exact, folded;
  std::optional<std::string> folded_name;
  for (;;) {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == '}') break;
    size_t kstart = i;
    size_t kend = SkipValue(text, i);
    std::string_view quoted = text.substr(kstart, kend - kstart);
    std::string name;
    // Only a name with escapes needs decoding before it can be compared.
    if (quoted.find('\\') == std::string_view::npos) {
      name = std::string(quoted.substr(1, quoted.size() - 2));
    } else if (auto parsed = base::json::Parse(quoted); parsed && parsed->is_string()) {
      name = parsed->get<std::string>();
    }
    i = kend;
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ':')) ++i;
    size_t vstart = i;
    size_t vend = SkipValue(text, i);
    std::string_view value = text.substr(vstart, vend - vstart);
    if (name == key) {
      exact = value;
    } else if (!folded_name && base::text::EqualFoldASCII(name, key)) {
      folded_name = std::move(name);
      folded = value;
    } else if (folded_name && name == *folded_name) {
      folded = value;  // a repeat of that member: the parser keeps its last value
    }
    i = vend;
  }
  return exact ? exact : folded;
}

// An empty array gives an empty vector; nullopt means invalid JSON or another kind of value.
std::optional<std::vector<std::string_view>> RawElements(std::string_view text) {
  if (!base::json::Valid(text)) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> out;
  for (;;) {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == ']') break;
    size_t end = SkipValue(text, i);
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Spans must be slices of `text` itself, ascending and not overlapping, or `start - at` wraps
// around. With the span `12`, `{"a":12,"b":3}` becomes `{"a":null,"b":3}`.
std::string NullSpans(std::string_view text, const std::vector<std::string_view>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (std::string_view span : spans) {
    const size_t start = static_cast<size_t>(span.data() - text.data());
    out.append(text.substr(at, start - at)).append("null");
    at = start + span.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace talmo::vuz_core::fields
