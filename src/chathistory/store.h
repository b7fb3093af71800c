// Chat transcripts of one workspace in `.talmo/ui/chat.db`: chat headers and their append-only
// numbered records. Every handle on one absolute database path shares a single open database
// through a process-wide table with reference counts, so the shell and the harness can hold
// handles on the same file at once; the database closes when its last handle closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "chathistory/chat.h"

namespace talmo::kvstore {
class DB;
}

namespace talmo::chathistory {

struct sharedDB;
struct writeErrors;

// <absolute workspace root>/.talmo/ui/chat.db
base::Result<std::string> DatabasePath(std::string_view workspace_root);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The path the handle was made with; absolute once it has opened.
  std::string DatabasePath() const;

  // Stores a new chat; "chat <id> already exists" when the id is taken.
  base::Result<Chat> Create(Chat chat);
  // Writes the header, replacing any with that id.
  base::Result<void> Save(Chat chat);
  base::Result<Chat> Get(std::string_view id);
  // Chats matching the filters (empty matches all), most recently updated first. A header that
  // does not decode fails the list; with `skipped` given it is left out and its error added there
  // instead, so one damaged chat does not hide the others.
  base::Result<std::vector<Chat>> List(std::string_view cwd, std::string_view kind,
                                       std::vector<base::Error>* skipped = nullptr);
  // Takes in what other processes wrote to the database since this process opened it; every
  // handle on the database sees it from then on.
  base::Result<void> CatchUp();
  // The most recently updated "pty" chat of the VUZ session's slot, or nullopt.
  base::Result<std::optional<Chat>> FindPTY(std::string_view cwd, std::string_view vuz_session_id,
                                            int64_t slot);
  // Appends one record with the next sequence number and touches the header, all at once.
  base::Result<Record> Append(std::string_view chat_id, std::string_view type,
                              std::string_view source,
                              const std::optional<base::json::Value>& payload);
  // Queues one record for the database's writer task (one per open database, shared by its
  // handles), which appends everything queued by then in one transaction with one sync, in the
  // order queued. Every other operation of any handle on the database first waits for what was
  // queued before it. The record's time is taken now. A full
  // queue makes the caller wait for room: a record is never dropped. A bad id or payload fails
  // here; a failed write is kept for TakeWriteError (and Flush).
  base::Result<void> Enqueue(std::string_view chat_id, std::string_view type, std::string_view source,
                             std::optional<base::json::Value> payload);
  // Waits until every record queued so far is written; gives (and clears) the first write error
  // of this handle's records since it was last taken.
  base::Result<void> Flush();
  // The first failed queued write not yet taken, without waiting.
  std::optional<base::Error> TakeWriteError();
  // The chat's records in sequence order. On a record that does not decode, the error is
  // returned and `read_before_error` (when given) receives the records read before it.
  base::Result<std::vector<Record>> Records(std::string_view chat_id,
                                            std::vector<Record>* read_before_error = nullptr);
  // The records that decode, in sequence order; each one that does not is left out and its error
  // added to `skipped`.
  base::Result<std::vector<Record>> RecordsSkipping(std::string_view chat_id, std::vector<base::Error>& skipped);
  // Removes the chat, its counter and its records; an unknown chat is no error.
  base::Result<void> Delete(std::string_view id);
  // Writes what is queued, stops the writer and releases the handle; the shared database closes
  // with its last handle.
  base::Result<void> Close();

  // Tests drive the times the store takes.
  void SetClock(base::Clock* clock) { clock_ = clock; }
  // Tests stand in for a slow disk: the database's writer task runs this before each batch.
  base::Result<void> SetBeforeBatch(std::function<void()> hook);

  // Bounds of the queue; an Enqueue beyond either waits.
  static constexpr size_t kMaxQueuedRecords = 4096;
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  // Bounds of one transaction of the writer.
  static constexpr size_t kMaxBatchRecords = 256;
  static constexpr size_t kMaxBatchBytes = 1u << 20;

 private:
  friend std::unique_ptr<Store> NewStore(std::string_view);
  friend std::unique_ptr<Store> NewStoreAt(std::string_view);
  Store() = default;
  base::Result<std::shared_ptr<kvstore::DB>> open();
  base::Result<Chat> normalizeChat(Chat chat) const;
  base::Result<std::vector<Record>> records(std::string_view chat_id, std::vector<Record>* read_before_error,
                                            std::vector<base::Error>* skipped);
  // Waits until what was queued on the database so far is written; opens it first unless told not.
  void drain(bool open_first = true);

  mutable std::mutex mu_;
  std::string path_;
  std::shared_ptr<sharedDB> shared_;
  std::optional<base::Error> openErr_;
  bool closed_ = false;
  base::Clock* clock_ = &base::RealClock();

  // Write failures of this handle's queued records, filled by the writer task.
  std::shared_ptr<writeErrors> writeErrs_;
};

// A handle on DatabasePath(workspace_root); a root that cannot be made absolute becomes the
// handle's open error.
std::unique_ptr<Store> NewStore(std::string_view workspace_root);
// A handle on an explicit database path (lexically cleaned).
std::unique_ptr<Store> NewStoreAt(std::string_view db_path);

// Number of handles holding the shared database of `abs_path` (0 when it is not open).
int64_t SharedRefs(const std::string& abs_path);

}  // namespace talmo::chathistory
