/*
 * Keeps a project's events as JSON rows in a key-value database and their attachments as files
 * beside it. newStore fixes the paths and key prefixes; Open opens the database on first use, and
 * the operations reach it through there. Record writes the files and then a staged row,
 * MarkCommitted rewrites that row as committed, and List imports the older event directories
 * before it scans. The mutex guards just the opening and closing of the shared handle, so the
 * database work itself runs after it is released.
 */
#include "uievents/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "kvstore/db.h"

namespace talmo::uievents {

namespace stdfs = std::filesystem;
using base::Error;
using base::Result;
using base::Wrap;

namespace {

// Six random bytes add twelve hex digits after the time, which keeps apart events created at the
// same instant.
std::string NewEventID(base::SysTime now, std::string_view random) {
  return base::FormatIDTime(now) + "-" + base::encoding::HexEncode(random);
}

// The last element of an attachment key, as a file name. Only "/" separates elements here: a
// backslash is an ordinary character of a name.
std::string AttachmentName(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  // "logs/run.txt" and "logs/run.txt/" both give "run.txt", while "///" gives an empty name, which
  // IsAttachmentName turns down.
  size_t slash = key.rfind('/');
  if (slash != std::string_view::npos) key.remove_prefix(slash + 1);
  return std::string(base::text::TrimSpace(key));
}

// A name that stays one entry inside the event directory: "", "." and ".." are skipped, and a
// NUL would cut the path short.
bool IsAttachmentName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

}  // namespace

// The first 16 of the digest's 32 bytes, written as 32 hex digits. The text is hashed as given, so
// callers must pass the same form of a path to get the same hash.
std::string ProjectHash(std::string_view project_root) {
  auto sum = base::crypto::Sha256Sum(project_root);
  return base::encoding::HexEncode(std::span<const uint8_t>(sum.data(), 16));
}

// For "/p" this is "/p/.talmo/ui/events.db".
Result<std::string> DatabasePath(std::string_view project_root) {
  auto abs = base::fs::AbsPath(project_root);
  if (!abs) return std::unexpected(Wrap("resolve TALMO workspace directory", abs.error()));
  return (stdfs::path(*abs) / ".talmo" / "ui" / "events.db").string();
}

// Does not fail itself: an error in finding the path is stored, and the first operation that calls
// Open returns it.
std::unique_ptr<Store> NewStore(std::string_view project_root) {
  auto path = DatabasePath(project_root);
  if (!path) return newStore(project_root, "", path.error());
  return newStore(project_root, *path, std::nullopt);
}

std::unique_ptr<Store> newStore(std::string_view project_root, std::string db_path,
                                std::optional<Error> open_err) {
  std::unique_ptr<Store> s(new Store());
  auto abs = base::fs::AbsPath(project_root);
  // If the absolute form cannot be had, the cleaned path stands in, so the hash and prefixes below
  // still have a value.
  s->project_root_ = abs ? *abs : base::fs::CleanPath(project_root);
  const std::string h = ProjectHash(s->project_root_);
  s->db_path_ = std::move(db_path);
  // Read from the member because db_path was moved from on the line above. A database at
  // "/p/.talmo/ui/events.db" puts attachments in "/p/.talmo/ui/event-attachments/<hash>".
  s->attachment_root_ =
      (stdfs::path(s->db_path_).parent_path() / "event-attachments" / h).string();
  s->legacy_root_ = (stdfs::path(s->project_root_) / ".talmo" / "events").string();
  // The hash is part of each prefix, so a scan by prefix meets this project's rows alone.
  s->key_prefix_ = "event:v1:" + h + ":";
  s->session_prefix_ = "session:v1:" + h + ":";
  s->migration_key_ = "migration:v1:" + h + ":legacy-json";
  s->open_err_ = std::move(open_err);
  return s;
}

// A destructor cannot report the result; a caller that needs it calls Close first.
Store::~Store() { (void)Close(); }

std::string Store::Now() const { return base::FormatRFC3339Nano(clock_->Now(), 0); }

// Returns the shared handle, opening it on the first call. A failure is remembered and returned by
// later calls without another attempt, so recovering takes a new Store.
Result<std::shared_ptr<kvstore::DB>> Store::Open() {
  std::lock_guard lk(mu_);
  if (open_err_) return std::unexpected(*open_err_);
  if (db_) return db_;
  // Inside the project no link is followed on the way to the database's directory.
  const stdfs::path dir = stdfs::path(db_path_).parent_path();
  if (auto mk = base::fs::IsLexicallyWithin(project_root_, dir) ? base::fs::MkdirAllUnder(project_root_, dir, 0700)
                                                                 : base::fs::MkdirAll(dir, 0700);
      !mk) {
    open_err_ = mk.error();
    return std::unexpected(*open_err_);
  }
  kvstore::Options opts;
  opts.config.sync_policy = kvstore::SyncPolicy::kAlways;  // every write is synced
  auto opened = kvstore::DB::Open(db_path_, std::move(opts));
  if (!opened) {
    open_err_ = Wrap("open event database", opened.error());
    return std::unexpected(*open_err_);
  }
  std::shared_ptr<kvstore::DB> db(std::move(*opened));
  // The handle is stored only after the mode is set, so a database that could not be restricted to
  // its owner is closed and not handed out.
  if (::chmod(db_path_.c_str(), 0600) != 0) {
    // Saved before Close, which may change errno.
    int err = errno;
    (void)db->Close();
    open_err_ = Wrap("secure event database", base::ErrnoError("chmod " + db_path_, err));
    return std::unexpected(*open_err_);
  }
  db_ = db;
  return db;
}

// Closing twice is harmless, since the second call finds no handle. The handle is dropped even if
// closing fails, and a later Open opens the database again.
Result<void> Store::Close() {
  std::lock_guard lk(mu_);
  if (!db_) return {};
  auto r = db_->Close();
  db_.reset();
  return r;
}

// Stores one event as staged and returns it with its id, time and file entries filled in. Files
// come before the row, so a row is written only once its files are in place; a failure part of the
// way can leave files without a row.
Result<Event> Store::Record(Event ev, const std::map<std::string, std::string>& files) {
  // Opened first, so a store with a bad path writes no attachment anywhere.
  auto db = Open();
  if (!db) return std::unexpected(db.error());
  // One reading of the clock serves both the generated id and occurred_at, so the two agree.
  const base::SysTime now = clock_->Now();
  if (ev.id.empty()) {
    auto random = base::crypto::RandomBytes(6);
    if (!random) return std::unexpected(random.error());
    ev.id = NewEventID(now, *random);
  }
  // The id names the event's attachment directory: it must stay one element under the root.
  if (!base::fs::IsSafePathElement(ev.id)) {
    return base::Fail("invalid event id " + base::text::Quote(ev.id), base::ErrorKind::kInvalid);
  }
  if (ev.occurred_at.empty()) ev.occurred_at = base::FormatRFC3339Nano(now, 0);
  // Set whatever the caller passed: a recorded event starts as staged, with no commit time.
  ev.schema_version = std::string(kEventSchemaVersion);
  ev.status = std::string(kStatusStaged);
  ev.committed_at.clear();

  // An empty anchor is used when the directory lies outside the project, as with a database path
  // placed elsewhere.
  const stdfs::path dir = stdfs::path(attachment_root_) / ev.id;
  // Inside the project no link is followed on the way to the attachments.
  const stdfs::path anchor = base::fs::IsLexicallyWithin(project_root_, dir) ? stdfs::path(project_root_) : stdfs::path();
  if (auto mk = base::fs::MkdirAllUnder(anchor, dir, 0700); !mk) {
    return std::unexpected(Wrap("create event attachment directory", mk.error()));
  }
  for (const auto& [key, content] : files) {
    std::string name = AttachmentName(key);
    if (!IsAttachmentName(name)) continue;
    const stdfs::path path = dir / name;
    if (auto w = base::fs::WriteFileAtomicUnder(anchor, path, content, 0600); !w) {
      return std::unexpected(Wrap("write event attachment " + name, w.error()));
    }
    ev.files.push_back(File{name, path.string(), static_cast<int64_t>(content.size())});
  }
  // Sorted by name, so the order does not depend on the keys' directories: "a/z.txt" comes before
  // "b/c.txt" in the map but after it here.
  std::stable_sort(ev.files.begin(), ev.files.end(),
                   [](const File& a, const File& b) { return a.name < b.name; });

  const std::string exported = EncodeEventIndented(ev) + "\n";
  const stdfs::path export_path = dir / "event.json";
  if (auto w = base::fs::WriteFileAtomicUnder(anchor, export_path, exported, 0600); !w) {
    return std::unexpected(Wrap("write event export", w.error()));
  }
  // Added after the export is written because the entry holds the export's own size. The row and
  // the returned event therefore list "event.json" first, while the exported text does not mention
  // it.
  ev.files.insert(ev.files.begin(),
                  File{"event.json", export_path.string(), static_cast<int64_t>(exported.size())});

  const std::string key = key_prefix_ + ev.id;
  const std::string value = EncodeEvent(ev);
  TALMO_TRY((*db)->Update([&](kvstore::Tx& tx) { return tx.Set(key, value); }));
  return ev;
}

// Imports events from the older layout, one directory per event with an "event.json" inside, and
// then sets a marker key so that it happens once. List runs it on each call, and the marker makes
// the later calls short.
Result<void> Store::MigrateLegacy(kvstore::DB& db) {
  std::error_code ec;
  auto st = stdfs::status(legacy_root_, ec);
  // A missing directory can be reported through ec as well as in the status, so that one error is
  // let through to the check below.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(base::ErrnoError("stat " + legacy_root_, ec.value()));
  }
  if (!stdfs::exists(st)) {
    const std::string now = Now();
    return db.Update([&](kvstore::Tx& tx) -> Result<void> {
      // With nothing to import, the marker is set at once and an existing one keeps its time. A
      // directory that appears later is then not imported.
      if (tx.Get(migration_key_)) return {};
      return tx.Set(migration_key_, now);
    });
  }
  bool done = false;
  TALMO_TRY(db.View([&](kvstore::Tx& tx) -> Result<void> {
    done = tx.Get(migration_key_).has_value();
    return {};
  }));
  if (done) return {};

  std::vector<stdfs::directory_entry> entries;
  stdfs::directory_iterator it(legacy_root_, ec);
  if (ec) return std::unexpected(base::ErrnoError("open " + legacy_root_, ec.value()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish without
  // reaching its break; the error has to be checked again here.
  if (ec) return std::unexpected(base::ErrnoError("read " + legacy_root_, ec.value()));
  // Directory order is unspecified, and sorting makes the import repeatable: if two entries hold
  // the same id, the later name wins.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });

  std::vector<Event> kept;
  for (const auto& entry : entries) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is skipped, as are plain
    // files.
    if (!stdfs::is_directory(entry.symlink_status(type_ec)) || type_ec) continue;
    const std::string name = entry.path().filename().string();
    const stdfs::path file = entry.path() / "event.json";
    auto data = base::fs::ReadFile(file);
    if (!data) continue;  // unreadable: skipped
    auto ev = DecodeEvent(*data);
    // Unlike an unreadable file, one that does not decode stops the import before anything is
    // written. The marker stays unset, so the next List tries again.
    if (!ev) return std::unexpected(Wrap("decode legacy event " + name, ev.error()));
    if (ev->schema_version != kEventSchemaVersion) continue;
    // The export does not list itself, so its entry is added here as Record does for new events.
    ev->files.insert(ev->files.begin(),
                     File{"event.json", file.string(), static_cast<int64_t>(data->size())});
    kept.push_back(std::move(*ev));
  }
  const std::string now = Now();
  // Rows and marker go into one update, with the marker last, so it is not set when writing a row
  // fails.
  return db.Update([&](kvstore::Tx& tx) -> Result<void> {
    for (const Event& ev : kept) TALMO_TRY(tx.Set(key_prefix_ + ev.id, EncodeEvent(ev)));
    return tx.Set(migration_key_, now);
  });
}

// Returns staged and committed events together. Rows of another schema version are left out, but
// one row that does not decode fails the call.
Result<std::vector<Event>> Store::List() {
  auto db = Open();
  if (!db) return std::unexpected(db.error());
  TALMO_TRY(MigrateLegacy(**db));
  std::vector<Event> out;
  std::optional<Error> decode_err;
  TALMO_TRY((*db)->View([&](kvstore::Tx& tx) {
    return tx.AscendKeys(key_prefix_ + "*", [&](std::string_view, std::string_view value) {
      auto ev = DecodeEvent(value);
      if (!ev) {
        decode_err = Wrap("list cached events", ev.error());
        return false;
      }
      if (ev->schema_version == kEventSchemaVersion) out.push_back(std::move(*ev));
      return true;
    });
  }));
  if (decode_err) return std::unexpected(*decode_err);
  // Descending text order of occurred_at; equal times keep the order of the scan.
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return a.occurred_at > b.occurred_at; });
  return out;
}

// Marks the given events in one update, all with the same commit time. An empty list returns
// before the database is opened, and an event already committed gets the new time.
Result<void> Store::MarkCommitted(const std::vector<std::string>& ids, base::SysTime at) {
  if (ids.empty()) return {};
  auto db = Open();
  if (!db) return std::unexpected(db.error());
  const std::string committed_at = base::FormatRFC3339Nano(at, 0);
  return (*db)->Update([&](kvstore::Tx& tx) -> Result<void> {
    for (const std::string& id : ids) {
      const std::string key = key_prefix_ + id;
      auto value = tx.Get(key);
      if (!value) {
        // An id without a row is passed over; other read errors end the update.
        if (value.error().Is(base::ErrorKind::kNotFound)) continue;
        return std::unexpected(value.error());
      }
      auto ev = DecodeEvent(*value);
      if (!ev) return std::unexpected(ev.error());
      ev->status = std::string(kStatusCommitted);
      ev->committed_at = committed_at;
      TALMO_TRY(tx.Set(key, EncodeEvent(*ev)));
    }
    return {};
  });
}

}  // namespace talmo::uievents
