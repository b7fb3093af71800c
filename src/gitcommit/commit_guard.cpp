/*
 * Stores a random nonce with expiry, project and session in the guard file and returns it with the
 * cleanup that deletes that file.
 */
#include "gitcommit/commit_guard.h"

#include <chrono>
#include <system_error>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"

namespace talmo::gitcommit {

namespace stdfs = std::filesystem;

stdfs::path CommitGuardPath(const stdfs::path& root) { return root / ".talmo" / "git-hooks" / "commit-guard"; }

base::Result<CommitAuthorization> AuthorizeCommit(const stdfs::path& root, std::string_view project,
                                                  std::string_view session, base::Clock& clock) {
  auto random = base::crypto::RandomBytes(24);
  if (!random) return base::Fail(std::move(random).error());
  CommitAuthorization auth;
  auth.Nonce = base::encoding::HexEncode(*random);

  const stdfs::path path = CommitGuardPath(root);
  TALMO_TRY(base::fs::MkdirAllUnder(root, path.parent_path(), 0700));
  // Rounded down: at 1000.9 s the expiry is 1060, still accepted during second 1060.
  const auto expiry =
      std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch() + std::chrono::seconds(60)).count();
  // Field order matches the hook's read, which splits on "|".
  std::string line = auth.Nonce + "|" + std::to_string(expiry) + "|";
  line.append(project).append("|").append(session).append("\n");
  // Renamed into place, so a hook running meanwhile reads the old guard or the new one whole.
  TALMO_TRY(base::fs::WriteFileAtomicUnder(root, path, line, 0600));
  // The path is copied since the cleanup outlives this call; the hook may have deleted the file
  // already.
  auth.RemoveGuard = Cleanup([path] {
    std::error_code ec;
    stdfs::remove(path, ec);
  });
  return auth;
}

}  // namespace talmo::gitcommit
