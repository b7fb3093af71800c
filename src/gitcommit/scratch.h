// Scratch entries of the native proof commands (the commit message file, the proof ledger's work
// repository with its credential script): made private in a directory of the user's outside the
// repository, never in the agent's working tree or the shared temporary directory, and held under
// a lock for as long as their maker has them. A maker killed before it removed its entry leaves
// the lock free, so the next entry made sweeps what it left.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace talmo::gitcommit {

inline constexpr std::string_view kCommitMessagePrefix = "talmo-commit-message-";
inline constexpr std::string_view kLedgerDirPrefix = "talmo-proof-ledger-";

// One scratch file or directory. Removed (with everything in it) by Remove() or, failing that, by
// the destructor; the lock ends with it.
class ScratchEntry {
 public:
  ScratchEntry() = default;
  ~ScratchEntry() { Remove(); }
  ScratchEntry(const ScratchEntry&) = delete;
  ScratchEntry& operator=(const ScratchEntry&) = delete;
  ScratchEntry(ScratchEntry&& o) noexcept;
  ScratchEntry& operator=(ScratchEntry&& o) noexcept;

  const std::filesystem::path& path() const { return path_; }
  void Remove();

 private:
  friend base::Result<ScratchEntry> MakeScratch(const std::filesystem::path&, std::string_view, bool,
                                                std::string_view);
  std::filesystem::path path_;
  base::Fd lock_;
};

// The user's scratch directory for work on the repository at `root`: "talmo/scratch" under
// $XDG_RUNTIME_DIR (when it is set, absolute, and a directory of this user's), else under the
// user's cache directory; a place that lies inside the repository is passed over. Fails when
// neither is left.
base::Result<std::filesystem::path> ScratchDir(const std::filesystem::path& root);

// Sweeps first: every "talmo-" entry of the scratch directory whose lock no maker holds, the same
// in the repository's ".talmo/tmp" where the previous version made them, and this user's commit
// message files and ledger directories that earlier versions left in the system's temporary
// directory (older than an hour, when no run of theirs can still be using them). Then makes a
// fresh entry named `prefix` and a random suffix in the scratch directory: a regular file of mode 0600 holding `content`, or with `directory` an
// empty directory of mode 0700. The scratch directory is made (or made again) private, mode 0700,
// below its base without following a link, and must be this user's.
base::Result<ScratchEntry> MakeScratch(const std::filesystem::path& root, std::string_view prefix, bool directory,
                                       std::string_view content = {});

}  // namespace talmo::gitcommit
