/*
 * Reads ignore rules and decides whether a path is ignored. Parse turns each line into a Rule by
 * moving its markers into flags, Rule::MatchPath compares one pattern with a path, and
 * Gitignore::Result goes through the rules in file order. Stack keeps one rule set per directory
 * entered and combines their verdicts from the root inward, so Push and Pop must follow the walk
 * exactly.
 */
#include "pellix/ignore/gitignore.h"

#include <fnmatch.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"

namespace pellix::ignore {

namespace text = talmo::base::text;

namespace {

// fnmatch(3) takes an unclosed "[" or a final lone "\" as literal text; such a pattern is
// malformed here and matches nothing, so a typo never ignores files it was not meant to.
bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 == p.size()) return false;
      // Steps over the escaped character, so "\[" does not open a class.
      ++i;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      // For example "[]a]" is well formed with "]" and "a" as members, while "[]" and "[!]" never
      // close and fail.
      if (j < p.size() && p[j] == ']') ++j;  // a "]" first in a class is a member
      while (j < p.size() && p[j] != ']') ++j;
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

// The platform's file-name wildcard match: "*" and "?" never cross a "/".
bool Wild(const std::string& pattern, std::string_view name) {
  if (!WellFormed(pattern)) return false;
  return ::fnmatch(pattern.c_str(), std::string(name).c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

bool Rule::MatchPath(std::string_view path) const {
  if (anchored || pattern.find('/') != std::string::npos) {
    if (Wild(pattern, path)) return true;
    // Takes in what lies below a named directory: "src/gen" covers "src/gen/a.c" but not
    // "src/generic", because a slash must follow the prefix.
    return path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/';
  }
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last segment is tried first, then all from the left: "node_modules" matches
  // "a/node_modules/b.js" at its second segment.
  if (Wild(pattern, last)) return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (Wild(pattern, seg)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

MatchResult Gitignore::Result(std::string_view path, bool is_dir) const {
  MatchResult out;
  for (const Rule& r : rules_) {
    // The flag is checked against the path asked about: "build/" matches the directory "build" but
    // not the file "build/a.o", so a walk has to stop at the directory.
    if (r.dir_only && !is_dir) continue;
    if (r.MatchPath(path)) {
      out.matched = true;
      // No early exit, since later rules override: "*.log" then "!keep.log" leaves "keep.log"
      // matched and negated.
      out.negated = r.negate;
    }
  }
  return out;
}

bool Gitignore::Match(std::string_view path, bool is_dir) const {
  MatchResult r = Result(path, is_dir);
  return r.matched && !r.negated;
}

Gitignore Parse(std::string_view content) {
  std::vector<Rule> rules;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // One past the size ends the loop, so a last line without a line feed is still read.
    start = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    // Markers come off in a fixed order: "!/build/" sets all three flags and leaves "build".
    if (line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    if (!line.empty() && line.front() == '/') {
      r.anchored = true;
      line.remove_prefix(1);
    }
    // A line of markers alone, such as "!" or "/", makes no rule.
    if (line.empty()) continue;
    r.pattern = std::string(line);
    rules.push_back(std::move(r));
  }
  return Gitignore(std::move(rules));
}

Gitignore Load(const std::string& dir) {
  // A ".gitignore" is a small hand-written file; the bound keeps a planted giant from being read.
  auto data = talmo::base::fs::ReadFile(dir + "/.gitignore", talmo::base::fs::kConfigFileLimit);
  if (!data) return Gitignore();
  return Parse(*data);
}

Stack::Stack(std::string root) : root_(std::move(root)) {
  frames_.push_back(Frame{"", std::make_shared<const Gitignore>(Load(root_))});
}

void Stack::Push(const std::string& dir, std::string_view rel_dir) {
  std::string rel(rel_dir);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  frames_.push_back(Frame{std::move(rel), std::make_shared<const Gitignore>(Load(dir))});
}

void Stack::Pop() {
  if (frames_.size() > 1) frames_.pop_back();
}

bool Stack::Match(std::string_view path, bool is_dir) const {
  bool ignored = false;
  for (size_t i = 0; i < frames_.size(); ++i) {
    std::string_view rest = path;
    if (i > 0) {
      const std::string& rel = frames_[i].rel_dir;
      // A frame judges only paths strictly below its directory, relative to it: frame "src" sees
      // "src/a.c" as "a.c" and skips both "src2/a.c" and "src" itself.
      if (!(path.size() > rel.size() && path.starts_with(rel) && path[rel.size()] == '/')) continue;
      rest = path.substr(rel.size() + 1);
    }
    MatchResult r = frames_[i].ig->Result(rest, is_dir);
    // A frame without a matching rule leaves the outer verdict standing.
    if (r.matched) ignored = !r.negated;
  }
  return ignored;
}

std::unique_ptr<Stack> NewStack(std::string root) { return std::make_unique<Stack>(std::move(root)); }

}  // namespace pellix::ignore
