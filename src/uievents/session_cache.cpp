// The VUZ session cache operations of Store: rows under "session:v1:<hash>:<id>".
#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "kvstore/db.h"
#include "uievents/store.h"

namespace talmo::uievents {

using base::Error;
using base::Result;

// Writes one session under its trimmed id, replacing the row already there. The argument is a
// copy, so the defaults and the absolute cwd filled in here do not reach the caller.
Result<void> Store::SaveSession(Session s) {
  s.id = std::string(base::text::TrimSpace(s.id));
  if (s.id.empty()) return base::Fail("VUZ session id is required", base::ErrorKind::kInvalid);
  if (s.name.empty()) s.name = s.id;
  if (s.status.empty()) s.status = "active";
  if (s.cwd.empty()) s.cwd = project_root_;
  auto cwd = base::fs::AbsPath(s.cwd);
  if (!cwd) return std::unexpected(base::Wrap("resolve session cwd", cwd.error()));
  s.cwd = *cwd;
  s.schema_version = std::string(kSessionSchemaVersion);
  s.updated_at = Now();
  const std::string value = EncodeSession(s);
  auto db = Open();
  if (!db) return std::unexpected(db.error());
  return (*db)->Update([&](kvstore::Tx& tx) { return tx.Set(session_prefix_ + s.id, value); });
}

// Returns the rows under this project's session prefix, whatever their user, project id or status.
Result<std::vector<Session>> Store::ListSessions() {
  auto db = Open();
  if (!db) return std::unexpected(db.error());
  std::vector<Session> out;
  std::optional<Error> decode_err;
  TALMO_TRY((*db)->View([&](kvstore::Tx& tx) {
    return tx.AscendKeys(session_prefix_ + "*", [&](std::string_view, std::string_view value) {
      auto s = DecodeSession(value);
      if (!s) {
        // The scan callback can only say whether to go on, so the error is carried out in
        // decode_err and checked after the scan. One undecodable row fails the whole list.
        decode_err = base::Wrap("list cached VUZ sessions", s.error());
        return false;
      }
      if (s->schema_version == kSessionSchemaVersion) out.push_back(std::move(*s));
      return true;
    });
  }));
  if (decode_err) return std::unexpected(*decode_err);
  // Descending text order of started_at; rows with equal values keep the order of the scan.
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.started_at > b.started_at; });
  return out;
}

// Makes the cache match a list from the server: the listed sessions are written first, then live
// rows of the same user and project that were not listed become inactive. An empty list thus marks
// all of that pair's live rows.
Result<void> Store::SyncSessions(std::string_view user_id, std::string_view project_id,
                                 std::vector<Session> sessions) {
  auto db = Open();
  if (!db) return std::unexpected(db.error());
  const std::string now = Now();
  return (*db)->Update([&](kvstore::Tx& tx) -> Result<void> {
    std::set<std::string, std::less<>> written;
    for (Session& s : sessions) {
      s.id = std::string(base::text::TrimSpace(s.id));
      if (s.id.empty()) continue;
      const std::string key = session_prefix_ + s.id;
      s.schema_version = std::string(kSessionSchemaVersion);
      s.user_id = std::string(user_id);
      s.project_id = std::string(project_id);
      // A session without a cwd keeps the one cached for its id. When there is no readable row, or
      // its cwd is empty too, the project root is used.
      if (s.cwd.empty()) {
        if (auto cached = tx.Get(key); cached) {
          if (auto row = DecodeSession(*cached); row) s.cwd = row->cwd;
        }
        if (s.cwd.empty()) s.cwd = project_root_;
      }
      if (s.name.empty()) s.name = s.id;
      s.updated_at = now;
      TALMO_TRY(tx.Set(key, EncodeSession(s)));
      written.insert(s.id);
    }
    // Stale rows are gathered first and written after the scan, so the scan does not run over keys
    // being changed.
    std::vector<std::pair<std::string, Session>> stale;
    std::optional<Error> decode_err;
    TALMO_TRY(tx.AscendKeys(session_prefix_ + "*", [&](std::string_view key, std::string_view value) {
      auto row = DecodeSession(value);
      if (!row) {
        decode_err = row.error();
        return false;
      }
      // Rows of other users or projects are left alone, and a row already inactive keeps its old
      // updated_at.
      if (row->user_id == user_id && row->project_id == project_id && !written.contains(row->id) &&
          row->Live()) {
        stale.emplace_back(std::string(key), std::move(*row));
      }
      return true;
    }));
    if (decode_err) return std::unexpected(*decode_err);
    for (auto& [key, row] : stale) {
      row.status = "inactive";
      row.updated_at = now;
      TALMO_TRY(tx.Set(key, EncodeSession(row)));
    }
    return {};
  });
}

}  // namespace talmo::uievents
