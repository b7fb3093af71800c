/*
 * Keeps chat headers and their numbered records in a key-value database, with one open database
 * per absolute path shared by the handles on it. Opening is lazy: open() joins the entry in the
 * process-wide table or creates it. Records arrive directly through Append or through Enqueue,
 * whose queue a single writer thread empties in batches; both paths end in appendAll, which gives
 * out the sequence numbers. Reads call drain() first, so they see what was queued before them.
 * Where locks nest, the handle's mutex comes first, then the table's or the queue's.
 */
#include "chathistory/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/text.h"
#include "kvstore/db.h"

namespace talmo::chathistory {

namespace stdfs = std::filesystem;
using base::Error;
using base::Result;
using base::Wrap;

// Shared by a handle and the records it queued, so the writer can report a failure without
// touching the Store. Only the first error is held until TakeWriteError() clears it; later ones
// are dropped.
struct writeErrors {
  std::mutex mu;
  std::optional<Error> first;
};

namespace {

struct pendingRecord {
  std::string chat_id;
  std::string type;
  std::string source;
  ChatTime occurred_at;
  std::optional<base::json::Value> payload;
  // Estimate set by Enqueue, added to queuedBytes there and subtracted by the writer. It must not
  // change in between, or the total would drift.
  size_t bytes = 0;
  std::shared_ptr<writeErrors> errs;  // of the handle that queued it
};

}  // namespace

// One open database of the process, shared by every handle on its absolute path, with the
// queue of records its writer task appends.
struct sharedDB {
  std::shared_ptr<kvstore::DB> db;
  std::string path;  // absolute
  // Guarded by TableMutex(), not by mu: open() raises it and Close() lowers it under the table
  // lock, so no handle can join an entry while the last one is removing it.
  int64_t refs = 0;

  std::mutex mu;  // guards the fields below
  // Serves three kinds of waiter: the writer waiting for work, Enqueue waiting for room and
  // drain() waiting for progress. That is why signals use notify_all; notify_one could wake a
  // waiter whose condition is still false and leave the right one asleep.
  std::condition_variable cv;
  std::deque<pendingRecord> queue;
  // Sum of `bytes` over the records still in the queue; a batch the writer has taken out no longer
  // counts.
  size_t queuedBytes = 0;
  uint64_t queued = 0;   // records ever queued
  uint64_t written = 0;  // of those, how many the writer has finished with
  // Set by the Close() of the last handle and not cleared again. Enqueue refuses records from then
  // on, and the writer returns once the queue is empty.
  bool stopping = false;
  std::function<void()> beforeBatch;
  std::jthread writer;
};

namespace {

// Guards Table() and the reference counts of its entries. Being a function-local static, it is
// initialised on first use, even when that happens during the static initialisation of another
// source file.
std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<sharedDB>>& Table() {
  static std::map<std::string, std::shared_ptr<sharedDB>> table;
  return table;
}

std::unexpected<Error> ClosedError() {
  return base::Fail("chat database is closed", base::ErrorKind::kInvalid);
}

// Ids are used verbatim inside keys and key patterns: a ":" would make one chat's record range
// overlap another's, and pattern characters would widen it.
Result<void> CheckChatID(std::string_view id) {
  if (id.find_first_of(":*?[\\") != std::string_view::npos) {
    return base::Fail("invalid chat id " + base::text::Quote(id), base::ErrorKind::kInvalid);
  }
  return {};
}

// Puts newer times first and missing times last: 5, none, 9 sorts to 9, 5, none. Two missing times
// compare false both ways, as the strict weak ordering of std::stable_sort requires.
bool Later(const ChatTime& a, const ChatTime& b) {
  if (!a) return false;
  if (!b) return true;
  return a->time > b->time;
}

}  // namespace

Result<std::string> DatabasePath(std::string_view workspace_root) {
  auto abs = base::fs::AbsPath(workspace_root);
  if (!abs) return std::unexpected(Wrap("resolve TALMO workspace directory", abs.error()));
  return (stdfs::path(*abs) / ".talmo" / "ui" / "chat.db").string();
}

// A path error is stored rather than returned, and open() reports it on each call. writeErrs_ has
// to be set here because TakeWriteError() dereferences it unchecked, and Close() calls that even
// on a handle that never opened.
std::unique_ptr<Store> NewStore(std::string_view workspace_root) {
  std::unique_ptr<Store> s(new Store());
  s->writeErrs_ = std::make_shared<writeErrors>();
  auto path = DatabasePath(workspace_root);
  if (path) {
    s->path_ = *path;
  } else {
    s->openErr_ = path.error();
  }
  return s;
}

std::unique_ptr<Store> NewStoreAt(std::string_view db_path) {
  std::unique_ptr<Store> s(new Store());
  s->writeErrs_ = std::make_shared<writeErrors>();
  s->path_ = base::fs::CleanPath(db_path);
  return s;
}

int64_t SharedRefs(const std::string& abs_path) {
  std::lock_guard lk(TableMutex());
  auto it = Table().find(abs_path);
  return it == Table().end() ? 0 : it->second->refs;
}

Store::~Store() { (void)Close(); }

std::string Store::DatabasePath() const {
  std::lock_guard lk(mu_);
  return path_;
}

// Opens on first use and caches the shared entry, so later calls return at once. mu_ is held
// throughout: two threads making the first call on one handle would otherwise both count a
// reference, and Close() gives back just one.
Result<std::shared_ptr<kvstore::DB>> Store::open() {
  std::lock_guard lk(mu_);
  if (openErr_) return std::unexpected(*openErr_);
  if (closed_) return ClosedError();
  if (shared_) return shared_->db;

  auto abs = base::fs::AbsPath(path_);
  if (!abs) return std::unexpected(abs.error());
  const stdfs::path dir = stdfs::path(*abs).parent_path();
  // Inside a workspace's .talmo no link is followed from the workspace down, nor chmod-ed.
  if (const stdfs::path ws = base::fs::ParentOfElement(dir, ".talmo"); !ws.empty()) {
    if (auto mk = base::fs::EnsurePrivateDirUnder(ws, dir); !mk) {
      return std::unexpected(Wrap("secure chat database directory", mk.error()));
    }
  } else {
    if (auto mk = base::fs::MkdirAll(dir, 0700); !mk) {
      return std::unexpected(Wrap("create chat database directory", mk.error()));
    }
    // Sets the mode explicitly, so a directory that already existed also ends up accessible to its
    // owner only.
    if (::chmod(dir.c_str(), 0700) != 0) {
      return std::unexpected(
          Wrap("secure chat database directory", base::ErrnoError("chmod " + dir.string(), errno)));
    }
  }

  // Held across lookup, open and insertion. With a gap between them, two handles could each open
  // the same file and end up with separate queues and writers.
  std::lock_guard table_lock(TableMutex());
  auto& table = Table();
  if (auto it = table.find(*abs); it != table.end()) {
    ++it->second->refs;
    path_ = *abs;
    shared_ = it->second;
    return shared_->db;
  }
  kvstore::Options opts;
  opts.config.sync_policy = kvstore::SyncPolicy::kAlways;  // every write is synced
  auto opened = kvstore::DB::Open(*abs, std::move(opts));
  if (!opened) return std::unexpected(Wrap("open chat database", opened.error()));
  std::shared_ptr<kvstore::DB> db(std::move(*opened));
  if (::chmod(abs->c_str(), 0600) != 0) {
    // Saved first, because closing the database may overwrite errno.
    int err = errno;
    (void)db->Close();
    return std::unexpected(Wrap("secure chat database", base::ErrnoError("chmod " + *abs, err)));
  }
  auto entry = std::make_shared<sharedDB>();
  entry->db = db;
  entry->path = *abs;
  entry->refs = 1;
  table.emplace(*abs, entry);
  // From here path_ is the table key: Close() erases the entry by it, and Append derives the lock
  // file's name from it.
  path_ = *abs;
  shared_ = entry;
  return db;
}

// A repeated call finds closed_ set and does not lower the count again. A pending write error
// takes precedence over the result of closing the database, yet the last handle closes the
// database either way. The drain does not open anything, so closing an unused handle creates no
// file.
Result<void> Store::Close() {
  // What this handle queued is on disk before it lets go.
  drain(false);
  // Taken after the drain, so that failures in this handle's last queued records are included.
  std::optional<Error> writeErr = TakeWriteError();
  auto result = [&](Result<void> r) -> Result<void> {
    if (writeErr) return std::unexpected(*writeErr);
    return r;
  };
  std::shared_ptr<sharedDB> last;
  {
    std::lock_guard lk(mu_);
    if (closed_) return result({});
    closed_ = true;
    if (!shared_) return result({});
    std::lock_guard table_lock(TableMutex());
    std::shared_ptr<sharedDB> entry = std::move(shared_);
    if (--entry->refs > 0) return result({});
    Table().erase(path_);
    last = std::move(entry);
  }
  // The last handle: no one can queue any more; the writer finishes what is left and ends.
  std::jthread writer;
  {
    std::lock_guard q(last->mu);
    last->stopping = true;
    // Moved out under the lock but joined after its release: the writer needs this mutex to
    // finish, so joining while holding it would hang.
    writer = std::move(last->writer);
  }
  last->cv.notify_all();
  if (writer.joinable()) writer.join();
  return result(last->db->Close());
}

// Prepares a header for storage. A blank id is replaced by a generated one, and a blank kind is
// refused. started_at survives if the caller set it, while updated_at and the schema version are
// overwritten whatever they held. Making cwd absolute matters to List, which compares it as an
// exact string.
Result<Chat> Store::normalizeChat(Chat c) const {
  const base::SysTime now = clock_->Now();
  c.id = std::string(base::text::TrimSpace(c.id));
  if (c.id.empty()) {
    auto id = newID(now);
    if (!id) return std::unexpected(id.error());
    c.id = *id;
  }
  TALMO_TRY(CheckChatID(c.id));
  c.kind = std::string(base::text::TrimSpace(c.kind));
  if (c.kind.empty()) return base::Fail("chat kind is required", base::ErrorKind::kInvalid);
  if (!c.cwd.empty()) {
    auto abs = base::fs::AbsPath(c.cwd);
    if (!abs) return std::unexpected(Wrap("resolve chat cwd", abs.error()));
    c.cwd = *abs;
  }
  if (!c.started_at) c.started_at = base::ZonedTime{now, 0};
  c.updated_at = base::ZonedTime{now, 0};
  c.schema_version = std::string(kChatSchemaVersion);
  return c;
}

Result<Chat> Store::Create(Chat chat) {
  auto c = normalizeChat(std::move(chat));
  if (!c) return std::unexpected(c.error());
  const std::string value = EncodeChat(*c);
  auto db = open();
  if (!db) return std::unexpected(db.error());
  TALMO_TRY((*db)->Update([&](kvstore::Tx& tx) -> Result<void> {
    auto existing = tx.Get(chatKey(c->id));
    if (existing) {
      return base::Fail("chat " + c->id + " already exists", base::ErrorKind::kExists);
    }
    // Not found is the one answer that means the id is free. Any other read error aborts the
    // transaction, since going on to Set could replace a chat that exists.
    if (!existing.error().Is(base::ErrorKind::kNotFound)) return std::unexpected(existing.error());
    return tx.Set(chatKey(c->id), value);
  }));
  return c;
}

Result<void> Store::Save(Chat chat) {
  drain();  // records queued on the database before come first
  auto c = normalizeChat(std::move(chat));
  if (!c) return std::unexpected(c.error());
  const std::string value = EncodeChat(*c);
  auto db = open();
  if (!db) return std::unexpected(db.error());
  return (*db)->Update([&](kvstore::Tx& tx) { return tx.Set(chatKey(c->id), value); });
}

Result<Chat> Store::Get(std::string_view id) {
  drain();  // records queued on the database before come first
  auto db = open();
  if (!db) return std::unexpected(db.error());
  std::string value;
  TALMO_TRY((*db)->View([&](kvstore::Tx& tx) -> Result<void> {
    auto v = tx.Get(chatKey(id));
    if (!v) return std::unexpected(v.error());
    value = std::move(*v);
    return {};
  }));
  return DecodeChat(value);
}

Result<void> Store::CatchUp() {
  drain();  // records queued on the database before come first
  auto db = open();
  if (!db) return std::unexpected(db.error());
  return (*db)->CatchUp();
}

// Filters compare whole strings after cwd is made absolute, so a chat in a subdirectory does not
// match its parent. The scan callback can only return a bool; a decode error is therefore carried
// out through decode_err and turned into the result after the view ends. Chats with equal update
// times keep their scan order.
Result<std::vector<Chat>> Store::List(std::string_view cwd, std::string_view kind, std::vector<Error>* skipped) {
  drain();  // records queued on the database before come first
  std::string want_cwd;
  if (!cwd.empty()) {
    auto abs = base::fs::AbsPath(cwd);
    if (!abs) return std::unexpected(abs.error());
    want_cwd = *abs;
  }
  auto db = open();
  if (!db) return std::unexpected(db.error());
  std::vector<Chat> out;
  std::optional<Error> decode_err;
  TALMO_TRY((*db)->View([&](kvstore::Tx& tx) {
    return tx.AscendKeys("chat:v1:*", [&](std::string_view, std::string_view value) {
      auto c = DecodeChat(value);
      if (!c) {
        if (skipped != nullptr) {
          skipped->push_back(c.error());
          return true;
        }
        decode_err = c.error();
        return false;
      }
      if ((want_cwd.empty() || c->cwd == want_cwd) && (kind.empty() || c->kind == kind)) {
        out.push_back(std::move(*c));
      }
      return true;
    });
  }));
  if (decode_err) return std::unexpected(*decode_err);
  std::stable_sort(out.begin(), out.end(),
                   [](const Chat& a, const Chat& b) { return Later(a.updated_at, b.updated_at); });
  return out;
}

// Relies on List returning the latest update first, so the first match is the wanted one. List
// gets no `skipped` here, so one undecodable header makes the search fail even if it belongs to
// another chat.
Result<std::optional<Chat>> Store::FindPTY(std::string_view cwd, std::string_view vuz_session_id,
                                           int64_t slot) {
  auto chats = List(cwd, "pty");
  if (!chats) return std::unexpected(chats.error());
  for (Chat& c : *chats) {
    if (c.vuz_session_id == vuz_session_id && c.slot == slot) return std::optional<Chat>(std::move(c));
  }
  return std::optional<Chat>();
}

namespace {

// The highest sequence number given out in the chat. A missing or unreadable counter restarts
// after the highest record present, so no existing record is ever overwritten.
Result<uint64_t> readCounter(kvstore::Tx& tx, std::string_view chat_id) {
  uint64_t counter = 0;
  auto seq = tx.Get(seqKey(chat_id));
  if (seq) {
    auto [end, ec] = std::from_chars(seq->data(), seq->data() + seq->size(), counter);
    // The whole value must be a number: "41" is returned as 41, while "41x" parses a prefix and is
    // rejected. The counter is then reset below, so the parsed 41 does not leak into the scan's
    // maximum.
    if (ec == std::errc() && end == seq->data() + seq->size() && !seq->empty()) return counter;
  } else if (!seq.error().Is(base::ErrorKind::kNotFound)) {
    return std::unexpected(seq.error());
  }
  counter = 0;
  const std::string prefix = recordPrefix(chat_id);
  TALMO_TRY(tx.AscendKeys(prefix + "*", [&](std::string_view key, std::string_view) {
    if (IsRecordKeyOf(key, chat_id)) {
      uint64_t n = 0;
      std::string_view digits = key.substr(prefix.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
      counter = std::max(counter, n);
    }
    return true;
  }));
  return counter;
}

// Encodes the payload into a throwaway writer just to learn whether it can be encoded. Append and
// Enqueue do this up front, so an Enqueue caller gets the error at once instead of through a later
// Flush().
Result<void> checkPayload(const std::optional<base::json::Value>& payload) {
  if (!payload) return {};
  base::json::Writer probe;
  probe.Value(*payload);
  if (!probe.Ok()) return base::Fail(probe.ErrorText(), base::ErrorKind::kInvalid);
  return {};
}

// What a value holds, near enough to bound the queue by.
size_t approxSize(const base::json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  if (!v.is_structured()) return 8;
  size_t n = 0;
  for (const auto& item : v.items()) n += item.key().size() + approxSize(item.value());
  return n;
}

// Appends `batch` in one transaction. With `skip_bad`, a record whose chat is missing or that
// does not encode is left out (its error goes to `on_skip`) and the rest commit.
Result<std::vector<Record>> appendAll(kvstore::DB& db, const std::string& path, const std::vector<pendingRecord>& batch,
                                      bool skip_bad, const std::function<void(const pendingRecord&, Error)>& on_skip) {
  // Processes append one at a time, on a lock file beside the database, each taking in first what
  // the others appended: otherwise two of them give out one sequence number and the later record
  // replaces the earlier.
  auto lock = base::fs::OpenLocked(path + ".lock", O_RDWR | O_CREAT, 0600, base::fs::LockMode::kExclusive);
  if (!lock) return std::unexpected(Wrap("lock chat database", lock.error()));
  TALMO_TRY(db.CatchUp());
  std::vector<Record> out;
  TALMO_TRY(db.Update([&](kvstore::Tx& tx) -> Result<void> {
    // `out` lives outside the callback, so it is emptied here to hold only the records of this
    // run.
    out.clear();
    // Each chat's counter and header are read once and written once per batch.
    struct chatState {
      Chat header;
      uint64_t counter = 0;
      bool touched = false;
    };
    std::map<std::string, std::optional<chatState>, std::less<>> chats;
    const pendingRecord* current = nullptr;
    // Decides what one bad record does. Without skip_bad the error leaves the callback and the
    // transaction fails; with it the error is reported for `current` and the caller moves on to
    // the next record.
    auto fail = [&](Error err) -> Result<void> {
      if (!skip_bad) return std::unexpected(std::move(err));
      if (on_skip) on_skip(*current, std::move(err));
      return {};
    };
    for (const pendingRecord& p : batch) {
      current = &p;
      auto it = chats.find(p.chat_id);
      if (it == chats.end()) {
        // Entered as empty before the header is read. If loading fails, the entry stays empty, and
        // later records of that chat in this batch are refused below without reading it again.
        it = chats.emplace(p.chat_id, std::nullopt).first;
        auto header = tx.Get(chatKey(p.chat_id));
        if (!header) {
          TALMO_TRY(fail(header.error()));
          continue;
        }
        auto chat = DecodeChat(*header);
        if (!chat) {
          TALMO_TRY(fail(chat.error()));
          continue;
        }
        auto counter = readCounter(tx, p.chat_id);
        // Bypasses `fail` on purpose of safety for numbering: without a known counter no sequence
        // number can be chosen, so the whole batch fails even with skip_bad.
        if (!counter) return std::unexpected(counter.error());
        it->second = chatState{std::move(*chat), *counter};
      }
      if (!it->second) {
        TALMO_TRY(fail(Error(std::string(kvstore::kNotFound), base::ErrorKind::kNotFound)));
        continue;
      }
      chatState& st = *it->second;
      if (st.counter == UINT64_MAX) {
        TALMO_TRY(fail(Error("chat sequence exhausted", base::ErrorKind::kInvalid)));
        continue;
      }
      Record rec;
      rec.schema_version = std::string(kRecordSchemaVersion);
      rec.chat_id = p.chat_id;
      rec.sequence = st.counter + 1;
      rec.type = p.type;
      rec.source = p.source;
      rec.occurred_at = p.occurred_at;
      rec.payload = p.payload;
      auto encoded = EncodeRecord(rec);
      if (!encoded) {
        TALMO_TRY(fail(encoded.error()));
        continue;
      }
      TALMO_TRY(tx.Set(recordKey(p.chat_id, rec.sequence), *encoded));
      // Advances only after the record is set, so a skipped record leaves no gap. With the counter
      // at 7, a good, a bad and a good record yield 8 and 9, and 9 is what gets stored at the end.
      st.counter = rec.sequence;
      st.header.updated_at = rec.occurred_at;
      st.touched = true;
      out.push_back(std::move(rec));
    }
    for (const auto& [id, st] : chats) {
      if (!st || !st->touched) continue;
      TALMO_TRY(tx.Set(seqKey(id), std::to_string(st->counter)));
      TALMO_TRY(tx.Set(chatKey(id), EncodeChat(st->header)));
    }
    return {};
  }));
  return out;
}

void keepError(const std::shared_ptr<writeErrors>& errs, const Error& err) {
  if (!errs) return;
  std::lock_guard lk(errs->mu);
  if (!errs->first) errs->first = err;
}

// The writer task of one open database: takes everything queued, appends it in one transaction
// (one sync), and repeats until the last handle closes and the queue is empty.
void writerLoop(sharedDB* shared) {
  std::unique_lock lk(shared->mu);
  for (;;) {
    shared->cv.wait(lk, [&] { return shared->stopping || !shared->queue.empty(); });
    if (shared->queue.empty()) return;
    // A batch is bounded too, so a caller waiting for room waits for one modest write.
    std::vector<pendingRecord> batch;
    size_t bytes = 0;
    // The first record is taken whatever its size, otherwise one above kMaxBatchBytes would block
    // the queue for good. With two records of 700 KiB, the second would bring the sum to 1400 KiB,
    // over the limit of 1024, so it waits for the next batch.
    while (!shared->queue.empty() && batch.size() < Store::kMaxBatchRecords &&
           (batch.empty() || bytes + shared->queue.front().bytes <= Store::kMaxBatchBytes)) {
      bytes += shared->queue.front().bytes;
      batch.push_back(std::move(shared->queue.front()));
      shared->queue.pop_front();
    }
    shared->queuedBytes -= bytes;
    auto hook = shared->beforeBatch;
    shared->cv.notify_all();  // room for callers waiting on a full queue
    lk.unlock();
    if (hook) hook();
    auto r = appendAll(*shared->db, shared->path, batch, true,
                       [](const pendingRecord& p, Error err) { keepError(p.errs, err); });
    if (!r) {
      // The transaction failed as a whole, so the error goes to the handle of each record in the
      // batch.
      for (const auto& p : batch) keepError(p.errs, r.error());
    }
    lk.lock();
    // Counts failed and skipped records too, or drain() would wait for them forever. It comes
    // after the errors are stored, so a Flush() woken by it finds them.
    shared->written += batch.size();
    shared->cv.notify_all();
  }
}

}  // namespace

// Writes in the calling thread, after draining the queue so that earlier queued records get the
// lower numbers. skip_bad is off, so success means exactly one record came back and front() is
// valid.
Result<Record> Store::Append(std::string_view chat_id, std::string_view type,
                             std::string_view source,
                             const std::optional<base::json::Value>& payload) {
  TALMO_TRY(checkPayload(payload));
  TALMO_TRY(CheckChatID(chat_id));
  auto db = open();
  if (!db) return std::unexpected(db.error());
  drain();
  std::vector<pendingRecord> one(1);
  one[0] = pendingRecord{std::string(chat_id), std::string(type), std::string(source),
                         base::ZonedTime{clock_->Now(), 0}, payload};
  std::string path;
  {
    std::lock_guard lk(mu_);
    path = path_;
  }
  auto recs = appendAll(**db, path, one, false, nullptr);
  if (!recs) return std::unexpected(recs.error());
  return std::move(recs->front());
}

Result<void> Store::Enqueue(std::string_view chat_id, std::string_view type, std::string_view source,
                            std::optional<base::json::Value> payload) {
  TALMO_TRY(checkPayload(payload));
  TALMO_TRY(CheckChatID(chat_id));
  auto db = open();
  if (!db) return std::unexpected(db.error());
  std::shared_ptr<sharedDB> shared;
  {
    std::lock_guard lk(mu_);
    // A copy of the pointer keeps the entry alive while this call waits below, even if another
    // thread closes the handle.
    shared = shared_;
  }
  if (!shared) return ClosedError();
  pendingRecord p{std::string(chat_id), std::string(type), std::string(source),
                  base::ZonedTime{clock_->Now(), 0}, std::move(payload)};
  // The flat 64 makes records without payload count as well. Names of 10, 6 and 5 bytes with a
  // payload of 15 come to 21 + 64 + 15 = 100.
  p.bytes = p.chat_id.size() + p.type.size() + p.source.size() + 64 + (p.payload ? approxSize(*p.payload) : 0);
  p.errs = writeErrs_;
  std::unique_lock lk(shared->mu);
  // A disk slower than the agents holds the caller back rather than losing their output.
  shared->cv.wait(lk, [&] {
    return shared->stopping || shared->queue.empty() ||
           (shared->queue.size() < kMaxQueuedRecords && shared->queuedBytes + p.bytes <= kMaxQueuedBytes);
  });
  if (shared->stopping) return ClosedError();
  shared->queuedBytes += p.bytes;
  shared->queue.push_back(std::move(p));
  ++shared->queued;
  // The thread starts with the first queued record. It gets a raw pointer because the entry owns
  // the thread, and a shared pointer would make the two keep each other alive; the last Close()
  // holds the entry until the thread is joined. The check of `stopping` above must come first,
  // since Close() leaves `writer` unjoinable.
  if (!shared->writer.joinable()) shared->writer = std::jthread([raw = shared.get()] { writerLoop(raw); });
  shared->cv.notify_all();
  return {};
}

// Waits for a fixed target, not for an empty queue, so steady queueing by others cannot hold it up
// endlessly. With queued at 10 and written at 7 it returns once written reaches 10, even if queued
// is 12 by then.
void Store::drain(bool open_first) {
  // Opening joins the shared entry, without which records queued by other handles would go
  // unnoticed. The error is dropped here; Get, List and Delete call open() again and return it
  // themselves.
  if (open_first) (void)open();
  std::shared_ptr<sharedDB> shared;
  {
    std::lock_guard lk(mu_);
    shared = shared_;
  }
  if (!shared) return;
  std::unique_lock lk(shared->mu);
  const uint64_t upTo = shared->queued;
  shared->cv.wait(lk, [&] { return shared->written >= upTo; });
}

Result<void> Store::Flush() {
  drain();
  if (auto err = TakeWriteError()) return std::unexpected(std::move(*err));
  return {};
}

std::optional<Error> Store::TakeWriteError() {
  std::lock_guard lk(writeErrs_->mu);
  std::optional<Error> err = std::move(writeErrs_->first);
  // A moved-from optional still holds a value, so without the reset the next call would report an
  // error again.
  writeErrs_->first.reset();
  return err;
}

// The hook belongs to the database, so it affects the records of all its handles. The writer
// copies it with each batch, and a change applies from the next one. It must not call anything
// that drains: it runs on the writer thread, which would then wait for its own batch.
Result<void> Store::SetBeforeBatch(std::function<void()> hook) {
  auto db = open();
  if (!db) return std::unexpected(db.error());
  std::lock_guard lk(mu_);
  if (!shared_) return ClosedError();
  std::lock_guard q(shared_->mu);
  shared_->beforeBatch = std::move(hook);
  return {};
}

Result<std::vector<Record>> Store::Records(std::string_view chat_id,
                                           std::vector<Record>* read_before_error) {
  return records(chat_id, read_before_error, nullptr);
}

Result<std::vector<Record>> Store::RecordsSkipping(std::string_view chat_id, std::vector<Error>& skipped) {
  return records(chat_id, nullptr, &skipped);
}

// `skipped` selects what a bad record does. If the second of three does not decode,
// RecordsSkipping returns the first and third, while Records fails and hands the first to
// read_before_error.
Result<std::vector<Record>> Store::records(std::string_view chat_id, std::vector<Record>* read_before_error,
                                           std::vector<Error>* skipped) {
  drain();  // records queued on the database before come first
  auto db = open();
  if (!db) return std::unexpected(db.error());
  std::vector<Record> out;
  std::optional<Error> decode_err;
  TALMO_TRY((*db)->View([&](kvstore::Tx& tx) {
    return tx.AscendKeys(recordPrefix(chat_id) + "*", [&](std::string_view key, std::string_view value) {
      // Only this chat's own keys: "<prefix><20 digits>".
      if (!IsRecordKeyOf(key, chat_id)) return true;
      auto r = DecodeRecord(value);
      if (!r) {
        if (skipped != nullptr) {
          skipped->push_back(r.error());
          return true;
        }
        decode_err = r.error();
        return false;
      }
      out.push_back(std::move(*r));
      return true;
    });
  }));
  if (decode_err) {
    if (read_before_error != nullptr) *read_before_error = std::move(out);
    return std::unexpected(*decode_err);
  }
  return out;
}

Result<void> Store::Delete(std::string_view id) {
  drain();  // records queued on the database before come first
  TALMO_TRY(CheckChatID(id));
  auto db = open();
  if (!db) return std::unexpected(db.error());
  return (*db)->Update([&](kvstore::Tx& tx) -> Result<void> {
    // Keys are gathered first and deleted after the scan, so the scan does not run over entries
    // that are being removed.
    std::vector<std::string> keys;
    TALMO_TRY(tx.AscendKeys(recordPrefix(id) + "*", [&](std::string_view key, std::string_view) {
      if (IsRecordKeyOf(key, id)) keys.emplace_back(key);
      return true;
    }));
    keys.push_back(chatKey(id));
    // With the counter and the records both gone, a chat created again under this id starts at
    // sequence 1.
    keys.push_back(seqKey(id));
    for (const auto& key : keys) {
      auto r = tx.Delete(key);
      if (!r && !r.error().Is(base::ErrorKind::kNotFound)) return r;
    }
    return {};
  });
}

}  // namespace talmo::chathistory
