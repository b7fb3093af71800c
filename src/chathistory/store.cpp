#include "chathistory/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "kvstore/db.h"

namespace talmo::chathistory {

namespace stdfs = std::filesystem;
using base::Error;
using base::Result;
using base::Wrap;

// One open database of the process, shared by every handle on its absolute path.
struct sharedDB {
  std::shared_ptr<kvstore::DB> db;
  int64_t refs = 0;
};

namespace {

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

std::unique_ptr<Store> NewStore(std::string_view workspace_root) {
  std::unique_ptr<Store> s(new Store());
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

Result<std::shared_ptr<kvstore::DB>> Store::open() {
  std::lock_guard lk(mu_);
  if (openErr_) return std::unexpected(*openErr_);
  if (closed_) return ClosedError();
  if (shared_) return shared_->db;

  auto abs = base::fs::AbsPath(path_);
  if (!abs) return std::unexpected(abs.error());
  const stdfs::path dir = stdfs::path(*abs).parent_path();
  if (auto mk = base::fs::MkdirAll(dir, 0700); !mk) {
    return std::unexpected(Wrap("create chat database directory", mk.error()));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(
        Wrap("secure chat database directory", base::ErrnoError("chmod " + dir.string(), errno)));
  }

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
    int err = errno;
    (void)db->Close();
    return std::unexpected(Wrap("secure chat database", base::ErrnoError("chmod " + *abs, err)));
  }
  auto entry = std::make_shared<sharedDB>();
  entry->db = db;
  entry->refs = 1;
  table.emplace(*abs, entry);
  path_ = *abs;
  shared_ = entry;
  return db;
}

Result<void> Store::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  if (!shared_) return {};
  std::lock_guard table_lock(TableMutex());
  std::shared_ptr<sharedDB> entry = std::move(shared_);
  if (--entry->refs > 0) return {};
  Table().erase(path_);
  return entry->db->Close();
}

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
    if (!existing.error().Is(base::ErrorKind::kNotFound)) return std::unexpected(existing.error());
    return tx.Set(chatKey(c->id), value);
  }));
  return c;
}

Result<void> Store::Save(Chat chat) {
  auto c = normalizeChat(std::move(chat));
  if (!c) return std::unexpected(c.error());
  const std::string value = EncodeChat(*c);
  auto db = open();
  if (!db) return std::unexpected(db.error());
  return (*db)->Update([&](kvstore::Tx& tx) { return tx.Set(chatKey(c->id), value); });
}

Result<Chat> Store::Get(std::string_view id) {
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

Result<std::vector<Chat>> Store::List(std::string_view cwd, std::string_view kind) {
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

Result<std::optional<Chat>> Store::FindPTY(std::string_view cwd, std::string_view vuz_session_id,
                                           int64_t slot) {
  auto chats = List(cwd, "pty");
  if (!chats) return std::unexpected(chats.error());
  for (Chat& c : *chats) {
    if (c.vuz_session_id == vuz_session_id && c.slot == slot) return std::optional<Chat>(std::move(c));
  }
  return std::optional<Chat>();
}

Result<Record> Store::Append(std::string_view chat_id, std::string_view type,
                             std::string_view source,
                             const std::optional<base::json::Value>& payload) {
  if (payload) {
    base::json::Writer probe;
    probe.Value(*payload);
    if (!probe.Ok()) return base::Fail(probe.ErrorText(), base::ErrorKind::kInvalid);
  }
  TALMO_TRY(CheckChatID(chat_id));
  auto db = open();
  if (!db) return std::unexpected(db.error());
  Record rec;
  TALMO_TRY((*db)->Update([&](kvstore::Tx& tx) -> Result<void> {
    auto header = tx.Get(chatKey(chat_id));
    if (!header) return std::unexpected(header.error());

    uint64_t counter = 0;
    bool counter_ok = false;
    auto seq = tx.Get(seqKey(chat_id));
    if (seq) {
      auto [end, ec] = std::from_chars(seq->data(), seq->data() + seq->size(), counter);
      counter_ok = ec == std::errc() && end == seq->data() + seq->size() && !seq->empty();
    } else if (!seq.error().Is(base::ErrorKind::kNotFound)) {
      return std::unexpected(seq.error());
    }
    if (!counter_ok) {
      // A missing or unreadable counter restarts after the highest record present, so no
      // existing record is ever overwritten.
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
    }
    if (counter == UINT64_MAX) return base::Fail("chat sequence exhausted", base::ErrorKind::kInvalid);

    rec.schema_version = std::string(kRecordSchemaVersion);
    rec.chat_id = std::string(chat_id);
    rec.sequence = counter + 1;
    rec.type = std::string(type);
    rec.source = std::string(source);
    rec.occurred_at = base::ZonedTime{clock_->Now(), 0};
    rec.payload = payload;
    auto encoded = EncodeRecord(rec);
    if (!encoded) return std::unexpected(encoded.error());
    TALMO_TRY(tx.Set(recordKey(chat_id, rec.sequence), *encoded));
    TALMO_TRY(tx.Set(seqKey(chat_id), std::to_string(rec.sequence)));

    auto chat = DecodeChat(*header);
    if (!chat) return std::unexpected(chat.error());
    chat->updated_at = rec.occurred_at;
    return tx.Set(chatKey(chat_id), EncodeChat(*chat));
  }));
  return rec;
}

Result<std::vector<Record>> Store::Records(std::string_view chat_id,
                                           std::vector<Record>* read_before_error) {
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
  TALMO_TRY(CheckChatID(id));
  auto db = open();
  if (!db) return std::unexpected(db.error());
  return (*db)->Update([&](kvstore::Tx& tx) -> Result<void> {
    std::vector<std::string> keys;
    TALMO_TRY(tx.AscendKeys(recordPrefix(id) + "*", [&](std::string_view key, std::string_view) {
      if (IsRecordKeyOf(key, id)) keys.emplace_back(key);
      return true;
    }));
    keys.push_back(chatKey(id));
    keys.push_back(seqKey(id));
    for (const auto& key : keys) {
      auto r = tx.Delete(key);
      if (!r && !r.error().Is(base::ErrorKind::kNotFound)) return r;
    }
    return {};
  });
}

}  // namespace talmo::chathistory
