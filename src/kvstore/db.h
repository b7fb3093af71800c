// An embedded ordered key-value database kept in memory and persisted to one append-only file.
// Every write transaction that changes something appends its records to the file in one write
// (and, with SyncPolicy::kAlways, syncs it before returning); a failed append is cut off again and
// undone in memory. A background task wakes once a second to delete expired keys, sync (with
// kEverySecond) and rewrite a file that has grown past its limits. Read transactions share the
// database; a write transaction excludes everything else.
//
// Several processes may hold one file. Each open database keeps a shared flock(2) on its file; a
// rewrite replaces the file, so it needs the exclusive lock and is skipped while anyone else has
// the file open. A process does not see records another process appends until it opens the file
// again, rewrites it (which takes them in first) or calls CatchUp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/file_ops.h"

namespace talmo::kvstore {

// The engine reaches its file only through this replaceable layer.
using base::fs::DefaultFileOps;
using base::fs::FileInfo;
using base::fs::FileOps;
using base::fs::LockMode;

// Error texts of the engine; the kinds let callers test without matching texts.
inline constexpr std::string_view kNotFound = "not found";            // kNotFound
inline constexpr std::string_view kDatabaseClosed = "database closed";  // kInvalid
inline constexpr std::string_view kTxNotWritable = "tx not writable";   // kInvalid
// The code (base::Error::code) of the error a rewrite gives when it is skipped because another
// process has the file open.
inline constexpr std::string_view kInUse = "in_use";

enum class SyncPolicy { kNever, kEverySecond, kAlways };

struct Config {
  SyncPolicy sync_policy = SyncPolicy::kEverySecond;
  bool auto_shrink_disabled = false;
  // Rewrite when the file is larger than the base size by this percentage ...
  int auto_shrink_percentage = 100;
  // ... and larger than this many bytes.
  int64_t auto_shrink_min_size = 32 * 1024 * 1024;
};

struct Options {
  Config config;                     // the starting configuration (see SetConfig)
  FileOps* file_ops = nullptr;       // the POSIX layer when null
  base::Clock* clock = nullptr;      // the real clock when null; used for expiry
  bool background = true;            // run the once-a-second task
  std::chrono::milliseconds rewrite_delay{250};
  // Test seams: run after the rewrite's wait, and after each batch it writes (outside any lock).
  std::function<void()> on_rewrite_wait;
  std::function<void()> on_rewrite_batch;
};

class DB;

// A transaction, valid only inside the function given to View or Update.
class Tx {
 public:
  // The value, or the kNotFound error ("not found"). Expired keys are not found.
  base::Result<std::string> Get(std::string_view key) const;
  // Sets a key; `expires` is rounded down to whole seconds, as the file keeps it.
  base::Result<void> Set(std::string_view key, std::string_view value,
                         std::optional<base::SysTime> expires = std::nullopt);
  // Deletes a key; "not found" when it is absent.
  base::Result<void> Delete(std::string_view key);
  base::Result<void> DeleteAll();
  // Visits the keys matching `pattern` (see pattern.h) in ascending byte order until `fn` returns
  // false. `fn` must not change the database.
  base::Result<void> AscendKeys(
      std::string_view pattern,
      const std::function<bool(std::string_view key, std::string_view value)>& fn) const;

 private:
  friend class DB;
  Tx(DB* db, bool writable) : db_(db), writable_(writable) {}
  void Touch(const std::string& key);
  void Rollback();
  base::Result<void> Commit();

  DB* db_;
  bool writable_;
  bool flushed_ = false;
  // Key -> state before this transaction touched it (nullopt: absent). Recorded only before a
  // DeleteAll; after one, the saved whole map is the state to return to.
  std::map<std::string, std::optional<std::pair<std::string, int64_t>>, std::less<>> rollback_;
  // Key -> final state to append (nullopt: delete record).
  std::map<std::string, std::optional<std::pair<std::string, int64_t>>, std::less<>> commits_;
  std::unique_ptr<std::map<std::string, std::pair<std::string, int64_t>, std::less<>>> saved_all_;
  std::unique_ptr<std::set<std::pair<int64_t, std::string>>> saved_exps_;
};

class DB {
 public:
  // Opens (creating with mode 0600) and loads the file at `path`. A file cut off inside its last
  // command is truncated after the last whole command, once the bytes cut off are copied to a new
  // file "<path>.cutoff-<UTC time>" beside it (a warning names it); when that copy cannot be made
  // the open fails and the file is left as it is. While another process has the file open the
  // end may be its append in progress: nothing is cut, and the first rewrite looks again. A
  // malformed file fails with "invalid database" and is left untouched.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, Options opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Stops the background task, syncs pending writes and releases the file.
  base::Result<void> Close();

  base::Result<Config> ReadConfig() const;
  base::Result<void> SetConfig(const Config& config);

  base::Result<void> View(const std::function<base::Result<void>(Tx&)>& fn) const;
  // All or nothing: an error from `fn` or from the append leaves memory and file as they were.
  base::Result<void> Update(const std::function<base::Result<void>(Tx&)>& fn);

  // Takes in what other processes appended since this one last read the file, or the whole new
  // file when another process rewrote it. A torn end (an append still being written) is left for
  // later, as Open leaves it. On an error memory stays as it was.
  base::Result<void> CatchUp();

  // Rewrites the file now: one set record per live key, then whatever was appended meanwhile.
  // While another process has the file open nothing is written and the error carries the code
  // kInUse; the background task simply tries again a second later.
  base::Result<void> Shrink();
  // One pass of the background task (expiry, periodic sync, rewrite when due).
  void Tick();

 private:
  friend class Tx;
  using Value = std::pair<std::string, int64_t>;  // value, expiry in Unix ns (0: none)
  using KeyMap = std::map<std::string, Value, std::less<>>;

  DB(std::string path, Options opts);
  // Opens the file, locks it and loads it into empty memory; fd_ changes only on success.
  base::Result<void> Attach();
  // Opens the file at path_ holding a lock: exclusive when no one else has the file open (*kind
  // says which), else shared. Retries while a rewrite renames a new file over the path.
  base::Result<int> OpenLocked(LockMode* kind);
  // True when fd_ is no longer the file at path_ (another process rewrote it).
  base::Result<bool> Replaced();
  // Replays the file from offset `from` (where a command begins) into memory and sets file_size_.
  // An end inside a command is cut off only with `exclusive` (the file is ours alone); otherwise
  // it is left for a later replay (stale_from_).
  base::Result<void> LoadFrom(int64_t from, bool exclusive);
  base::Result<void> Apply(const std::vector<std::string_view>& parts, int64_t mtime, int64_t now);
  // Copies [from, to) of the file to a new side file and returns its path.
  base::Result<std::string> SaveCutoff(int64_t from, int64_t to);
  // Takes the shared lock again after holding the exclusive one or failing to get it; follows a
  // rewrite another process made meanwhile. mu_ held exclusively.
  base::Result<void> Relock();
  base::Result<void> Rewrite(int64_t end_pos);
  void Insert(std::string key, std::string value, int64_t expires);
  void Erase(std::string_view key);
  int64_t NowNanos() const;
  bool ShrinkDue();
  base::Result<void> WaitRewriteDelay();
  void BackgroundLoop();

  std::string path_;
  Options opts_;
  FileOps* ops_;
  base::Clock* clock_;

  mutable std::shared_mutex mu_;
  KeyMap keys_;
  std::set<std::pair<int64_t, std::string>> exps_;  // expiring keys by expiry
  Config config_;
  int fd_ = -1;
  bool closed_ = false;
  bool dirty_ = false;            // appended since the last sync
  int64_t file_size_ = 0;
  int64_t base_size_ = 0;
  // Where records of other processes begin that memory has not taken in (seen by an append of
  // ours landing past file_size_, or a torn end a load left unread); a rewrite replays the file
  // from there first.
  std::optional<int64_t> stale_from_;
  std::optional<base::Error> broken_;  // a failed append could not be cut off again

  std::mutex shrink_mu_;  // one rewrite at a time
  std::mutex close_mu_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::jthread background_;
};

}  // namespace talmo::kvstore
