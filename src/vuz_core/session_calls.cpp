// Guard calls marked in the head while their decision is taken, and their ends.
#include "vuz_core/session_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "vuz_core/digest.h"
#include "vuz_core/session_head_internal.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

namespace {

// "<state>/talmo/sessions/<session id>.calls": the lock files of the session's calls in flight.
base::Result<stdfs::path> CallsDir(std::string_view sessionID) {
  auto head = SessionHeadPath(sessionID);
  if (!head) return base::Fail(head.error());
  return head->parent_path() / (std::string(sessionID) + ".calls");
}

}  // namespace

base::Result<stdfs::path> CallLockPath(std::string_view sessionID, std::string_view id) {
  if (!IsCallID(id)) return base::Fail(base::Error("a guard call of another form", base::ErrorKind::kInvalid));
  auto dir = CallsDir(sessionID);
  if (!dir) return base::Fail(dir.error());
  return *dir / std::string(id);
}

namespace {

// A call's lock file holds kCallMarkBytes: kCallInFlight and blanks from its making. A guard that
// ends its call with nothing decided unrecorded, but cannot take it out of the head, overwrites
// them in place with kCallSettled and the secret whose digest the head lists (HeadCall::Settle);
// overwriting bytes the file holds needs no new space. Should that write fail too, the file is
// renamed to "<id>-<secret>", which says the same without writing a byte; the file is never
// removed for it (a call whose lock file is gone counts as stopped). Until then only its guard
// knows the secret, so no other write (a byte written into a killed guard's file) settles a call.
constexpr char kCallInFlight = 'c';
constexpr char kCallSettled = 's';
constexpr size_t kSecretHex = 32;
constexpr size_t kCallMarkBytes = 1 + kSecretHex;

bool IsSecret(std::string_view s) {
  return s.size() == kSecretHex &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<id>-<secret>": the name a settled call's lock file is renamed to; the id, or "" for another name.
std::string_view RenamedCallID(std::string_view name) {
  if (name.size() != 16 + 1 + kSecretHex || name[16] != '-' || !IsCallID(name.substr(0, 16)) ||
      !IsSecret(name.substr(17))) {
    return {};
  }
  return name.substr(0, 16);
}

bool Listed(const SessionHead& head, std::string_view id) {
  return std::any_of(head.Calls.begin(), head.Calls.end(), [&](const HeadCall& c) { return c.ID == id; });
}

}  // namespace

void SweepCallLocks(const SessionHead& head) {
  auto dir = CallsDir(head.SessionID);
  std::error_code ec;
  if (!dir) return;
  for (auto it = stdfs::directory_iterator(*dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A settled call's renamed file goes with its call.
    if (const std::string_view renamed = RenamedCallID(name); !renamed.empty()) {
      if (!Listed(head, renamed)) ::unlink(it->path().c_str());
      continue;
    }
    if (!IsCallID(name) || Listed(head, name)) continue;
    base::Fd fd(::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    auto free = fd.get() >= 0 ? base::fs::TryLockFd(fd.get(), base::fs::LockMode::kExclusive, it->path())
                              : base::Result<bool>(false);
    if (free && *free) ::unlink(it->path().c_str());
  }
  if (!head.Committed.empty() && head.Calls.empty()) (void)::rmdir(dir->c_str());
}

namespace {

enum class CallState {
  kRunning,  // its guard holds the lock (or the lock cannot be looked at)
  kStopped,  // its guard ended before it recorded its decision: a lost record
  kSettled,  // its guard ended it with nothing unrecorded (kCallSettled)
};

// Whether `secret` is the one the call's guard committed to in the head.
bool SettledBy(const HeadCall& call, std::string_view secret) {
  return !call.Settle.empty() && IsSecret(secret) && sha256Hex(secret) == call.Settle;
}

// How the call stands: its lock free means its guard ended (its lock file then goes too), settled
// only when the file says so as its guard writes it. A lock file gone counts as stopped unless its
// guard renamed it settled. A lock that cannot be looked at counts as held.
CallState CallStateOf(std::string_view sessionID, const HeadCall& call) {
  auto path = CallLockPath(sessionID, call.ID);
  if (!path) return CallState::kRunning;
  base::Fd fd(::open(path->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) return CallState::kRunning;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(path->parent_path(), ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (RenamedCallID(name) != call.ID || !SettledBy(call, std::string_view(name).substr(17))) continue;
      ::unlink(it->path().c_str());
      return CallState::kSettled;
    }
    return CallState::kStopped;
  }
  auto free = base::fs::TryLockFd(fd.get(), base::fs::LockMode::kExclusive, *path);
  if (!free || !*free) return CallState::kRunning;
  char mark[kCallMarkBytes + 1] = {};
  const ssize_t n = ::pread(fd.get(), mark, sizeof mark, 0);
  const bool settled = n == static_cast<ssize_t>(kCallMarkBytes) && mark[0] == kCallSettled &&
                       SettledBy(call, std::string_view(mark + 1, kSecretHex));
  ::unlink(path->c_str());
  return settled ? CallState::kSettled : CallState::kStopped;
}

}  // namespace

// Each call listed whose process ended without recording its decision is a lost record: its
// caller got no answer and may have gone on. The call of an intent left behind is settled with
// the intent (TakeMatchedFiles), which may hold its whole record. True when any was.
bool SettleEndedCalls(SessionHead& head, std::string_view sessionID, base::SysTime now) {
  const size_t before = head.Calls.size();
  std::erase_if(head.Calls, [&](const HeadCall& c) {
    if (head.Pending && head.Pending->Call == c.ID) return false;
    const CallState state = CallStateOf(sessionID, c);
    if (state == CallState::kRunning) return false;
    if (state == CallState::kSettled) return true;
    NoteLost(head, LostRecord{base::FormatRFC3339(now), "a guard call (begun " + c.At + ")",
                              "its guard was stopped before it recorded its decision", true});
    return true;
  });
  return head.Calls.size() != before;
}

base::Result<bool> GuardCall::endInHead(const LostRecord* lost) {
  return ChangeHead(
      session_,
      [&](SessionHead& head) -> base::Result<bool> {
        const size_t before = head.Calls.size();
        EndCall(head, id_);
        // No longer listed: the append that took its record (whole, or noted lost) ended it.
        if (head.Calls.size() == before) return false;
        TALMO_TRY(InjectedHeadFault("call ended", session_));
        if (lost != nullptr) NoteLost(head, *lost);
        return true;
      },
      &project_);
}

GuardCall::~GuardCall() {
  if (lock_.get() < 0) return;
  // Out of the head first, then the lock: a call listed with its lock free counts as ended. A
  // write that fails once is tried again; failing still (a full disk), the call stays listed and
  // its lock file says it was settled, so the next settle takes it out without a lost record:
  // nothing was decided unrecorded.
  if (endInHead(nullptr) || endInHead(nullptr)) {
    ::unlink(lockPath_.c_str());
    return;
  }
  const std::string mark = kCallSettled + secret_;
  if (base::fs::InjectedWriteFault("call settled") == 0 &&
      ::pwrite(lock_.get(), mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size())) {
    return;
  }
  (void)::rename(lockPath_.c_str(), (lockPath_.parent_path() / (id_ + "-" + secret_)).c_str());
}

base::Result<bool> GuardCall::EndLost(const LostRecord& lost) {
  if (lock_.get() < 0) return false;
  auto noted = endInHead(&lost);
  // Not written: the call stays listed and its lock goes with this process's descriptor, so the
  // next settle counts it lost.
  if (!noted) {
    lock_.Reset();
    return base::Fail(noted.error());
  }
  ::unlink(lockPath_.c_str());
  lock_.Reset();
  return *noted;
}

base::Result<std::optional<GuardCall>> BeginGuardCall(std::string_view sessionID, const stdfs::path& projectDir,
                                                      base::SysTime now) {
  auto bytes = base::crypto::RandomBytes(8);
  if (!bytes) return base::Fail(bytes.error());
  auto secret = base::crypto::RandomBytes(kSecretHex / 2);
  if (!secret) return base::Fail(secret.error());
  GuardCall call;
  call.session_ = std::string(sessionID);
  call.id_ = base::encoding::HexEncode(*bytes);
  call.secret_ = base::encoding::HexEncode(*secret);
  call.project_ = projectDir;
  auto path = CallLockPath(sessionID, call.id_);
  if (!path) return base::Fail(path.error());
  call.lockPath_ = std::move(*path);
  // Made and locked under the head's lock, before the head lists it: every sweep of stray lock
  // files runs under that lock too, so none finds this one unlisted and free while it lasts.
  auto makeLock = [&]() -> base::Result<void> {
    auto open = [&] {
      return base::Fd(::open(call.lockPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    };
    call.lock_ = open();
    if (call.lock_.get() < 0 && errno == ENOENT) {
      TALMO_TRY(base::fs::EnsurePrivateDir(call.lockPath_.parent_path().parent_path()));
      TALMO_TRY(base::fs::EnsurePrivateDir(call.lockPath_.parent_path()));
      call.lock_ = open();
    }
    if (call.lock_.get() < 0) return base::Fail(base::ErrnoError("create " + call.lockPath_.string(), errno));
    base::fs::DurableStep("call lock made");
    TALMO_TRY(base::fs::LockFd(call.lock_.get(), base::fs::LockMode::kExclusive, call.lockPath_));
    // Its mark is written now, while there is room: ending the call later only overwrites it.
    const std::string mark = kCallInFlight + std::string(kSecretHex, ' ');
    if (::pwrite(call.lock_.get(), mark.data(), mark.size(), 0) != static_cast<ssize_t>(mark.size())) {
      const int err = errno;
      ::unlink(call.lockPath_.c_str());
      call.lock_.Reset();
      return base::Fail(base::ErrnoError("write " + call.lockPath_.string(), err == 0 ? ENOSPC : err));
    }
    return {};
  };
  // A call that begins while the session is held for a commit waits for the commit's end, within
  // the lock wait: it is never recorded into the session past the commit's cut.
  base::Fd commit;
  bool waited = false;
  if (auto committing = CommittedElsewhere(sessionID, &commit)) {
    if (auto ended = base::fs::LockFd(commit.get(), base::fs::LockMode::kShared, CommitLockPath(sessionID).value());
        !ended) {
      return base::Fail(base::Wrap(*committing, ended.error()));
    }
    commit.Reset();
    waited = true;
  }
  // The commit waited for may have certified the session: then the user's record no longer names
  // it active (the pointer in the working tree does not decide), and nothing is recorded into it
  // past its cut.
  auto committedMeanwhile = [&](const SessionHead& head) -> std::optional<std::string> {
    if (!waited) return std::nullopt;
    auto recorded = RecordedActiveSession(projectDir);
    if (!EndedByItsCommit(head, projectDir) && recorded && *recorded && **recorded == sessionID) return std::nullopt;
    return "session " + std::string(sessionID) +
           " was committed while this call waited for the commit, and nothing is recorded into it after the "
           "commit's cut; run the action again (it is recorded into the next session once one is started)";
  };
  auto listed = ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        if (auto committed = committedMeanwhile(head)) return base::Fail(base::Error(*committed, base::ErrorKind::kInvalid));
        TALMO_TRY(RequireOpenToRecords(head));
        SettleEndedCalls(head, sessionID, now);
        SweepCallLocks(head);
        if (head.Calls.size() >= kMaxCalls) {
          return base::Fail(base::Error("session " + std::string(sessionID) + " has " + std::to_string(kMaxCalls) +
                                            " guard calls in flight",
                                        base::ErrorKind::kInvalid));
        }
        TALMO_TRY(makeLock());
        TALMO_TRY(InjectedHeadFault("call marked", sessionID));
        head.Calls.push_back(HeadCall{call.id_, base::FormatRFC3339(now), sha256Hex(call.secret_)});
        return true;
      },
      &projectDir);
  if (!listed || !*listed) {
    ::unlink(call.lockPath_.c_str());
    call.lock_.Reset();  // not listed: nothing to take out of the head
    if (!listed) return base::Fail(listed.error());
    return std::optional<GuardCall>();
  }
  return std::optional<GuardCall>(std::move(call));
}

base::Result<void> RequireNoCallInFlight(const SessionHead& head) {
  if (head.Calls.empty()) return {};
  const HeadCall& call = head.Calls.front();
  // Who holds the call's lock: the guard process, named with its state, so a stopped one is seen.
  std::optional<base::fs::LockHolder> holder;
  if (auto path = CallLockPath(head.SessionID, call.ID)) {
    base::Fd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) holder = base::fs::FindLockHolder(fd.get());
  }
  std::string by, way = "run the command again once the coding agent's guard has answered";
  if (holder) {
    const std::string pid = std::to_string(holder->Pid);
    by = " by guard " + base::fs::DescribeLockHolder(holder);
    if (holder->State == "stopped" || holder->State == "traced") {
      way = "continue it (kill -CONT " + pid + ") so it answers, or end it (kill -KILL " + pid +
            "; a call ended before its record is a lost record, and the session then cannot be certified), then "
            "run the command again";
    } else {
      way = "run the command again once it has answered (or end it: kill -KILL " + pid +
            "; a call ended before its record is a lost record, and the session then cannot be certified)";
    }
  }
  return base::Fail(base::Error("session " + head.SessionID + " has a guard call in flight (begun at " + call.At +
                                    ")" + by + ", whose decision is not recorded yet; " + way,
                                base::ErrorKind::kInvalid));
}
}  // namespace talmo::vuz_core
