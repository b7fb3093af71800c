/*
 * Creates, reopens, appends to and closes chat sessions, each kept either as a JSON-lines file or
 * as a chat in a database. The root's last path element picks the kind when a session is created,
 * the locator prefix when it is reopened. Both kinds then share one Impl, whose AppendRawLine
 * sends each row to the database, the file or a spill file. OpenSession replays the rows to
 * rebuild the transcript. From opening until Close a session holds a shared lock on its file, or
 * on a mark file beside the database if that could be made, which lets other processes notice it.
 */
#include "pellix/session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <span>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "pellix/core/agent.h"
#include "pellix/session/internal.h"

namespace pellix::session {

namespace stdfs = std::filesystem;
namespace json = talmo::base::json;
namespace chathistory = talmo::chathistory;
using provider::Message;

namespace {

// Reads the time through SessionClock, so a replaced clock also governs the start time in the meta
// row. The 0 is the zone offset.
base::ZonedTime NowUTC() { return base::ZonedTime{SessionClock()->Now(), 0}; }

// True while the descriptor's file is still linked under some name: a file unlinked by a
// concurrent prune before we locked it would swallow every row we append.
base::Result<bool> StillLinked(int fd, const std::string& path) {
  struct stat st {};
  // Asks the descriptor, not the path: the path may by now name another file, while the descriptor
  // stays with the one that was opened.
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  return st.st_nlink > 0;
}

}  // namespace

// Hands out a reference to the pointer itself, so assigning through it swaps the clock for the
// whole process. File names and start times both follow it.
base::Clock*& SessionClock() {
  static base::Clock* clock = &base::RealClock();
  return clock;
}

// Only the last path element counts, in any letter case: "/w/Chat.DB" is a database root,
// "/w/chat.db/x" is not. The path is cleaned first because filename() is empty for a path that
// ends in a slash. The disk is not consulted.
bool IsDatabaseRoot(std::string_view root) {
  const std::string clean = base::fs::CleanPath(root);
  return talmo::base::text::ToLower(stdfs::path(clean).filename().string()) == "chat.db";
}

bool IsDatabaseLocator(std::string_view path) { return path.starts_with("chatdb:"); }

std::string SessionsDir(std::string_view root, std::string_view cwd) {
  base::crypto::Sha256Digest d = base::crypto::Sha256Sum(cwd);
  // The first 8 bytes of the digest give a 16-digit folder name. The working directory is hashed
  // as spelled, so "/w" and "/w/" lead to different folders; callers must pass the same spelling
  // to find a session again.
  std::string key = base::encoding::HexEncode(std::span<const uint8_t>(d.data(), 8));
  return (stdfs::path(root) / "sessions" / key).string();
}

std::string SessionFileName(base::SysTime now, std::string_view uuid) {
  const std::string t = base::FormatRFC3339(now);  // YYYY-MM-DDThh:mm:ssZ
  // The offsets step over the dashes, the T and the colons, so a time of 07:08:09 becomes 070809.
  // Names therefore sort by second, and the first 8 characters of the UUID tell apart sessions
  // begun within the same second.
  std::string name = t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) +
                     t.substr(14, 2) + t.substr(17, 2);
  return name + "-" + std::string(uuid.substr(0, 8)) + ".jsonl";
}

base::Result<std::string> MakeSessionsDir(std::string_view root, std::string_view cwd) {
  std::string dir = SessionsDir(root, cwd);
  // Inside a workspace's .talmo no link is followed from the workspace down.
  TALMO_TRY(base::fs::EnsurePrivateDirUnder(base::fs::ParentOfElement(dir, ".talmo"), dir));
  return dir;
}

base::Result<base::Fd> CreateSessionFile(const std::string& path) {
  // Only a file that was unlinked between open and lock leads to another attempt. Any error ends
  // the loop at once, including a name that already exists, which O_EXCL refuses.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
    base::Fd owned(fd);
    // The lock is shared, so several processes may append to one session, while an exclusive
    // attempt by anyone else fails for as long as this descriptor holds it.
    TALMO_TRY(base::fs::LockFd(owned.get(), base::fs::LockMode::kShared, path));
    auto linked = StillLinked(owned.get(), path);
    if (!linked) return std::unexpected(linked.error());
    if (*linked) return owned;
  }
  return base::Fail("open " + path + ": removed while being created");
}

base::Result<base::Fd> OpenSessionFileForAppend(const std::string& path) {
  // Without O_CREAT a missing file is an error. Nor is an unlinked file tried again, as in
  // CreateSessionFile: its rows are gone from the path, and a new empty file would not be the
  // session asked for.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  base::Fd owned(fd);
  TALMO_TRY(base::fs::LockFd(owned.get(), base::fs::LockMode::kShared, path));
  auto linked = StillLinked(owned.get(), path);
  if (!linked) return std::unexpected(linked.error());
  if (!*linked) return base::Fail("open " + path + ": session file was removed");
  return owned;
}

// ---- Open elsewhere -------------------------------------------------------------------------

namespace {

// Whether a live process other than this one holds `fd`'s file open (a session's shared lock):
// the line that says so, naming it.
std::optional<std::string> HeldElsewhere(int fd, const std::string& path, std::string_view what) {
  auto free = base::fs::TryLockFd(fd, base::fs::LockMode::kExclusive, path);
  if (!free) return std::nullopt;
  // Getting the exclusive lock shows that nobody else holds the file. It is given up at once, so
  // this is only a test and the caller must still take its own shared lock.
  if (*free) {
    base::fs::UnlockFd(fd);
    return std::nullopt;
  }
  // This process holding it (resuming the session it has open) is no other process.
  const std::optional<base::fs::LockHolder> holder = base::fs::FindLockHolder(fd);
  // A holder that cannot be determined is treated as another process, so the warning is still
  // given, with whatever description DescribeLockHolder has for it.
  if (holder && holder->Pid == ::getpid()) return std::nullopt;
  return "session " + std::string(what) + " is open in another process, " +
         base::fs::DescribeLockHolder(holder) +
         ": both now write to it; each one's messages are kept, and each sees only its own until resumed again";
}

// A database chat's open mark: a file beside the database, named by the chat, that every process
// with the chat open holds a shared lock on. It lies in the working tree, where the agent can
// plant or lock what it likes: the mark only informs, so it is never waited for.
base::Result<base::Fd> MarkChatOpen(const std::string& db_path, std::string_view chat_id, std::string_view what,
                                    std::vector<std::string>* warnings, std::string* mark_path) {
  const stdfs::path dir = stdfs::path(db_path).parent_path() / "pellix-open";
  TALMO_TRY(base::fs::EnsurePrivateDirUnder(stdfs::path(db_path).parent_path(), dir));
  const base::crypto::Sha256Digest sum = base::crypto::Sha256Sum(chat_id);
  // Hashing the chat id turns it into a plain name of 32 hex digits, whatever characters the id
  // contains.
  const stdfs::path mark = dir / base::encoding::HexEncode(std::span<const uint8_t>(sum.data(), 16));
  // O_NONBLOCK keeps the open itself from waiting, for example on a FIFO that lies under this
  // name.
  auto fd = base::fs::OpenFileUnder(dir, mark, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(fd.error());
  // This test has to come before our own shared lock. HeldElsewhere unlocks the descriptor when it
  // finds no other holder, which would drop a lock taken earlier on the same descriptor.
  if (warnings != nullptr) {
    if (auto held = HeldElsewhere(fd->get(), mark.string(), what)) warnings->push_back(std::move(*held));
  }
  // Shared locks get along with each other, so this is refused only while someone has the mark
  // exclusively, if only for the moment of a HeldElsewhere test. Both callers carry on without a
  // mark then.
  auto got = base::fs::TryLockFd(fd->get(), base::fs::LockMode::kShared, mark);
  if (!got) return std::unexpected(got.error());
  if (!*got) {
    return base::Fail("lock " + mark.string() + ": held by " +
                      base::fs::DescribeLockHolder(base::fs::FindLockHolder(fd->get())));
  }
  // Set only once the lock is held, so a failed attempt leaves the path empty and UnmarkChatOpen
  // does nothing.
  if (mark_path != nullptr) *mark_path = mark.string();
  return std::move(*fd);
}

// Removes the open mark when no other process holds it (the last one out takes it away).
void UnmarkChatOpen(base::Fd& fd, const std::string& path) {
  if (fd.get() < 0 || path.empty()) return;
  // Asking for the exclusive lock succeeds only when ours was the last one. The unlink happens
  // before the descriptor is closed, while that lock is still held.
  if (auto alone = base::fs::TryLockFd(fd.get(), base::fs::LockMode::kExclusive, path); alone && *alone) {
    ::unlink(path.c_str());
  }
  (void)fd.Close();
}

std::string& SpillDirSetting() {
  static std::string dir;
  return dir;
}
std::mutex& SpillDirMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Has to be called before a database write fails: with no folder set, StartSpill gives up and the
// append returns the database error. A session that is already spilling keeps its file.
void SetSpillDir(std::string dir) {
  std::lock_guard lk(SpillDirMu());
  SpillDirSetting() = std::move(dir);
}

namespace {

// Moves a database session's writing to a JSON-lines file in the spill folder after `failed`:
// the file opens with the session's meta row, so `--session <file>` resumes it.
base::Result<void> StartSpill(Session::Impl& s, const base::Error& failed) {
  std::string dir;
  {
    // The setting is copied under the mutex and the lock released before any file work, so slow
    // disk calls do not hold up SetSpillDir.
    std::lock_guard lk(SpillDirMu());
    dir = SpillDirSetting();
  }
  if (dir.empty()) return base::Fail("no spill folder");
  TALMO_TRY(base::fs::EnsurePrivateDir(dir));
  auto name_id = base::NewUUIDv4();
  if (!name_id) return std::unexpected(name_id.error());
  const std::string path = (stdfs::path(dir) / SessionFileName(SessionClock()->Now(), *name_id)).string();
  auto fd = CreateSessionFile(path);
  if (!fd) return std::unexpected(fd.error());
  auto meta = MetaRow(s.meta);
  if (!meta) return std::unexpected(meta.error());
  TALMO_TRY(base::fs::WriteAll(fd->get(), *meta + "\n", path));
  // Assigned only after the meta row is written. AppendRawLine takes an open spill descriptor as
  // the sign that writing has moved, so a failure before this point leaves the session on the
  // database and the next append tries it again.
  s.spill = std::move(*fd);
  s.spill_path = path;
  const std::string db = s.store ? s.store->DatabasePath() : std::string("the chat database");
  // Kept on the session until TakeWarning collects it, since the append that caused the switch can
  // itself succeed.
  s.warning = "chat history " + db + " could not be written (" + failed.Text() +
              "); this session's messages are kept in " + path + " instead (resume it with --session " + path + ")";
  return {};
}

}  // namespace

// ---- Locators -------------------------------------------------------------------------------

std::string DatabaseLocator(std::string_view root, std::string_view chat_id) {
  // A relative root is made absolute, so the locator still works from another directory. If that
  // fails, the cleaned path is used as it is.
  std::string path = base::fs::CleanPath(root);
  if (auto abs = base::fs::AbsPath(root)) path = *abs;
  // The URL-safe Base64 alphabet has no colon, so the first colon after the prefix always ends the
  // path, even when the path or the chat id contains one.
  return "chatdb:" + base::encoding::Base64Encode(path, base::encoding::kRawURLBase64) + ":" +
         std::string(chat_id);
}

base::Result<ParsedLocator> ParseDatabaseLocator(std::string_view locator) {
  if (!IsDatabaseLocator(locator)) return base::Fail("not a chat database locator");
  // Skips the 7 characters of "chatdb:". For "chatdb:L3c:abc" the rest is "L3c:abc" with its colon
  // at 3, which gives the path "/w" and the chat id "abc".
  std::string_view rest = locator.substr(7);
  size_t colon = rest.find(':');
  // The chat id may not be empty. Further colons are allowed and stay part of the id.
  if (colon == std::string_view::npos || colon + 1 == rest.size()) {
    return base::Fail("invalid chat database locator");
  }
  auto path = base::encoding::Base64Decode(rest.substr(0, colon), base::encoding::kRawURLBase64);
  if (!path) return std::unexpected(base::Wrap("decode chat database locator", path.error()));
  return ParsedLocator{std::move(*path), std::string(rest.substr(colon + 1))};
}

// ---- Session --------------------------------------------------------------------------------

Session::Session() = default;
// A destructor cannot report failure, so a caller who needs to know whether closing worked must
// call Close first.
Session::~Session() { (void)Close(); }
Session::Session(Session&&) noexcept = default;
// The session held so far is closed before it is replaced. Letting the pointer drop its Impl
// instead would skip Close's work, such as deleting an unused session and taking away its open
// mark. The self check keeps a session from closing itself.
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Session MakeSession(std::unique_ptr<Session::Impl> impl) {
  Session s;
  s.impl_ = std::move(impl);
  return s;
}

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

// The reference points into Impl and is valid only until the session is closed or assigned to. A
// closed or moved-from session gives an empty string.
const std::string& Session::ID() const { return impl_ ? impl_->id : EmptyString(); }
const std::string& Session::Path() const { return impl_ ? impl_->path : EmptyString(); }
const SessionMeta& Session::Meta() const {
  static const SessionMeta empty;
  return impl_ ? impl_->meta : empty;
}

// Takes one encoded row without its newline. If the database refuses it and a spill can be
// started, the same row goes to the spill file, as the line after the meta row, and the call
// succeeds. If no spill can be started, the caller gets the database error, not the reason the
// spill failed.
base::Result<void> Session::Impl::AppendRawLine(std::string_view type, const std::string& row) {
  if (store && spill.get() < 0) {
    // The store takes parsed JSON, so the text is parsed again here. A row that does not parse is
    // returned as an error and does not start a spill, since the database is not at fault.
    auto payload = json::Parse(row);
    if (!payload) return std::unexpected(payload.error());
    auto r = store->Append(id, type, "pellix", *payload);
    if (r) return {};
    // The database lies in the working tree: a lock the agent holds or a damaged file must not
    // cost the conversation, nor a wait on every later row.
    if (!StartSpill(*this, r.error())) return std::unexpected(r.error());
  }
  // Once the spill is open, the branch above is no longer entered: the database gets no further
  // rows from this session.
  if (spill.get() >= 0) return base::fs::WriteAll(spill.get(), row + "\n", spill_path);
  // One write per row: the row has reached the file when the call returns, and rows of
  // appenders do not interleave.
  return base::fs::WriteAll(fd.get(), row + "\n", file_path);
}

// Like the other append calls, this succeeds without doing anything on a closed session. The count
// goes up only after the row is written, and Close reads it to decide whether the session was
// used.
base::Result<void> Session::AppendMessage(const Message& m) {
  if (!impl_) return {};
  auto row = MessageRow(m);
  if (!row) return std::unexpected(row.error());
  TALMO_TRY(impl_->AppendRawLine("message", *row));
  ++impl_->appended;
  return {};
}

base::Result<void> Session::AppendCompaction(const std::vector<Message>& msgs) {
  if (!impl_) return {};
  auto row = CompactionRow(msgs);
  if (!row) return std::unexpected(row.error());
  TALMO_TRY(impl_->AppendRawLine("compaction", *row));
  // Replaces the count instead of adding to it: 40 messages compacted to 3 leave 3, and the next
  // message makes it 4.
  impl_->appended = static_cast<int64_t>(msgs.size());
  return {};
}

base::Result<void> Session::AppendUsage(const provider::Usage& usage,
                                        const provider::Usage& cumulative) {
  if (!impl_) return {};
  auto row = UsageRow(usage, cumulative);
  if (!row) return std::unexpected(row.error());
  // Usage rows are not counted in `appended`, so they alone do not keep a new session from being
  // removed by Close.
  return impl_->AppendRawLine("usage", *row);
}

base::Result<void> Session::UpdateModel(std::string_view prov, std::string_view model) {
  if (!impl_) return {};
  // The change is appended as a complete new meta row and the earlier one stays. OpenSession takes
  // the last meta row it can read, so the newest model wins on resuming.
  impl_->meta.provider = std::string(prov);
  impl_->meta.model = std::string(model);
  auto row = MetaRow(impl_->meta);
  if (!row) return std::unexpected(row.error());
  return impl_->AppendRawLine("meta", *row);
}

base::Result<void> Session::Close() {
  if (!impl_) return {};
  // Taking the Impl out first makes a second Close, including the destructor's, return at once.
  std::unique_ptr<Impl> s = std::move(impl_);
  // Only the creating functions set `fresh`, so a session that was reopened is kept even if
  // nothing was added to it.
  const bool unused = s->fresh && s->appended == 0;
  if (s->store) {
    // The chat must be deleted while the store is still open, and the store is therefore closed
    // last.
    if (unused) (void)s->store->Delete(s->id);
    UnmarkChatOpen(s->open_mark, s->open_mark_path);
    if (s->spill.get() >= 0) {
      if (unused) ::unlink(s->spill_path.c_str());
      (void)s->spill.Close();
    }
    return s->store->Close();
  }
  // The file is removed while we still hold its lock, so no prune races us for it.
  if (unused) ::unlink(s->file_path.c_str());
  if (s->fd.Close() != 0) return base::Fail(base::ErrnoError("close " + s->file_path, errno));
  return {};
}

// Gives the warning once; later calls return "" until another is set.
std::string Session::TakeWarning() { return impl_ ? std::exchange(impl_->warning, std::string()) : std::string(); }

Session::Impl* ImplOf(Session& s) { return s.impl_.get(); }

// The pointer stays owned by the session and ends with it. It is null for file sessions and closed
// ones.
chathistory::Store* SessionStore(Session& s) {
  Session::Impl* impl = ImplOf(s);
  return impl ? impl->store.get() : nullptr;
}

// ---- Creating -------------------------------------------------------------------------------

base::Result<Session> NewSessionAt(const std::string& path, std::string_view cwd,
                                   std::string_view prov, std::string_view model,
                                   std::string_view version) {
  // This id goes into the meta row and is the session's identity. It differs from the UUID that
  // NewSession puts into the file name, so the name cannot be used to derive the id.
  auto id = base::NewUUIDv4();
  if (!id) return std::unexpected(id.error());
  auto fd = CreateSessionFile(path);
  if (!fd) return std::unexpected(fd.error());
  auto impl = std::make_unique<Session::Impl>();
  impl->id = *id;
  impl->path = path;
  impl->file_path = path;
  impl->fd = std::move(*fd);
  impl->meta = SessionMeta{.id = *id,
                           .cwd = std::string(cwd),
                           .model = std::string(model),
                           .provider = std::string(prov),
                           .started = NowUTC(),
                           .version = std::string(version)};
  impl->fresh = true;
  auto row = MetaRow(impl->meta);
  // A failure to encode the row and a failure to write it end in the same result, so one cleanup
  // path below serves both.
  base::Result<void> wrote = row ? impl->AppendRawLine("meta", *row)
                                 : base::Result<void>(std::unexpected(row.error()));
  if (!wrote) {
    // The file stays as it is; only the handle goes.
    (void)impl->fd.Close();
    return std::unexpected(wrote.error());
  }
  return MakeSession(std::move(impl));
}

// From `seed` only the title, parent, fork point and hidden flag are used; any other member is
// ignored. NewSession passes an empty seed for a chat that is not a fork.
base::Result<Session> NewDatabaseSession(std::string_view root, std::string_view cwd,
                                         std::string_view prov, std::string_view model,
                                         std::string_view version, const SessionMeta& seed) {
  const std::string db_path = base::fs::CleanPath(root);
  auto store = chathistory::NewStoreAt(db_path);
  chathistory::Chat chat;
  chat.kind = "pellix";
  chat.source = "native";
  chat.cwd = std::string(cwd);
  chat.provider = std::string(prov);
  chat.model = std::string(model);
  chat.title = seed.title;
  chat.parent_id = seed.parent;
  chat.fork_point = seed.fork_point;
  chat.hidden = seed.hide_from_sessions;
  // The store settles the id and the start time, so the locator and the meta below are built from
  // the chat it returns.
  auto created = store->Create(std::move(chat));
  if (!created) {
    (void)store->Close();
    return std::unexpected(created.error());
  }
  auto impl = std::make_unique<Session::Impl>();
  impl->id = created->id;
  impl->path = DatabaseLocator(db_path, created->id);
  impl->meta = SessionMeta{.id = created->id,
                           .cwd = created->cwd,
                           .model = std::string(model),
                           .provider = std::string(prov),
                           .started = created->started_at,
                           .version = std::string(version),
                           .title = seed.title,
                           .parent = seed.parent,
                           .fork_point = seed.fork_point,
                           .hide_from_sessions = seed.hide_from_sessions};
  impl->store = std::move(store);
  impl->fresh = true;
  // Marked open for other processes that would resume it; without the mark it is only not said.
  if (auto mark = MarkChatOpen(db_path, created->id, created->id, nullptr, &impl->open_mark_path)) {
    impl->open_mark = std::move(*mark);
  }
  auto row = MetaRow(impl->meta);
  base::Result<void> wrote = row ? impl->AppendRawLine("meta", *row)
                                 : base::Result<void>(std::unexpected(row.error()));
  if (!wrote) {
    (void)impl->store->Delete(impl->id);
    (void)impl->store->Close();
    return std::unexpected(wrote.error());
  }
  return MakeSession(std::move(impl));
}

base::Result<Session> NewSession(std::string_view root, std::string_view cwd,
                                 std::string_view prov, std::string_view model,
                                 std::string_view version) {
  if (IsDatabaseRoot(root)) return NewDatabaseSession(root, cwd, prov, model, version, {});
  auto dir = MakeSessionsDir(root, cwd);
  if (!dir) return std::unexpected(dir.error());
  auto name_id = base::NewUUIDv4();
  if (!name_id) return std::unexpected(name_id.error());
  const std::string path =
      (stdfs::path(*dir) / SessionFileName(SessionClock()->Now(), *name_id)).string();
  return NewSessionAt(path, cwd, prov, model, version);
}

base::Result<Session> NewSessionAtPath(std::string_view path, std::string_view cwd,
                                       std::string_view prov, std::string_view model,
                                       std::string_view version) {
  const stdfs::path p(path);
  // A bare file name has no parent directory to make. The file itself must not exist yet, since
  // CreateSessionFile refuses to open an existing one.
  if (p.has_parent_path()) TALMO_TRY(base::fs::MkdirAll(p.parent_path(), 0700));
  return NewSessionAt(std::string(path), cwd, prov, model, version);
}

// ---- Reopening ------------------------------------------------------------------------------

base::Result<OpenedSession> OpenSession(std::string_view path) {
  SessionMeta meta;
  std::vector<Message> transcript;
  std::vector<std::string> warnings;
  // Replays the rows in order, each changing the state left by those before it. Rows that cannot
  // be read are passed over, so one damaged line does not cost the rest of the session. Usage and
  // other kinds add nothing here.
  auto walked = ForEachSessionLine(path, [&](std::string_view line) -> base::Result<void> {
    auto type = RowType(line);
    if (!type) return {};
    if (*type == "meta") {
      auto row = DecodeLine(line);
      // The last readable meta row wins, which is how a change made by UpdateModel takes effect. A
      // meta row that does not decode leaves the earlier meta in place.
      if (row) meta = row->meta.value_or(SessionMeta{});
    } else if (*type == "message") {
      auto m = provider::HydrateMessage(line);
      if (m && !m->content.empty()) transcript.push_back(std::move(*m));
    } else if (*type == "compaction") {
      auto msgs = provider::HydrateCompaction(line);
      // A compaction stands for everything before it: five messages, a compaction to two and one
      // more message give a transcript of three. If it cannot be read, the messages collected so
      // far are kept.
      if (msgs) transcript = std::move(*msgs);
    }
    return {};
  }, &warnings);
  if (!walked) return std::unexpected(walked.error());
  // Runs after the last row because a compaction may still replace the whole transcript while the
  // walk goes on.
  transcript = core::RepairToolUseResultPairs(std::move(transcript));

  auto impl = std::make_unique<Session::Impl>();
  impl->path = std::string(path);
  if (IsDatabaseLocator(path)) {
    auto loc = ParseDatabaseLocator(path);
    if (!loc) return std::unexpected(loc.error());
    // The chat named by the locator is the one appended to, whatever id its meta rows carry
    // (an imported file brings its own later meta rows along).
    meta.id = loc->chat_id;
    impl->store = chathistory::NewStoreAt(base::fs::CleanPath(loc->db_path));
    auto mark = MarkChatOpen(base::fs::CleanPath(loc->db_path), loc->chat_id, loc->chat_id, &warnings,
                             &impl->open_mark_path);
    if (mark) {
      impl->open_mark = std::move(*mark);
    } else {
      // The session opens all the same: the mark only informs other processes, so failing to set
      // it is a warning and not an error.
      warnings.push_back("chat " + loc->chat_id + " could not be marked open (" + mark.error().Text() +
                         "); another process resuming it will not be told it is open here");
    }
  } else {
    // The test uses a descriptor of its own and comes before our shared lock is taken below. If
    // the probe cannot be opened, as for a symbolic link because of O_NOFOLLOW, the test is
    // skipped without a word and the open below decides.
    if (int probe = ::open(impl->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); probe >= 0) {
      base::Fd owned(probe);
      if (auto held = HeldElsewhere(probe, impl->path, impl->path)) warnings.push_back(std::move(*held));
    }
    auto fd = OpenSessionFileForAppend(impl->path);
    if (!fd) return std::unexpected(fd.error());
    impl->fd = std::move(*fd);
    impl->file_path = impl->path;
  }
  // For a file the id is that of the last readable meta row, and it stays empty if there was none.
  // For a database it was replaced above by the locator's chat id.
  impl->id = meta.id;
  impl->meta = std::move(meta);
  return OpenedSession{MakeSession(std::move(impl)), std::move(transcript), std::move(warnings)};
}

// ---- Texts ----------------------------------------------------------------------------------

namespace {
// Returns a view into the caller's text, which must outlive it. LastUserText keeps the string in a
// local for that reason.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// Passes over blocks of other kinds and empty texts. The text is not trimmed, so a block of spaces
// counts as text.
std::string FirstTextFromMessage(const Message& m) {
  for (const provider::Content& c : m.content) {
    if (const auto* t = c.get<provider::TextBlock>(); t != nullptr && !t->text.empty()) {
      return t->text;
    }
  }
  return "";
}

std::string FirstUserTextFromMessagesAfter(const std::vector<Message>& msgs, int64_t index) {
  // The message at `index` itself is included. A negative index starts at 0, and one past the end
  // finds nothing and gives "".
  for (size_t i = index < 0 ? 0 : static_cast<size_t>(index); i < msgs.size(); ++i) {
    if (msgs[i].role != provider::kRoleUser) continue;
    std::string t = FirstTextFromMessage(msgs[i]);
    if (!t.empty()) return t;
  }
  return "";
}

std::string FirstUserTextFromMessages(const std::vector<Message>& msgs) {
  return FirstUserTextFromMessagesAfter(msgs, 0);
}

std::string LastUserText(const std::vector<Message>& msgs) {
  // The test comes before the decrement, so the unsigned index never wraps inside the loop: three
  // messages are visited as 2, 1, 0, and an empty list not at all.
  for (size_t i = msgs.size(); i-- > 0;) {
    if (msgs[i].role != provider::kRoleUser) continue;
    const std::string text = FirstTextFromMessage(msgs[i]);
    std::string_view t = TrimSpace(text);
    // A message whose text is only white space is passed over in favour of an earlier one, whereas
    // FirstUserTextFromMessages would return it.
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace pellix::session
