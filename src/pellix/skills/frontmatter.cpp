/*
 * Turns the text of a skill file into a Skill. ParseSkill cuts the text in two, lets
 * ParseFrontmatter fill fields from the head and keeps the trimmed rest as the body. Nothing here
 * reports an error: a head that does not close becomes body text, and lines that fit no known form
 * are passed over.
 */
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "pellix/skills/skills.h"

namespace pellix::skills {

namespace text = talmo::base::text;

namespace {

std::string_view LeftTrimBlank(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// One pair of matching outer quotes off; no escapes are processed.
std::string Unquote(std::string_view v) {
  // The size test keeps a lone quote as it is, since its first and last character are the same
  // one, and guards front() and back() against an empty value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

std::vector<std::string> ParseInlineList(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  // Each bracket is optional, so "a, b" and "[a, b]" give the same two items.
  if (v.starts_with('[')) v.remove_prefix(1);
  if (v.ends_with(']')) v.remove_suffix(1);
  std::vector<std::string> out;
  if (v.empty()) return out;
  for (const std::string& item : text::Split(v, ",")) out.push_back(Unquote(text::TrimSpace(item)));
  return out;
}

// Items of a "- " block indented by two or four blanks; returns how many lines it consumed.
size_t ParseBlockList(std::span<const std::string_view> lines, std::vector<std::string>& out) {
  size_t n = 0;
  for (std::string_view line : lines) {
    if (line.starts_with("  - ") || line.starts_with("    - ")) {
      // Only blanks can precede the first '-', so it is the marker: "  - a-b" yields "a-b".
      std::string_view item = line.substr(line.find('-') + 1);
      out.push_back(Unquote(text::TrimSpace(item)));
    } else if (!text::TrimSpace(line).empty()) {
      // The line that ends the list is not counted, so the caller still reads it as a possible
      // key. Blank lines are counted and do not end it.
      break;
    }
    ++n;
  }
  return n;
}

// Reads entries such as "  bash: [ls, cat]" into out["bash"] = {"ls", "cat"} and returns the lines
// consumed. A repeated key replaces the earlier list.
size_t ParsePermissionsBlock(std::span<const std::string_view> lines,
                             std::map<std::string, std::vector<std::string>>& out) {
  size_t n = 0;
  for (std::string_view line : lines) {
    if (!line.starts_with("  ")) break;
    std::string_view t = text::TrimSpace(line);
    if (!t.empty()) {
      size_t colon = t.find(':');
      if (colon == std::string_view::npos) break;
      std::string_view value = text::TrimSpace(t.substr(colon + 1));
      // An entry without an inline value ends the block; ParseFrontmatter then skips the indented
      // lines that remain.
      if (value.empty()) break;
      out[std::string(text::TrimSpace(t.substr(0, colon)))] = ParseInlineList(value);
    }
    ++n;
  }
  return n;
}

}  // namespace

SplitText SplitFrontmatter(std::string_view whole) {
  std::string_view s = LeftTrimBlank(whole);
  if (!s.starts_with("---")) return {std::nullopt, std::string(whole)};
  size_t eol = s.find('\n');
  if (eol == std::string_view::npos) return {std::nullopt, std::string(whole)};
  s = s.substr(eol + 1);
  size_t close = s.find("\n---");
  if (close == std::string_view::npos) return {std::nullopt, std::string(whole)};
  // The 4 is the length of "\n---". From "---\nname: x\n---\nHi" come the head "name: x" and the
  // body "Hi".
  return {std::string(s.substr(0, close)), std::string(LeftTrimBlank(s.substr(close + 4)))};
}

void ParseFrontmatter(std::string_view fm, Skill& skill) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = fm.find('\n', start);
    lines.push_back(fm.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = text::TrimSpace(line);
    if (t.empty() || t.starts_with('#')) continue;
    if (line.starts_with(' ') || line.starts_with('\t')) continue;  // only top-level keys
    // The first colon splits the line, so "description: Use: now" keeps "Use: now" as its value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::TrimSpace(line.substr(0, colon));
    std::string_view value = text::TrimSpace(line.substr(colon + 1));
    // On the last line this span is empty, which both block parsers answer with 0.
    std::span<const std::string_view> rest(lines.data() + i + 1, lines.size() - i - 1);
    if (key == "name") {
      skill.name = Unquote(value);
    } else if (key == "description") {
      skill.description = Unquote(value);
    } else if (key == "allowed-tools" || key == "allowed_tools") {
      if (!value.empty()) {
        skill.allowed_tools = ParseInlineList(value);
      } else {
        skill.allowed_tools.clear();
        // Leaves i on the last consumed line, and the loop's ++i steps past it: a key at 1 with
        // two items moves i to 3, then 4.
        i += ParseBlockList(rest, skill.allowed_tools);
      }
    } else if (key == "permissions") {
      if (value.empty()) {
        skill.permissions.clear();
        i += ParsePermissionsBlock(rest, skill.permissions);
      }
    }
  }
}

Skill ParseSkill(std::string_view content) {
  Skill s;
  SplitText split = SplitFrontmatter(content);
  if (split.front_matter) ParseFrontmatter(*split.front_matter, s);
  s.body = std::string(text::TrimSpace(split.body));
  return s;
}

}  // namespace pellix::skills
