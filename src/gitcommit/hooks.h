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

// The directory Git runs the repository's hooks from: core.hooksPath when set (relative to the
// repository root), else "hooks" in the common Git directory, so linked work trees share the
// main repository's hooks. Always absolute: the scripts carry paths under it and run from any
// work tree.
base::Result<std::filesystem::path> hookDir(const std::filesystem::path& root);

// Writes `script` as the hook `name` (mode 0755, replacing the file by a rename only once it is
// complete). A hook there that carries neither guard marker is the user's own: it is moved to
// the chain path first ("preserve existing <name>: <cause>" when that fails). Every placeholder
// in `script` becomes the chain path, single-quoted for the shell.
base::Result<void> installHook(const std::filesystem::path& root, std::string_view name, std::string_view script);

// Replaced in the pre-push script by the absolute path of the program it runs (single-quoted).
inline constexpr std::string_view kProgramPlaceholder = "__TALMO__";

// Installs "prepare-commit-msg", then "pre-push" running this program's own executable; the first
// failure stops it.
base::Result<void> InstallPrepareCommitMsgHook(const std::filesystem::path& root);
// The same with `program` (absolute) as the push guard the pre-push hook runs.
base::Result<void> InstallGitGuards(const std::filesystem::path& root, const std::filesystem::path& program);

// True when the hooks directory is found and its "prepare-commit-msg" carries the commit guard
// marker; false on any failure.
bool IsHookInstalled(const std::filesystem::path& root);

// Puts both guards back when either hook lacks its marker, for a repository whose active session
// relies on them; true when they had to be put back. Installing fails as InstallPrepareCommitMsgHook.
base::Result<bool> EnsureGitGuards(const std::filesystem::path& root);

}  // namespace talmo::gitcommit
