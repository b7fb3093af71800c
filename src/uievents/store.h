// The shell's per-project event store: events recorded from its panes (with their attached files
// and an indented export beside them) and the cached VUZ session rows, all in the project's
// `.talmo/ui/events.db`. Keys carry a hash of the project root, so several projects can share one
// file. The database opens lazily on the first operation; a path problem found at construction is
// a sticky error that every operation returns.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "uievents/event.h"
#include "uievents/session.h"

namespace talmo::kvstore {
class DB;
}

namespace talmo::uievents {

// R/.talmo/ui/events.db for the absolute form R of `project_root`.
base::Result<std::string> DatabasePath(std::string_view project_root);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& DatabasePath() const { return db_path_; }
  const std::string& ProjectRoot() const { return project_root_; }

  // Stores `ev` as a new staged event with `files` (name -> content) written beside it. A file is
  // named by the last "/"-separated element of its key, trimmed; keys that give "", "." or ".."
  // are skipped.
  base::Result<Event> Record(Event ev, const std::map<std::string, std::string>& files);
  // The project's events, newest `occurred_at` first.
  base::Result<std::vector<Event>> List();
  // Marks the given events committed at `at`, all or nothing.
  base::Result<void> MarkCommitted(const std::vector<std::string>& ids, base::SysTime at);
  base::Result<void> Close();

  // The VUZ session cache.
  base::Result<void> SaveSession(Session s);
  base::Result<std::vector<Session>> ListSessions();
  base::Result<void> SyncSessions(std::string_view user_id, std::string_view project_id,
                                  std::vector<Session> sessions);

  // Tests drive the times the store takes.
  void SetClock(base::Clock* clock) { clock_ = clock; }

 private:
  friend std::unique_ptr<Store> newStore(std::string_view, std::string, std::optional<base::Error>);
  Store() = default;
  base::Result<std::shared_ptr<kvstore::DB>> Open();
  base::Result<void> MigrateLegacy(kvstore::DB& db);
  std::string Now() const;

  std::string db_path_;
  std::string project_root_;
  std::string attachment_root_;
  std::string legacy_root_;
  std::string key_prefix_;
  std::string session_prefix_;
  std::string migration_key_;
  base::Clock* clock_ = &base::RealClock();

  std::mutex mu_;  // guards the two below
  std::shared_ptr<kvstore::DB> db_;
  std::optional<base::Error> open_err_;
};

// A store for `project_root` on DatabasePath(project_root). Never fails itself: a path error
// becomes the store's sticky open error.
std::unique_ptr<Store> NewStore(std::string_view project_root);
// A store with an explicit database path and open error (none when empty).
std::unique_ptr<Store> newStore(std::string_view project_root, std::string db_path,
                                std::optional<base::Error> open_err);

// The 32 hexadecimal digits keying a project root's data.
std::string ProjectHash(std::string_view project_root);

}  // namespace talmo::uievents
