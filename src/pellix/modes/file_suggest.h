// The @-file suggester of the prompt editors: while the input ends in an "@" query it offers the
// entries of the working directory (or of a sub-directory the user opened, or, in recursive mode,
// of the whole tree below it), fuzzy-matched against the query. Listings are cached per directory
// and its modification time, since the matches are computed several times for every key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::modes {

// One offered entry: `name` is what is shown and matched (the entry's own name when browsing, its
// relative path in recursive mode), `rel` its path relative to the working directory.
struct fileEntry {
  std::string name;
  std::string rel;
  bool isDir = false;
  bool operator==(const fileEntry&) const = default;
};

// Fuzzy match of `query` in `candidate`: the query's characters in order, letter case ignored.
// None when they are not all there; else a score, higher for runs of consecutive characters and
// for characters that start a word or a path element.
std::optional<int> fuzzyScore(std::string_view candidate, std::string_view query);
// The indexes of the matching candidates, best first; equal scores keep the shorter candidate,
// then the given order.
std::vector<size_t> fuzzyRank(const std::vector<std::string_view>& candidates, std::string_view query);

// The query after the input's last "@" (trailing blanks ignored); none when no query is active.
std::optional<std::string> extractAtQuery(std::string_view input);

class fileSuggester {
 public:
  // The walk of the recursive mode stops at this many entries and does not enter directories
  // this many separators below the working directory.
  static constexpr size_t kMaxRecursiveEntries = 50000;
  static constexpr int kMaxRecursiveDepth = 24;
  // Rows shown at once.
  static constexpr int kWindow = 12;

  void SetCWD(const std::string& dir);
  void SetRecursive(bool on);
  void SetRespectGitignore(bool on);
  bool Recursive() const { return recursive_; }
  bool RespectGitignore() const { return respectGitignore_; }
  const std::string& CWD() const { return cwd_; }
  const std::string& BrowseRel() const { return browseRel_; }
  int Cursor() const { return cursor_; }

  std::vector<fileEntry> matches(std::string_view input);
  bool Active(std::string_view input);
  void Reset();
  // The list the keys move in becomes the matches for `input`: a key typed before the next frame
  // is drawn acts on what that frame shows.
  void Refresh(std::string_view input);
  void Up();
  void Down();
  bool Right();
  bool Left();
  std::optional<fileEntry> SelectedEntry(std::string_view input);
  std::vector<std::string> Render(std::string_view input, int width, const tui::Theme& theme);

  // The complete listing before matching, from the cache while it is valid (the reference
  // holds until the next call).
  const std::vector<fileEntry>& scan();
  const std::vector<fileEntry>& scanRecursive();

 private:
  void dropCache();
  bool cacheValid(const std::string& dir, const std::optional<std::filesystem::file_time_type>& mtime) const;

  int cursor_ = 0;
  std::vector<fileEntry> lastMatches_;
  std::string cwd_;
  std::string browseRel_;
  bool recursive_ = false;
  bool respectGitignore_ = true;
  std::string cachedDir_;
  std::optional<std::vector<fileEntry>> cachedAll_;
  std::optional<std::filesystem::file_time_type> cachedMTime_;
};

}  // namespace pellix::modes
