// The user's record of each project's active session.
#include "vuz_core/active_session_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "vuz_core/session_head_internal.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

namespace {

// The record of the active session of the project whose record key is `key`.
base::Result<stdfs::path> ActivePathOfKey(std::string_view key) {
  auto root = StateRoot();
  if (!root) return base::Fail(root.error());
  return *root / "active" / base::encoding::HexEncode(base::crypto::Sha256Sum(key));
}

base::Result<stdfs::path> ActivePath(const stdfs::path& projectDir) {
  auto key = ResolvedProject(projectDir);
  if (!key) return base::Fail(key.error());
  return ActivePathOfKey(*key);
}

}  // namespace

std::optional<stdfs::path> NearestRecordedProject(const stdfs::path& dir) {
  // Links resolved once for the whole path: each directory above is then its own record key.
  stdfs::path at(base::fs::RepositoryRecordKey(dir));
  for (;;) {
    auto record = ActivePathOfKey(at.string());
    if (!record) return std::nullopt;
    struct stat st {};
    if (::lstat(record->c_str(), &st) == 0) return at;
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

base::Result<std::optional<std::string>> RecordedActiveSession(const stdfs::path& projectDir) {
  auto path = ActivePath(projectDir);
  if (!path) return base::Fail(path.error());
  auto text = base::fs::ReadFile(*path, kHeadFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  std::string_view id = base::text::TrimSpace(*text);
  if (!IsSessionID(id)) return base::Fail(base::Error(path->string() + ": not a session id", base::ErrorKind::kInvalid));
  return std::optional<std::string>(std::string(id));
}

base::Result<void> RecordActiveSession(const stdfs::path& projectDir, std::string_view sessionID) {
  auto path = ActivePath(projectDir);
  if (!path) return base::Fail(path.error());
  TALMO_TRY(base::fs::EnsurePrivateDir(path->parent_path()));
  return base::fs::WriteFileAtomic(*path, std::string(sessionID) + "\n", 0600);
}

base::Result<void> ClearRecordedActiveSession(const stdfs::path& projectDir, std::string_view sessionID) {
  // A start killed while it wrote the record left its temporary file and no record to clear.
  if (auto path = ActivePath(projectDir)) base::fs::SweepInterruptedAtomicWrites(path->parent_path());
  auto recorded = RecordedActiveSession(projectDir);
  if (!recorded || !*recorded || **recorded != sessionID) return {};
  auto path = ActivePath(projectDir);
  if (!path) return base::Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + path->string(), errno));
  return {};
}
}  // namespace talmo::vuz_core
