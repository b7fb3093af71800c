// "pellix update": replaces the running executable with the newest release's binary once its
// SHA-256 matches the release's checksums.txt. The new binary is staged beside the old one and
// renamed over it, so a failure at any step leaves the installed executable as it was.
// Extension checkouts are pulled afterwards only when asked for (--with-extensions): a pull
// brings in code the next run executes.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/update/release.h"

namespace pellix::update {

// What the command works with; tests replace each part.
struct UpdateEnv {
  ReleaseEndpoints endpoints = DefaultReleaseEndpoints();
  std::string home;        // empty: the harness home
  std::string executable;  // empty: the running program
  std::ostream* out = nullptr;  // nullptr: standard output
  std::ostream* err = nullptr;  // nullptr: standard error
};

// The "update" family: nullopt unless the first word is "update".
std::optional<base::Result<void>> runUpdateCommand(const std::vector<std::string>& words, std::string_view version);
std::optional<base::Result<void>> runUpdateCommandWith(const std::vector<std::string>& words,
                                                       std::string_view version, const UpdateEnv& env);

base::Result<void> runUpdateCheck(std::string_view version, const UpdateEnv& env);
base::Result<void> runUpdate(std::string_view version, const UpdateEnv& env, bool with_extensions);

// The help screen, as written.
std::string UpdateHelpText();

struct AssetName {
  std::string name;  // "pellix_<version>_<os>_<arch>.<ext>"
  std::string kind;  // "tar.gz" or "zip"
};
base::Result<AssetName> releaseAssetName(std::string_view version);
// The harness executable's name inside a release archive.
std::string releaseExecutableName();

// GET with the token only; status 200 writes the body to `dest` (mode 0666 before the umask).
base::Result<void> downloadFile(const base::Context& ctx, const std::string& address, const std::string& dest);
// The digest listed for `asset` in a checksums.txt file.
base::Result<std::string> lookupChecksum(const std::string& path, std::string_view asset);
// The same over the list's text.
base::Result<std::string> lookupChecksumText(std::string_view list, std::string_view asset);
base::Result<std::string> sha256File(const std::string& path);
base::Result<void> extractArchive(const std::string& archive, std::string_view kind, const std::string& dest);
// Copies `fresh` beside `current` (same directory, the current mode bits), then renames the
// current executable to "<current>.old" and the staged copy over `current`; the backup is put
// back when the last rename fails. `fresh` itself is left where it is.
base::Result<void> replaceBinary(const std::string& current, const std::string& fresh);

// The quoted PowerShell literal of `s`: in single quotes, each single quote doubled.
std::string powershellLiteral(std::string_view s);

}  // namespace pellix::update
