// A commit's hold on its session, from its cut to its end.
#include "vuz_core/commit_hold.h"

#include <fcntl.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/file_lock.h"
#include "base/fs.h"
#include "vuz_core/session_head_internal.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

namespace {

// The sessions this process holds for its commit: its own recorders are not refused by its hold.
std::mutex g_holds_mu;
std::set<std::string, std::less<>> g_holds;

}  // namespace

base::Result<stdfs::path> CommitLockPath(std::string_view sessionID) {
  auto head = SessionHeadPath(sessionID);
  if (!head) return base::Fail(head.error());
  return head->parent_path() / (std::string(sessionID) + ".commit");
}

std::optional<std::string> CommittedElsewhere(std::string_view sessionID, base::Fd* fd) {
  {
    std::lock_guard lock(g_holds_mu);
    if (g_holds.contains(sessionID)) return std::nullopt;
  }
  auto path = CommitLockPath(sessionID);
  if (!path) return std::nullopt;
  base::Fd held(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0) return std::nullopt;
  auto free = base::fs::TryLockFd(held.get(), base::fs::LockMode::kShared, *path);
  if (free && *free) return std::nullopt;
  auto holder = base::fs::FindLockHolder(held.get());
  // No holder listed: the commit ended between the two looks, and its hold is free now.
  if (!holder) {
    free = base::fs::TryLockFd(held.get(), base::fs::LockMode::kShared, *path);
    if (free && *free) return std::nullopt;
  }
  const std::string said = "session " + std::string(sessionID) + " is being committed (by " +
                           base::fs::DescribeLockHolder(holder) +
                           "), and nothing is recorded into it after the commit's cut";
  if (fd != nullptr) *fd = std::move(held);
  return said;
}

std::optional<std::string> SessionBeingCommitted(std::string_view sessionID) { return CommittedElsewhere(sessionID); }

CommitHold::~CommitHold() {
  if (lock_.get() < 0) return;
  // Before the lock goes: a call that waited for this commit then finds the session ended.
  if (!finalized_.empty()) (void)ClearRecordedActiveSession(finalized_, session_);
  std::lock_guard lock(g_holds_mu);
  g_holds.erase(session_);
}

base::Result<void> CommitHold::Finalize(const stdfs::path& projectDir, base::SysTime now) {
  TALMO_TRY(MarkSessionCommitted(session_, projectDir, now));
  finalized_ = projectDir;
  return {};
}

base::Result<void> MarkSessionCommitted(std::string_view sessionID, const stdfs::path& projectDir,
                                        base::SysTime now) {
  TALMO_TRY(ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        // The first mark stands: the cut was taken when Git made the commit.
        if (!head.Committed.empty()) return false;
        TALMO_TRY(InjectedHeadFault("commit marked", sessionID));
        head.Committed = base::FormatRFC3339(now);
        // No call is in flight at a commit (its hold waited for them): no lock file is kept past it.
        SweepCallLocks(head);
        return true;
      },
      &projectDir));
  return {};
}

base::Result<void> MarkCommitCut(std::string_view sessionID, const stdfs::path& projectDir, base::SysTime now) {
  TALMO_TRY(ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        if (!head.Committed.empty()) return false;
        TALMO_TRY(InjectedHeadFault("commit cut", sessionID));
        head.CommitCut = base::FormatRFC3339(now);
        return true;
      },
      &projectDir));
  return {};
}

base::Result<void> ClearCommitCut(std::string_view sessionID, const stdfs::path& projectDir) {
  TALMO_TRY(ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        if (head.CommitCut.empty() || !head.Committed.empty()) return false;
        head.CommitCut.clear();
        return true;
      },
      &projectDir));
  return {};
}

std::optional<std::string> PastItsCommit(const SessionHead& head) {
  if (head.Committed.empty() && head.CommitCut.empty()) return std::nullopt;
  {
    std::lock_guard lock(g_holds_mu);
    if (g_holds.contains(head.SessionID)) return std::nullopt;
  }
  if (head.Committed.empty()) {
    return "a commit of session " + head.SessionID + " was stopped after its cut (at " + head.CommitCut +
           "), and nothing is recorded into it after that cut; run 'talmo git commit' again (should Git have made "
           "the commit, it names the 'talmo git resume' that certifies it)";
  }
  return "session " + head.SessionID + " was committed at " + head.Committed +
         ", and nothing is recorded into it after its commit's cut (should that commit have stopped, 'talmo git "
         "resume' finishes its proof); start the next session with 'talmo vuz session start'";
}

bool EndedByItsCommit(const SessionHead& head, const stdfs::path& projectDir) {
  return !head.Committed.empty() && HeadOfProject(head, projectDir) && !SessionBeingCommitted(head.SessionID);
}

base::Result<void> RequireOpenToRecords(const SessionHead& head) {
  if (auto committing = CommittedElsewhere(head.SessionID)) {
    return base::Fail(base::Error(*committing + "; run the action again once the commit is done",
                                  base::ErrorKind::kInvalid));
  }
  if (auto past = PastItsCommit(head)) return base::Fail(base::Error(*past, base::ErrorKind::kInvalid));
  return {};
}

base::Result<CommitHold> HoldSessionForCommit(const SessionDirLayout& layout, std::string_view sessionID,
                                              base::SysTime now) {
  auto path = CommitLockPath(sessionID);
  if (!path) return base::Fail(path.error());
  TALMO_TRY(base::fs::EnsurePrivateDir(path->parent_path()));
  // The file stays when the commit ends: a lock file removed could be reopened by one process and
  // made anew by another, each then locking a file of its own.
  auto fd = base::fs::OpenLocked(*path, O_RDWR | O_CREAT, 0600, base::fs::LockMode::kExclusive);
  if (!fd) return base::Fail(base::Wrap("hold session " + std::string(sessionID) + " for the commit", fd.error()));
  CommitHold hold;
  hold.session_ = std::string(sessionID);
  hold.lock_ = std::move(*fd);
  {
    std::lock_guard lock(g_holds_mu);
    g_holds.insert(hold.session_);
  }
  // No call begins from here: those in flight end (recorded, or taken out) within the wait.
  const auto deadline = base::RealClock().Monotonic() + base::fs::LockWait();
  for (;;) {
    // An intent a stopped recorder left is settled with its call (taken in, or a lost record);
    // one that cannot be is left to the commit's check, which names why.
    (void)SettleSessionHead(layout, sessionID, now);
    // Read under the head's lock: a call that was being marked when the hold was taken (it saw no
    // commit under that lock) is in the head by then, and every later one sees the hold.
    auto seen = [&]() -> base::Result<std::optional<SessionHead>> {
      auto barrier = LockSessionHead(sessionID);
      if (!barrier) return base::Fail(barrier.error());
      return ReadSessionHead(sessionID);
    }();
    if (!seen) return base::Fail(seen.error());
    if (!*seen) return hold;
    std::erase_if((*seen)->Calls, [&](const HeadCall& c) { return (*seen)->Pending && (*seen)->Pending->Call == c.ID; });
    if ((*seen)->Calls.empty()) return hold;
    if (base::RealClock().Monotonic() >= deadline) {
      auto inFlight = RequireNoCallInFlight(**seen);
      return base::Fail(inFlight.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace talmo::vuz_core
