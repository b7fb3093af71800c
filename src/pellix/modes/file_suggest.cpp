/*
 * Suggests files for the word after the last "@" of the input. extractAtQuery cuts out the query,
 * scan lists one directory or the whole tree into a cache, and matches filters and ranks that list
 * with fuzzyScore. Refresh and Render store the result in lastMatches_, which Up, Down and Right
 * work on, so one of the two has to run after the input or the directory changes. Right and Left
 * move browseRel_, the directory shown relative to cwd_, and drop the cache.
 */
#include "pellix/modes/file_suggest.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "base/text.h"
#include "pellix/ignore/gitignore.h"

namespace pellix::modes {

namespace stdfs = std::filesystem;

namespace {

// Fuzzy scoring weights: every matched character earns kMatch; a character that starts a path
// element or a word earns a bonus (the query's first character twice); a character right after
// another matched one earns at least kConsecutive; each skipped character costs, the first of a
// gap more than the rest.
constexpr int kMatch = 16;
constexpr int kBonusPathStart = 10;
constexpr int kBonusWordStart = 8;
constexpr int kBonusCamel = 7;
constexpr int kConsecutive = 5;
constexpr int kGapStart = -3;
constexpr int kGapExtend = -1;

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The rules are tried in order and the first that fits decides. In "fooBar" the B earns
// kBonusCamel, and so does the 2 in "file2", as a digit after a non-digit. Index 0 is handled
// first because it has no previous character.
int positionBonus(std::string_view s, size_t i) {
  if (i == 0) return kBonusPathStart;
  const char prev = s[i - 1];
  const char cur = s[i];
  if (prev == '/' || prev == '\\') return kBonusPathStart;
  if (prev == '_' || prev == '-' || prev == '.' || prev == ' ') return kBonusWordStart;
  if (prev >= 'a' && prev <= 'z' && cur >= 'A' && cur <= 'Z') return kBonusCamel;
  if (!(prev >= '0' && prev <= '9') && cur >= '0' && cur <= '9') return kBonusCamel;
  return 0;
}

bool isDirEntry(const stdfs::directory_entry& e) {
  // The entry's own type: a link to a directory is offered as a file and never walked into,
  // so a link cycle cannot trap the recursive walk.
  std::error_code ec;
  // On an error the type is not a directory, so the entry is offered as a file.
  return e.symlink_status(ec).type() == stdfs::file_type::directory;
}

std::optional<stdfs::file_time_type> modTime(const std::string& dir) {
  std::error_code ec;
  const auto t = stdfs::last_write_time(dir, ec);
  // Without a time cacheValid fails, so such a directory is read again on the next scan.
  if (ec) return std::nullopt;
  return t;
}

// The entries of one directory, by name; none when it cannot be read.
std::optional<std::vector<stdfs::directory_entry>> readDir(const std::string& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<stdfs::directory_entry> out;
  // An error partway ends the loop but keeps the entries gathered so far; nullopt is returned when
  // the directory cannot be opened.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  // Directory iteration has no defined order. Sorting makes the lists repeatable, and also which
  // entries fit under the recursive limit.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return out;
}

std::string joinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

// Returns nullopt when q is not a subsequence of s, ignoring ASCII case. Example: "mc" in
// "src/main.cpp" gives the window 4 to 9. The m after the slash earns 16 + 20, the four skipped
// characters cost 3 + 1 + 1 + 1, the c after the dot earns 16 + 8, and the start costs 4, which
// makes 50.
std::optional<int> fuzzyScore(std::string_view s, std::string_view q) {
  if (q.empty()) return 0;
  // Forward: the first place where the whole query fits; backward from its end: the latest
  // start of a match ending there, which gives the tightest window.
  size_t qi = 0;
  size_t end = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // qi moves on only when the characters match, and the break at the full length keeps q[qi] in
    // range.
    if (lowerASCII(s[i]) == lowerASCII(q[qi]) && ++qi == q.size()) {
      end = i;
      break;
    }
  }
  if (qi < q.size()) return std::nullopt;
  size_t start = end;
  // For "ab" in "aab" the forward pass ends at 2 and this one moves the start from 0 to 1. The
  // test before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = end + 1, k = q.size(); i-- > 0;) {
    if (lowerASCII(s[i]) == lowerASCII(q[k - 1]) && --k == 0) {
      start = i;
      break;
    }
  }
  int score = 0;
  int runBonus = 0;
  bool inGap = false;
  bool prevMatched = false;
  qi = 0;
  for (size_t i = start; i <= end && qi < q.size(); ++i) {
    if (lowerASCII(s[i]) == lowerASCII(q[qi])) {
      int bonus = positionBonus(s, i);
      if (prevMatched) {
        // A run hands the bonus of its first character on to the rest: for "ma" in "src/main" the
        // a earns 10 instead of 5.
        bonus = std::max({bonus, runBonus, kConsecutive});
      } else {
        runBonus = bonus;
      }
      // Doubled after runBonus is stored, so the rest of the run inherits the plain bonus.
      if (qi == 0) bonus *= 2;
      score += kMatch + bonus;
      prevMatched = true;
      inGap = false;
      ++qi;
    } else {
      score += inGap ? kGapExtend : kGapStart;
      inGap = true;
      prevMatched = false;
    }
  }
  // A match that starts later in the text ranks a little lower.
  score -= static_cast<int>(std::min<size_t>(start, 15));
  return score;
}

// Returns indices into candidates, best score first, and leaves out those that do not match. Equal
// scores put the shorter candidate first, and the stable sort keeps the given order for equal
// lengths.
std::vector<size_t> fuzzyRank(const std::vector<std::string_view>& candidates, std::string_view query) {
  std::vector<std::pair<int, size_t>> scored;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (auto sc = fuzzyScore(candidates[i], query)) scored.emplace_back(*sc, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return candidates[a.second].size() < candidates[b.second].size();
  });
  std::vector<size_t> out;
  out.reserve(scored.size());
  for (const auto& p : scored) out.push_back(p.second);
  return out;
}

// An empty string and nullopt differ: a bare "@" asks for the full list, while nullopt means there
// is no query. "see @src/ma " gives "src/ma"; "user@host" gives nullopt because the "@" does not
// follow a blank, and so does "@a b" because the word has ended.
std::optional<std::string> extractAtQuery(std::string_view input) {
  while (!input.empty() && input.back() == ' ') input.remove_suffix(1);
  const size_t at = input.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (at > 0 && input[at - 1] != ' ') return std::nullopt;
  const std::string_view q = input.substr(at + 1);
  if (q.find_first_of(" \t\n") != std::string_view::npos) return std::nullopt;
  return std::string(q);
}

// This ends the life of the list that scan hands out by reference, so no such reference may be
// held across a call.
void fileSuggester::dropCache() {
  cachedDir_.clear();
  cachedAll_.reset();
  cachedMTime_.reset();
}

bool fileSuggester::cacheValid(const std::string& dir, const std::optional<stdfs::file_time_type>& mtime) const {
  return cachedDir_ == dir && cachedAll_.has_value() && mtime.has_value() && cachedMTime_ == mtime;
}

void fileSuggester::SetCWD(const std::string& dir) {
  if (dir == cwd_) return;
  cwd_ = dir;
  // The browsed path is relative to the old directory and means nothing under the new one.
  browseRel_.clear();
  dropCache();
}

void fileSuggester::SetRecursive(bool on) {
  if (on == recursive_) return;
  recursive_ = on;
  browseRel_.clear();
  // Both modes can store their list under cwd_, so without this the list of the other mode would
  // pass as valid.
  dropCache();
  cursor_ = 0;
}

void fileSuggester::SetRespectGitignore(bool on) {
  if (on == respectGitignore_) return;
  respectGitignore_ = on;
  // The ignore setting is not part of what cacheValid compares, so the list has to be dropped
  // here.
  dropCache();
  cursor_ = 0;
}

void fileSuggester::Reset() {
  cursor_ = 0;
  lastMatches_.clear();
  browseRel_.clear();
  dropCache();
}

// The result refers to the cache or to the static empty list, and is good until the cache is next
// dropped or refilled.
const std::vector<fileEntry>& fileSuggester::scan() {
  static const std::vector<fileEntry> kNone;
  if (recursive_) return scanRecursive();
  const std::string dir = browseRel_.empty() ? cwd_ : (stdfs::path(cwd_) / browseRel_).string();
  // Taken before the directory is read, so a change made in between can still show as a difference
  // on the next scan.
  const auto mtime = modTime(dir);
  if (cacheValid(dir, mtime)) return *cachedAll_;
  auto entries = readDir(dir);
  if (!entries) return kNone;
  std::optional<ignore::Gitignore> ig;
  if (respectGitignore_) ig = ignore::Load(cwd_);
  std::vector<fileEntry> out;
  for (const auto& e : *entries) {
    fileEntry fe;
    fe.name = e.path().filename().string();
    // The path is kept relative to cwd_, not to the browsed directory, because the ignore rules
    // are loaded from cwd_ and Right takes it over as the new browseRel_.
    fe.rel = joinRel(browseRel_, fe.name);
    fe.isDir = isDirEntry(e);
    if (ig && ((fe.isDir && fe.name == ".git") || ig->Match(fe.rel, fe.isDir))) continue;
    out.push_back(std::move(fe));
  }
  // Directories come first, then names without regard to case. Names that differ only in case keep
  // the order readDir gave them.
  std::stable_sort(out.begin(), out.end(), [](const fileEntry& a, const fileEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return talmo::base::text::ToLower(a.name) < talmo::base::text::ToLower(b.name);
  });
  cachedDir_ = dir;
  cachedAll_ = std::move(out);
  cachedMTime_ = mtime;
  return *cachedAll_;
}

const std::vector<fileEntry>& fileSuggester::scanRecursive() {
  const auto mtime = modTime(cwd_);
  if (cacheValid(cwd_, mtime)) return *cachedAll_;
  std::unique_ptr<ignore::Stack> stack;
  if (respectGitignore_) stack = ignore::NewStack(cwd_);
  std::vector<fileEntry> out;
  // Depth first, each directory's entries in name order, the root itself not listed.
  const std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& abs,
                                                                              const std::string& relDir) {
    auto entries = readDir(abs);
    if (!entries) return;
    for (const auto& e : *entries) {
      // Once the limit is reached, the callers' loops meet the same test at their next entry, so
      // the whole walk unwinds.
      if (out.size() >= kMaxRecursiveEntries) return;
      const std::string name = e.path().filename().string();
      const std::string rel = joinRel(relDir, name);
      const bool isDir = isDirEntry(e);
      if (stack && stack->Match(rel, isDir)) continue;
      if (isDir && name == ".git") continue;
      // Depth is the number of slashes in the path. With a limit of 2, the directory "a/b" is
      // listed and walked, the directory "a/b/c" is left out, and a file "a/b/c" is still listed.
      if (isDir && std::count(rel.begin(), rel.end(), '/') >= kMaxRecursiveDepth) continue;
      // The name is the whole relative path here, so Render shows where each file lies.
      out.push_back(fileEntry{rel, rel, isDir});
      if (!isDir) continue;
      const std::string child = e.path().string();
      // Pushed after the directory itself has been matched, and popped once its walk returns, even
      // one cut short, so the levels stay paired.
      if (stack) stack->Push(child, rel);
      walk(child, rel);
      if (stack) stack->Pop();
    }
  };
  walk(cwd_, "");
  cachedDir_ = cwd_;
  cachedAll_ = std::move(out);
  cachedMTime_ = mtime;
  return *cachedAll_;
}

std::vector<fileEntry> fileSuggester::matches(std::string_view input) {
  const auto q = extractAtQuery(input);
  if (!q) return {};
  const std::vector<fileEntry>& all = scan();
  // An empty query keeps the order of the scan; ranking would give every entry 0 and sort by
  // length.
  if (all.empty() || q->empty()) return all;
  std::vector<std::string_view> cands;
  cands.reserve(all.size());
  for (const auto& e : all) cands.emplace_back(recursive_ ? e.rel : e.name);
  std::vector<fileEntry> out;
  for (size_t i : fuzzyRank(cands, *q)) out.push_back(all[i]);
  return out;
}

void fileSuggester::Refresh(std::string_view input) {
  lastMatches_ = matches(input);
  // An empty list leaves the cursor alone, as clamp needs an upper bound not below the lower one.
  if (!lastMatches_.empty()) cursor_ = std::clamp(cursor_, 0, static_cast<int>(lastMatches_.size()) - 1);
}

bool fileSuggester::Active(std::string_view input) {
  // Asked several times for every key: no list is built.
  const auto q = extractAtQuery(input);
  if (!q) return false;
  const std::vector<fileEntry>& all = scan();
  return std::any_of(all.begin(), all.end(), [&](const fileEntry& e) {
    return q->empty() || fuzzyScore(recursive_ ? e.rel : e.name, *q).has_value();
  });
}

void fileSuggester::Up() {
  if (cursor_ > 0) --cursor_;
}

void fileSuggester::Down() {
  if (cursor_ + 1 < static_cast<int>(lastMatches_.size())) ++cursor_;
}

bool fileSuggester::Right() {
  if (recursive_ || cursor_ < 0 || cursor_ >= static_cast<int>(lastMatches_.size())) return false;
  const fileEntry& e = lastMatches_[static_cast<size_t>(cursor_)];
  if (!e.isDir) return false;
  // lastMatches_ still holds the old directory's entries until the next Refresh or Render.
  browseRel_ = e.rel;
  dropCache();
  cursor_ = 0;
  return true;
}

bool fileSuggester::Left() {
  if (recursive_ || browseRel_.empty()) return false;
  // From "src/core" this goes to "src", and from "src" to the empty path, which is cwd_ itself;
  // the check above stops there.
  std::string parent = stdfs::path(browseRel_).parent_path().string();
  if (parent == ".") parent.clear();
  browseRel_ = parent;
  dropCache();
  cursor_ = 0;
  return true;
}

std::optional<fileEntry> fileSuggester::SelectedEntry(std::string_view input) {
  // Computed from the input given now rather than from lastMatches_, so the entry returned fits
  // the current text.
  const auto m = matches(input);
  if (m.empty()) return std::nullopt;
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(m.size()) - 1);
  return m[static_cast<size_t>(cursor_)];
}

std::vector<std::string> fileSuggester::Render(std::string_view input, int width, const tui::Theme& theme) {
  auto m = matches(input);
  if (m.empty()) return {};
  lastMatches_ = std::move(m);
  const int n = static_cast<int>(lastMatches_.size());
  cursor_ = std::clamp(cursor_, 0, n - 1);
  int start = 0;
  // Past the first window the cursor sits on the last visible row: with a window of 8 and 20
  // matches, cursor 10 gives start 3 and rows 3 to 10.
  if (n > kWindow && cursor_ >= kWindow) start = std::min(cursor_ - (kWindow - 1), n - kWindow);
  const int stop = std::min(n, start + kWindow);

  std::vector<std::string> rows;
  if (!recursive_ && !browseRel_.empty()) rows.push_back(theme.FG256(theme.Accent, "  " + browseRel_ + "/"));
  for (int i = start; i < stop; ++i) {
    const fileEntry& e = lastMatches_[static_cast<size_t>(i)];
    const std::string row = "  " + e.name + (e.isDir ? "/" : "");
    rows.push_back(i == cursor_ ? theme.PadHighlight(row, width) : theme.FG256(theme.Muted, row));
  }
  std::string hint;
  if (recursive_) {
    hint = "  ↑/↓ navigate - enter select - esc cancel (recursive)";
  } else if (!browseRel_.empty()) {
    hint = "  ↑/↓ navigate - → open - ← back - enter select - esc cancel";
  } else {
    hint = "  ↑/↓ navigate - → open dir - enter select - esc cancel";
  }
  rows.emplace_back();
  rows.push_back(theme.FG256(theme.Muted, hint));
  rows.emplace_back();
  return rows;
}

}  // namespace pellix::modes
