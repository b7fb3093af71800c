// A reader and matcher for ".gitignore" files, enough to leave ignored files out of listings and
// copies: comments, "!" negation, a trailing "/" for directories, a leading "/" for anchoring and
// shell wildcards matched per path segment ("**" is no special form). Paths handed in are
// relative and "/"-separated. A Stack applies one file per directory of a recursive walk.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::ignore {

// One pattern line with its markers taken off.
struct Rule {
  std::string pattern;
  bool negate = false;    // the line began with "!"
  bool dir_only = false;  // the line ended with "/"
  bool anchored = false;  // the line began with "/" (after any "!")

  // Whether the pattern matches `path`, whatever kind of entry it names.
  bool MatchPath(std::string_view path) const;
};

// What the rules said about one path: whether any rule matched, and whether the last that did
// was a negation.
struct MatchResult {
  bool matched = false;
  bool negated = false;
};

// The rules of one file, in file order; fixed once parsed. No rules match nothing.
class Gitignore {
 public:
  Gitignore() = default;
  explicit Gitignore(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  // Ignored when some rule matched and the last matching rule is not a negation.
  bool Match(std::string_view path, bool is_dir) const;
  MatchResult Result(std::string_view path, bool is_dir) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

Gitignore Parse(std::string_view text);
// The ".gitignore" of `dir`; no rules when it is missing or cannot be read.
Gitignore Load(const std::string& dir);

// The ignore files of a directory walk, outermost (the root's) first. The innermost file with a
// matching rule decides, so a subdirectory's "!" can take back what its parent ignored.
class Stack {
 public:
  explicit Stack(std::string root);

  // Enters `dir`, whose path relative to the root is `rel_dir` (backslashes become "/").
  void Push(const std::string& dir, std::string_view rel_dir);
  // Leaves the innermost directory; the root's frame always stays.
  void Pop();
  bool Match(std::string_view path, bool is_dir) const;

  const std::string& root() const { return root_; }
  size_t depth() const { return frames_.size(); }

 private:
  struct Frame {
    std::string rel_dir;  // empty for the root
    std::shared_ptr<const Gitignore> ig;
  };
  std::string root_;
  std::vector<Frame> frames_;
};

std::unique_ptr<Stack> NewStack(std::string root);

}  // namespace pellix::ignore
