#include "kvstore/db.h"

#include <fcntl.h>

#include <charconv>
#include <filesystem>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "kvstore/format.h"
#include "kvstore/pattern.h"

namespace talmo::kvstore {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr size_t kRewriteBatchRecords = 1001;
constexpr size_t kRewriteBatchBytes = 64u * 1024 * 1024;
constexpr size_t kCopyChunk = 1 << 20;
// Bounds the retries when the file is replaced between opening and locking it.
constexpr int kMaxAttempts = 100;

std::unexpected<Error> ClosedError() {
  return base::Fail(std::string(kDatabaseClosed), ErrorKind::kInvalid);
}
std::unexpected<Error> InvalidDatabase() {
  return base::Fail(std::string(kInvalidDatabase), ErrorKind::kInvalid);
}
std::unexpected<Error> InUse(std::string message) {
  return base::Fail(Error(std::move(message), ErrorKind::kIO).WithCode(std::string(kInUse)));
}

Result<void> CheckConfig(const Config& config) {
  if (config.auto_shrink_percentage < 0 || config.auto_shrink_min_size < 0) {
    return base::Fail("invalid config", ErrorKind::kInvalid);
  }
  return {};
}

bool StartsFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Signed decimal with an optional sign, as the expiry part is written.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);  // from_chars takes only '-'
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A relative expiry another writer kept unsigned: a negative one comes out past the signed range.
bool IsUnsignedOverflow(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;  // from_chars takes no sign
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() &&
         v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

int64_t SaturatingMulAdd(int64_t base, int64_t seconds) {
  __int128 v = static_cast<__int128>(base) + static_cast<__int128>(seconds) * kNanosPerSecond;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t FloorSeconds(int64_t ns) {
  int64_t s = ns / kNanosPerSecond;
  if (ns % kNanosPerSecond < 0) --s;
  return s;
}

std::optional<int64_t> ExpirySeconds(int64_t expires_ns) {
  if (expires_ns == 0) return std::nullopt;
  return FloorSeconds(expires_ns);
}

}  // namespace

// ---- Tx ----------------------------------------------------------------------------------------

Result<std::string> Tx::Get(std::string_view key) const {
  auto it = db_->keys_.find(key);
  if (it == db_->keys_.end()) return base::Fail(std::string(kNotFound), ErrorKind::kNotFound);
  int64_t exp = it->second.second;
  if (exp != 0 && exp <= db_->NowNanos()) {
    return base::Fail(std::string(kNotFound), ErrorKind::kNotFound);
  }
  return it->second.first;
}

void Tx::Touch(const std::string& key) {
  if (flushed_ || rollback_.contains(key)) return;
  auto it = db_->keys_.find(key);
  if (it == db_->keys_.end()) {
    rollback_.emplace(key, std::nullopt);
  } else {
    rollback_.emplace(key, it->second);
  }
}

Result<void> Tx::Set(std::string_view key, std::string_view value,
                     std::optional<base::SysTime> expires) {
  if (!writable_) return base::Fail(std::string(kTxNotWritable), ErrorKind::kInvalid);
  int64_t exp = 0;
  if (expires) {
    // The file keeps whole seconds; memory keeps the same so a reload changes nothing.
    exp = FloorSeconds(expires->time_since_epoch().count()) * kNanosPerSecond;
    if (exp == 0) exp = 1;  // 0 means "no expiry"; the epoch is long past either way
  }
  std::string k(key);
  Touch(k);
  db_->Insert(k, std::string(value), exp);
  commits_.insert_or_assign(std::move(k), std::make_pair(std::string(value), exp));
  return {};
}

Result<void> Tx::Delete(std::string_view key) {
  if (!writable_) return base::Fail(std::string(kTxNotWritable), ErrorKind::kInvalid);
  auto it = db_->keys_.find(key);
  if (it == db_->keys_.end()) return base::Fail(std::string(kNotFound), ErrorKind::kNotFound);
  int64_t exp = it->second.second;
  std::string k(key);
  Touch(k);
  db_->Erase(k);
  commits_.insert_or_assign(std::move(k), std::nullopt);
  if (exp != 0 && exp <= db_->NowNanos()) {
    return base::Fail(std::string(kNotFound), ErrorKind::kNotFound);
  }
  return {};
}

Result<void> Tx::DeleteAll() {
  if (!writable_) return base::Fail(std::string(kTxNotWritable), ErrorKind::kInvalid);
  if (!flushed_) {
    saved_all_ = std::make_unique<DB::KeyMap>(std::move(db_->keys_));
    saved_exps_ = std::make_unique<std::set<std::pair<int64_t, std::string>>>(std::move(db_->exps_));
    flushed_ = true;
  }
  db_->keys_.clear();
  db_->exps_.clear();
  // "flushdb" covers every earlier change of this transaction.
  commits_.clear();
  return {};
}

Result<void> Tx::AscendKeys(std::string_view pattern,
                            const std::function<bool(std::string_view, std::string_view)>& fn) const {
  std::string_view prefix = PatternPrefix(pattern);
  bool prefix_only = pattern.size() == prefix.size() + 1 && pattern.back() == '*';
  int64_t now = db_->NowNanos();
  for (auto it = db_->keys_.lower_bound(prefix); it != db_->keys_.end(); ++it) {
    std::string_view key = it->first;
    if (!key.starts_with(prefix)) break;
    if (!prefix_only && !MatchPattern(pattern, key)) continue;
    int64_t exp = it->second.second;
    if (exp != 0 && exp <= now) continue;
    if (!fn(key, it->second.first)) break;
  }
  return {};
}

void Tx::Rollback() {
  if (flushed_) {
    db_->keys_ = std::move(*saved_all_);
    db_->exps_ = std::move(*saved_exps_);
  }
  for (auto& [key, state] : rollback_) {
    db_->Erase(key);
    if (state) db_->Insert(key, state->first, state->second);
  }
  rollback_.clear();
  commits_.clear();
  flushed_ = false;
}

Result<void> Tx::Commit() {
  if (!flushed_ && commits_.empty()) return {};
  DB& db = *db_;
  if (db.broken_) {
    Rollback();
    return std::unexpected(*db.broken_);
  }
  std::string buf;
  if (flushed_) AppendFlushDB(buf);
  for (const auto& [key, state] : commits_) {
    if (state) {
      AppendSet(buf, key, state->first, ExpirySeconds(state->second));
    } else {
      AppendDel(buf, key);
    }
  }
  // One write of the whole transaction on an O_APPEND file: records of two writers never mix.
  std::optional<Error> err;
  size_t written = 0;
  auto n = db.ops_->Write(db.fd_, buf);
  if (!n) {
    err = n.error();  // a failed write(2) wrote nothing
  } else {
    written = *n;
    if (written != buf.size()) {
      err = Error("write: short write (" + std::to_string(written) + " of " +
                      std::to_string(buf.size()) + " bytes)",
                  ErrorKind::kIO);
    }
  }
  // Our bytes end where the write left the offset. A failed append is cut off from there, not
  // from a size seen before the write: another process may have appended in between.
  Result<int64_t> end = db.file_size_;
  if (written > 0) {
    end = db.ops_->Tell(db.fd_);
    if (!end) {
      auto st = db.ops_->Stat(db.fd_);
      if (st) end = st->size;
    }
  }
  if (!err && !end) err = end.error();
  if (written > 0 && end) {
    // Our bytes start where the write put them; anything between there and what we knew of the
    // file is another process's, which memory does not hold.
    int64_t start = *end - static_cast<int64_t>(written);
    if (start < db.file_size_) {
      db.stale_from_ = 0;  // the file was cut under us: only a full replay is sure
    } else if (start > db.file_size_) {
      db.stale_from_ = std::min(db.stale_from_.value_or(db.file_size_), db.file_size_);
    }
  }
  if (!err && db.config_.sync_policy == SyncPolicy::kAlways) {
    if (auto s = db.ops_->Sync(db.fd_); !s) err = s.error();
  }
  if (err) {
    if (written > 0) {
      auto t = end ? db.ops_->Truncate(db.fd_, *end - static_cast<int64_t>(written))
                   : Result<void>(std::unexpected(end.error()));
      if (!t) {
        // A partial command left in the file would swallow the next append; refuse further writes.
        db.broken_ = base::Wrap("database file damaged by a failed write", t.error());
      }
    }
    Rollback();
    return std::unexpected(*err);
  }
  db.file_size_ = *end;
  db.dirty_ = db.config_.sync_policy != SyncPolicy::kAlways;
  rollback_.clear();
  commits_.clear();
  saved_all_.reset();
  saved_exps_.reset();
  return {};
}

// ---- DB ----------------------------------------------------------------------------------------

DB::DB(std::string path, Options opts)
    : path_(std::move(path)),
      opts_(std::move(opts)),
      ops_(opts_.file_ops ? opts_.file_ops : &DefaultFileOps()),
      clock_(opts_.clock ? opts_.clock : &base::RealClock()),
      config_(opts_.config) {}

DB::~DB() {
  if (fd_ >= 0 || background_.joinable()) (void)Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, Options opts) {
  TALMO_TRY(CheckConfig(opts.config));
  std::unique_ptr<DB> db(new DB(path, std::move(opts)));
  if (auto r = db->Attach(); !r) {
    db->closed_ = true;
    return std::unexpected(r.error());
  }
  if (db->opts_.background) {
    DB* self = db.get();
    db->background_ = std::jthread([self] { self->BackgroundLoop(); });
  }
  return db;
}

int64_t DB::NowNanos() const { return clock_->Now().time_since_epoch().count(); }

void DB::Insert(std::string key, std::string value, int64_t expires) {
  auto hint = keys_.end();
  if (keys_.empty() || keys_.rbegin()->first < key) {
    // Loading a rewritten file inserts in ascending order: append at the end without a search.
    auto it = keys_.emplace_hint(hint, std::move(key), Value(std::move(value), expires));
    if (expires != 0) exps_.emplace(expires, it->first);
    return;
  }
  auto [it, inserted] = keys_.try_emplace(std::move(key));
  if (!inserted && it->second.second != 0) exps_.erase({it->second.second, it->first});
  it->second = Value(std::move(value), expires);
  if (expires != 0) exps_.emplace(expires, it->first);
}

void DB::Erase(std::string_view key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  if (it->second.second != 0) exps_.erase({it->second.second, it->first});
  keys_.erase(it);
}

Result<int> DB::OpenLocked(LockMode* kind) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The file is never a link (a rewrite renames a plain file over its name): one put in its
    // place, where the database lives in a tree the agent writes, is refused rather than followed.
    auto fd = ops_->Open(path_, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(fd.error());
    auto fail = [&](const Error& e) {
      (void)ops_->Close(*fd);
      return std::unexpected(e);
    };
    // Alone with the file, the load may cut off a torn end; with others it only shares the file.
    auto alone = ops_->Lock(*fd, LockMode::kExclusive, false);
    if (!alone) return fail(alone.error());
    *kind = *alone ? LockMode::kExclusive : LockMode::kShared;
    if (!*alone) {
      if (auto sh = ops_->Lock(*fd, LockMode::kShared, true); !sh) return fail(sh.error());
    }
    // A rewrite may have renamed a new file over the path while we waited for the lock.
    auto mine = ops_->Stat(*fd);
    if (!mine) return fail(mine.error());
    auto named = ops_->StatPath(path_);
    if (named && named->dev == mine->dev && named->ino == mine->ino) return *fd;
    (void)ops_->Close(*fd);
    if (!named && !named.error().Is(ErrorKind::kNotFound)) return std::unexpected(named.error());
  }
  return base::Fail("open " + path_ + ": the file keeps being replaced", ErrorKind::kIO);
}

Result<bool> DB::Replaced() {
  auto mine = ops_->Stat(fd_);
  if (!mine) return std::unexpected(mine.error());
  auto named = ops_->StatPath(path_);
  if (!named) {
    // A rewrite renames, so the path never goes missing through one: the file was removed by
    // hand. Keep it rather than start over empty; our next rewrite puts it back.
    if (named.error().Is(ErrorKind::kNotFound)) return false;
    return std::unexpected(named.error());
  }
  return named->dev != mine->dev || named->ino != mine->ino;
}

Result<void> DB::Attach() {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    LockMode kind = LockMode::kShared;
    auto fd = OpenLocked(&kind);
    if (!fd) return std::unexpected(fd.error());
    const int old = std::exchange(fd_, *fd);
    keys_.clear();
    exps_.clear();
    stale_from_.reset();
    auto r = LoadFrom(0, kind == LockMode::kExclusive);
    bool replaced = false;
    if (r && kind == LockMode::kExclusive) {
      // Back to sharing. Where the conversion is not atomic a rewrite may slip in; then start over.
      auto sh = ops_->Lock(fd_, LockMode::kShared, true);
      auto rep = sh ? Replaced() : Result<bool>(std::unexpected(sh.error()));
      if (!rep) r = std::unexpected(rep.error());
      replaced = rep && *rep;
    }
    if (!r || replaced) {
      (void)ops_->Close(fd_);
      fd_ = old;
      if (!r) return r;
      continue;
    }
    if (old >= 0) (void)ops_->Close(old);
    dirty_ = false;
    base_size_ = 0;
    for (const auto& [key, v] : keys_) {
      base_size_ += SetRecordSize(key, v.first, ExpirySeconds(v.second));
    }
    return {};
  }
  return base::Fail("open " + path_ + ": the file keeps being replaced", ErrorKind::kIO);
}

Result<void> DB::LoadFrom(int64_t from, bool exclusive) {
  const int64_t now = NowNanos();
  auto info = ops_->Stat(fd_);
  if (!info) return std::unexpected(info.error());
  const int64_t mtime = info->mtime.time_since_epoch().count();
  CommandReader reader(*ops_, fd_, info->size, from);
  for (;;) {
    auto st = reader.Next();
    if (!st) return std::unexpected(st.error());
    if (*st == CommandReader::Status::kEnd) {
      file_size_ = info->size;
      return {};
    }
    if (*st == CommandReader::Status::kTruncated) break;
    TALMO_TRY(Apply(reader.parts(), mtime, now));
  }
  const int64_t whole = reader.end_offset();
  if (!exclusive) {
    // Another process has the file open, and the end may be its append still being written:
    // never cut under a live writer. What follows the whole commands is read (and, if still
    // torn, cut off) by the next rewrite, which has the file to itself.
    file_size_ = whole;
    stale_from_ = std::min(stale_from_.value_or(whole), whole);
    return {};
  }
  // No one else has the file, so no append is in flight: the end was torn by a crash, or a
  // damaged length runs past it. Cut it off, but keep the bytes.
  TALMO_TRY(SaveCutoff(whole, info->size));
  TALMO_TRY(ops_->Truncate(fd_, whole));
  file_size_ = whole;
  return {};
}

Result<void> DB::Apply(const std::vector<std::string_view>& parts, int64_t mtime, int64_t now) {
  if (parts.empty()) return {};
  std::string_view name = parts[0];
  if (StartsFold(name, "set")) {
    if (parts.size() == 3) {
      Insert(std::string(parts[1]), std::string(parts[2]), 0);
    } else if (parts.size() == 5) {
      bool ex = base::text::EqualFoldASCII(parts[3], "ex");
      if (!ex && !base::text::EqualFoldASCII(parts[3], "ae")) return InvalidDatabase();
      auto secs = ParseInt(parts[4]);
      if (!secs) {
        if (ex && IsUnsignedOverflow(parts[4])) {
          Erase(parts[1]);  // a negative time to live: expired when written
          return {};
        }
        return InvalidDatabase();
      }
      int64_t at = ex ? SaturatingMulAdd(mtime, *secs) : SaturatingMulAdd(0, *secs);
      if (at <= now || at == 0) {
        Erase(parts[1]);
      } else {
        Insert(std::string(parts[1]), std::string(parts[2]), at);
      }
    } else {
      return InvalidDatabase();
    }
  } else if (StartsFold(name, "del")) {
    if (parts.size() != 2) return InvalidDatabase();
    Erase(parts[1]);
  } else if (base::text::EqualFoldASCII(name, "flushdb")) {
    keys_.clear();
    exps_.clear();
  } else {
    return InvalidDatabase();
  }
  return {};
}

Result<std::string> DB::SaveCutoff(int64_t from, int64_t to) {
  auto side = base::fs::SaveCutoff(*ops_, fd_, path_, from, to, clock_->Now());
  if (!side) return std::unexpected(base::Wrap("keep the cut-off end of the database file", side.error()));
  base::log::Default().Warn("database file ended inside a command; cut off after the last whole "
                            "command, the cut-off bytes kept in a copy",
                            {{"file", path_}, {"copy", *side}, {"bytes", std::to_string(to - from)}});
  return side;
}

Result<void> DB::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lk(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (background_.joinable()) background_.join();

  std::unique_lock lk(mu_);
  if (closed_) return ClosedError();
  closed_ = true;
  Result<void> res;
  if (dirty_ && config_.sync_policy != SyncPolicy::kNever) res = ops_->Sync(fd_);
  dirty_ = false;
  auto c = ops_->Close(fd_);
  fd_ = -1;
  if (res && !c) res = std::unexpected(c.error());
  keys_.clear();
  exps_.clear();
  return res;
}

Result<Config> DB::ReadConfig() const {
  std::shared_lock lk(mu_);
  if (closed_) return ClosedError();
  return config_;
}

Result<void> DB::SetConfig(const Config& config) {
  TALMO_TRY(CheckConfig(config));
  std::unique_lock lk(mu_);
  if (closed_) return ClosedError();
  config_ = config;
  return {};
}

Result<void> DB::View(const std::function<Result<void>(Tx&)>& fn) const {
  std::shared_lock lk(mu_);
  if (closed_) return ClosedError();
  Tx tx(const_cast<DB*>(this), false);
  return fn(tx);
}

Result<void> DB::Update(const std::function<Result<void>(Tx&)>& fn) {
  std::unique_lock lk(mu_);
  if (closed_) return ClosedError();
  Tx tx(this, true);
  Result<void> r;
  try {
    r = fn(tx);
  } catch (...) {
    tx.Rollback();
    throw;
  }
  if (!r) {
    tx.Rollback();
    return r;
  }
  return tx.Commit();
}

bool DB::ShrinkDue() {
  std::shared_lock lk(mu_);
  if (closed_ || config_.auto_shrink_disabled) return false;
  if (file_size_ <= config_.auto_shrink_min_size) return false;
  return file_size_ > base_size_ + base_size_ * config_.auto_shrink_percentage / 100;
}

Result<void> DB::WaitRewriteDelay() {
  std::unique_lock lk(stop_mu_);
  if (stop_cv_.wait_for(lk, opts_.rewrite_delay, [&] { return stopping_; })) return ClosedError();
  return {};
}

Result<void> DB::Relock() {
  if (auto sh = ops_->Lock(fd_, LockMode::kShared, true); !sh) {
    // Without a lock another process could replace the file under our appends.
    broken_ = base::Wrap("lock the database file", sh.error());
    return std::unexpected(*broken_);
  }
  auto replaced = Replaced();
  if (!replaced) return std::unexpected(replaced.error());
  if (!*replaced) return {};
  // Another process rewrote the file while our lock was down; it took in everything we had
  // appended. Continue on the new file.
  KeyMap keys = std::move(keys_);
  auto exps = std::move(exps_);
  if (auto r = Attach(); !r) {
    keys_ = std::move(keys);
    exps_ = std::move(exps);
    broken_ = base::Wrap("follow the rewritten database file", r.error());
    return std::unexpected(*broken_);
  }
  return {};
}

Result<void> DB::CatchUp() {
  std::unique_lock lk(mu_);
  if (closed_) return ClosedError();
  if (broken_) return std::unexpected(*broken_);
  auto replaced = Replaced();
  if (!replaced) return std::unexpected(replaced.error());
  int64_t from = 0;
  if (!*replaced) {
    auto info = ops_->Stat(fd_);
    if (!info) return std::unexpected(info.error());
    from = stale_from_.value_or(file_size_);
    if (info->size < file_size_ || from > info->size) from = 0;
    if (from >= info->size) return {};  // nothing new
  }
  // A failed read must leave memory as it was.
  KeyMap keys = keys_;
  auto exps = exps_;
  const auto stale = stale_from_;
  Result<void> caught;
  if (*replaced) {
    caught = Attach();
  } else {
    if (from == 0) {
      keys_.clear();
      exps_.clear();
    }
    // Replaying our own records again changes nothing.
    stale_from_.reset();
    caught = LoadFrom(from, false);
  }
  if (!caught) {
    keys_ = std::move(keys);
    exps_ = std::move(exps);
    stale_from_ = stale;
  }
  return caught;
}

Result<void> DB::Shrink() {
  std::unique_lock one(shrink_mu_, std::try_to_lock);
  if (!one.owns_lock()) return base::Fail("shrink in progress", ErrorKind::kInvalid);
  int64_t end_pos;
  {
    std::unique_lock lk(mu_);
    if (closed_) return ClosedError();
    // The new file is renamed over the path, so any other process holding the file would go on
    // appending to the replaced one: rewrite only while no one else has it open.
    auto alone = ops_->Lock(fd_, LockMode::kExclusive, false);
    if (!alone || !*alone) {
      // A failed conversion may have dropped our shared lock.
      auto relocked = Relock();
      if (!alone) return std::unexpected(alone.error());
      if (!relocked) return std::unexpected(relocked.error());
      return InUse("rewrite skipped: another process has the database file open");
    }
    // Take in what other processes appended while they had the file open, so the rewrite
    // keeps it.
    Result<void> caught;
    if (auto info = ops_->Stat(fd_); !info) {
      caught = std::unexpected(info.error());
    } else {
      int64_t from = stale_from_.value_or(file_size_);
      if (info->size < file_size_ || from > info->size) from = 0;
      if (from < info->size) {
        // Replaying our own records again changes nothing; a failed replay must leave memory
        // as it was.
        KeyMap keys = keys_;
        auto exps = exps_;
        if (from == 0) {
          keys_.clear();
          exps_.clear();
        }
        caught = LoadFrom(from, true);
        if (!caught) {
          keys_ = std::move(keys);
          exps_ = std::move(exps);
        }
      }
    }
    if (!caught) {
      (void)Relock();
      return caught;
    }
    stale_from_.reset();
    end_pos = file_size_;
  }
  auto r = Rewrite(end_pos);
  if (!r) {
    std::unique_lock lk(mu_);
    if (!closed_) (void)Relock();
  }
  return r;
}

Result<void> DB::Rewrite(int64_t end_pos) {
  TALMO_TRY(WaitRewriteDelay());
  if (opts_.on_rewrite_wait) opts_.on_rewrite_wait();

  const std::string tmp = path_ + ".tmp";
  auto tfd = ops_->Open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW, 0600);
  if (!tfd) return std::unexpected(tfd.error());
  bool adopted = false;
  struct Cleanup {
    FileOps* ops;
    int fd;
    const std::string& path;
    bool& adopted;
    ~Cleanup() {
      if (adopted) return;
      (void)ops->Close(fd);
      (void)ops->Remove(path);
    }
  } cleanup{ops_, *tfd, tmp, adopted};

  std::string buf;
  std::string last;
  bool started = false;
  for (bool done = false; !done;) {
    buf.clear();
    {
      std::shared_lock lk(mu_);
      if (closed_) return ClosedError();
      int64_t now = NowNanos();
      auto it = started ? keys_.upper_bound(last) : keys_.begin();
      size_t n = 0;
      for (; it != keys_.end(); ++it) {
        int64_t exp = it->second.second;
        if (exp != 0 && exp <= now) continue;
        AppendSet(buf, it->first, it->second.first, ExpirySeconds(exp));
        if (++n >= kRewriteBatchRecords || buf.size() > kRewriteBatchBytes) {
          last = it->first;
          ++it;
          break;
        }
      }
      done = it == keys_.end();
      started = true;
    }
    TALMO_TRY(ops_->WriteAll(*tfd, buf));
    if (opts_.on_rewrite_batch) opts_.on_rewrite_batch();
  }

  std::unique_lock lk(mu_);
  if (closed_) return ClosedError();
  // Everything appended while the batches were written follows them, so replay ends the same.
  std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
  int64_t written = 0;
  if (auto st = ops_->Stat(*tfd); st) written = st->size; else return std::unexpected(st.error());
  for (int64_t off = end_pos; off < file_size_;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kCopyChunk, file_size_ - off));
    auto got = ops_->ReadAt(fd_, off, chunk.get(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return base::Fail("rewrite: database file shrank", ErrorKind::kIO);
    TALMO_TRY(ops_->WriteAll(*tfd, std::string_view(chunk.get(), *got)));
    off += static_cast<int64_t>(*got);
    written += static_cast<int64_t>(*got);
  }
  TALMO_TRY(ops_->Sync(*tfd));
  // Shared from the moment it has the name: no other rewrite can replace it under us.
  TALMO_TRY(ops_->Lock(*tfd, LockMode::kShared, true));
  TALMO_TRY(ops_->Rename(tmp, path_));
  adopted = true;
  // The new file is in place; a failed directory sync only weakens durability of the rename.
  (void)ops_->SyncDir(std::filesystem::path(path_).parent_path().string());
  (void)ops_->Close(fd_);  // releases the exclusive lock; waiting openers then find the new file
  fd_ = *tfd;
  file_size_ = written;
  base_size_ = written;
  dirty_ = false;
  return {};
}

void DB::Tick() {
  const int64_t now = NowNanos();
  bool expired = false;
  {
    std::shared_lock lk(mu_);
    if (closed_) return;
    expired = !exps_.empty() && exps_.begin()->first <= now;
  }
  if (expired) {
    (void)Update([&](Tx& tx) -> Result<void> {
      std::vector<std::string> keys;
      for (const auto& [at, key] : exps_) {
        if (at > now) break;
        keys.push_back(key);
      }
      for (const auto& key : keys) (void)tx.Delete(key);
      return {};
    });
  }
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    if (dirty_ && config_.sync_policy == SyncPolicy::kEverySecond) {
      if (ops_->Sync(fd_)) dirty_ = false;
    }
  }
  if (ShrinkDue()) (void)Shrink();
}

void DB::BackgroundLoop() {
  std::unique_lock lk(stop_mu_);
  while (!stopping_) {
    if (stop_cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stopping_; })) break;
    lk.unlock();
    Tick();
    lk.lock();
  }
}

}  // namespace talmo::kvstore
