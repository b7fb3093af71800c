/*
 * Converts policies between Markdown text and Policy values. Reading goes through
 * splitFrontmatter, which separates the key lines from the contract, and parsePolicyMarkdown,
 * which picks out the keys it knows and skips other lines. Writing goes through
 * formatPolicyMarkdown, which passes name and summary through frontMatterValue so that the
 * reader's trimming finds nothing more to remove. slugify stands apart and works on a name alone.
 */
#include "agentpolicy/policy_file.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"

namespace talmo::agentpolicy {

namespace {

constexpr std::string_view kLeadingBlanks = " \t\r\n";

std::string_view TrimLeftBlanks(std::string_view s) {
  size_t i = s.find_first_not_of(kLeadingBlanks);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Strips any run of either quote character from both ends, without asking that they match: "'x"
// becomes x.
std::string_view TrimQuotes(std::string_view s) {
  size_t b = s.find_first_not_of("\"'");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of("\"'");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::pair<std::string, std::string> splitFrontmatter(std::string_view content) {
  std::string_view s = TrimLeftBlanks(content);
  if (!base::text::HasPrefix(s, "---")) return {"", std::string(content)};
  s.remove_prefix(3);
  // The rest of the opening line is dropped, so text after the dashes does not become a key line.
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s.remove_prefix(nl + 1);
  size_t end = s.find("\n---");
  if (end == std::string_view::npos) return {"", std::string(content)};
  // The 4 skips the line break and the three closing dashes.
  return {std::string(s.substr(0, end)), std::string(TrimLeftBlanks(s.substr(end + 4)))};
}

Policy parsePolicyMarkdown(std::string_view content, std::string_view file_name) {
  auto [front, body] = splitFrontmatter(content);
  Policy p;
  p.Contract = std::string(base::text::TrimSpace(body));
  for (const std::string& raw : base::text::Split(front, "\n")) {
    std::string_view line = base::text::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // The first colon splits the line, so "summary: a: b" keeps "a: b" as its value. A repeated
    // key overwrites the earlier one.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = base::text::TrimSpace(line.substr(0, colon));
    std::string_view value = TrimQuotes(base::text::TrimSpace(line.substr(colon + 1)));
    if (key == "name") {
      p.Name = std::string(value);
    } else if (key == "summary") {
      p.Summary = std::string(value);
    }
  }
  if (p.Name.empty()) {
    std::string base_name = std::filesystem::path(std::string(file_name)).filename().string();
    if (base::text::HasSuffix(base_name, ".md")) base_name.resize(base_name.size() - 3);
    p.Name = std::move(base_name);
  }
  return p;
}

std::string formatPolicyMarkdown(const Policy& p) {
  std::string out = "---\nname: " + frontMatterValue(p.Name) + "\n";
  if (std::string summary = frontMatterValue(p.Summary); !summary.empty()) out += "summary: " + summary + "\n";
  out += "---\n\n" + p.Contract + "\n";
  return out;
}

std::string frontMatterValue(std::string_view value) {
  std::string s(value);
  std::replace(s.begin(), s.end(), '\n', ' ');
  // Trimming quotes can expose blanks and trimming blanks can expose quotes: repeat until stable.
  std::string_view v = s;
  for (;;) {
    // Trimming can only shorten the view, so an equal size means nothing changed. For " 'x' "
    // inside double quotes, the first pass removes the double quotes, the second the blanks and
    // single quotes, and the third stops the loop.
    std::string_view next = TrimQuotes(base::text::TrimSpace(v));
    if (next.size() == v.size()) break;
    v = next;
  }
  return std::string(v);
}

std::string slugify(std::string_view name) {
  std::string lower = base::text::ToLower(base::text::TrimSpace(name));
  std::string slug;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
      dash = false;
    } else if (!dash) {
      slug.push_back('-');
      dash = true;
    }
  }
  // A leading or trailing run left one dash: "Reuse Code!" has become "reuse-code-" and is cut to
  // "reuse-code".
  size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return "policy";
  size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

}  // namespace talmo::agentpolicy
