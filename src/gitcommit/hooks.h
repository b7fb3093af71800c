// The Git hooks that guard a repository while a supervised VUZ session is active:
// "prepare-commit-msg" lets only a commit authorised through the commit guard through (and adds
// the trailers), "pre-push" hands every push to `talmo git pre-push-guard`. A hook the user
// already had is kept beside them as "<hook>.talmo-chain" and still runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::gitcommit {

inline constexpr std::string_view kCommitGuardMarker = "TALMO native commit guard v1";
inline constexpr std::string_view kPrePushGuardMarker = "TALMO native pre-push guard v1";
inline constexpr std::string_view kChainSuffix = ".talmo-chain";
// Replaced in a hook script by the chained hook's path (as single-quoted shell text).
inline constexpr std::string_view kChainPlaceholder = "__CHAIN__";

// Error code of the refusal to install where core.hooksPath sends Git's hooks outside the
// repository's own hooks directory.
inline constexpr std::string_view kHooksPathElsewhereCode = "hooks-path-elsewhere";

// Where the guards go: the repository's own hooks directory, "hooks" in the common Git directory
// (so linked work trees share it), or the directory core.hooksPath names inside the repository.
struct HookDir {
  std::filesystem::path anchor;  // the common Git directory or the work tree's top, links resolved,
                                 // holding `path`: nothing below it is reached through a link
  std::filesystem::path path;    // the hooks directory, absolute (the scripts name paths in it)
};

// The repository's hooks directory (read through the one Git runner). core.hooksPath is read with
// its scope; a value resolving (links followed, relative to the work tree's top) to a directory
// inside the repository (its Git directory or its work tree, such as ".githooks") is that
// directory, as Git runs hooks from it. Anything leading outside the repository (an absolute path
// elsewhere, "..", a link out) is refused with kHooksPathElsewhereCode, naming the setting, where
// it leads and the `git config` command that fixes it: the guards never go where the repository's
// configuration points out of it, which its agent may have written. Git's own failures (not a
// repository) are returned unchanged.
base::Result<HookDir> hookDir(const std::filesystem::path& root);

// Writes `script` as the hook `name` in hookDir(root) (mode 0755, replacing the file by a rename
// only once it is complete), reaching it from the Git directory without following a link. A hook
// there that carries neither guard marker is the user's own: it is moved to the chain path first
// ("preserve existing <name>: <cause>" when that fails); one that carries a marker (an earlier
// version's guard, or one edited) is replaced, and the user's hook kept in the chain path stays.
// Every placeholder in `script` becomes the chain path, single-quoted for the shell.
base::Result<void> installHook(const std::filesystem::path& root, std::string_view name, std::string_view script);

// Replaced in the pre-push script by the absolute path of the program it runs (single-quoted).
inline constexpr std::string_view kProgramPlaceholder = "__TALMO__";

// Installs "prepare-commit-msg", then "pre-push" running this program's own executable; the first
// failure stops it.
base::Result<void> InstallPrepareCommitMsgHook(const std::filesystem::path& root);
// The same with `program` (absolute) as the push guard the pre-push hook runs.
base::Result<void> InstallGitGuards(const std::filesystem::path& root, const std::filesystem::path& program);

// True when the hooks directory is found and its "prepare-commit-msg" is the commit guard: an
// executable file holding exactly the script this program installs there (a file holding only
// the marker line is not); false on any failure.
bool IsHookInstalled(const std::filesystem::path& root);

// Puts both guards back when either hook is not the guard this program installs there (the whole
// script, executable; the push guard running this program), for a repository whose active session
// relies on them; true when they had to be put back. Fails as hookDir and InstallPrepareCommitMsgHook.
base::Result<bool> EnsureGitGuards(const std::filesystem::path& root);

}  // namespace talmo::gitcommit
