// The commit guard: a one-use, 60-second authorisation for exactly one `git commit` of the
// supervised commit path. The guard file ".talmo/git-hooks/commit-guard" holds one line,
// "<nonce>|<expiry>|<project>|<session>\n"; the installed commit guard script accepts the commit
// whose TALMO_COMMIT_NONCE equals the nonce and deletes the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "gitcommit/cleanup.h"

namespace talmo::gitcommit {

inline constexpr std::string_view kCommitNonceEnv = "TALMO_COMMIT_NONCE";

// The guard file of the repository at `root`.
std::filesystem::path CommitGuardPath(const std::filesystem::path& root);

struct CommitAuthorization {
  std::string Nonce;   // 48 lower-case hexadecimal digits of 24 random bytes
  Cleanup RemoveGuard;  // removes the guard file (failures ignored)
};

// Writes a fresh guard (mode 0600, its directory 0700) valid until `clock`'s now plus 60 s in
// whole Unix seconds, replacing any earlier one, so only the newest nonce is accepted.
base::Result<CommitAuthorization> AuthorizeCommit(const std::filesystem::path& root, std::string_view project,
                                                  std::string_view session,
                                                  base::Clock& clock = base::RealClock());

}  // namespace talmo::gitcommit
