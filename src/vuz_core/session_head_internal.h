// What the files about a session's head share inside vuz_core: the head's lock and its
// read-change-write, the names of its files in the user's state, and the small changes several
// of them make to a head. Not for use outside the package.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "vuz_core/session_head.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

// The head files are small; a larger one is not ours.
inline constexpr size_t kHeadFileLimit = 64 * 1024;

// Guard calls a head may list in flight at once; a guard finding more denies rather than waits.
inline constexpr size_t kMaxCalls = 256;

inline constexpr std::string_view kLostNoted =
    "decision not recorded (noted in the session's head; the session cannot be certified)";

// One artifact as the head's list and the submitted list write it.
template <class IO>
void mapping(IO& io, HeadArtifact& a) {
  io.record("artifact");
  io.member("name", a.Name);
  io.member("hash", a.Hash);
}

// "<state>/talmo".
base::Result<stdfs::path> StateRoot();
// The decisions count, running hash and size of a decisions file's content.
void SetDecisions(SessionHead& head, std::string_view content);
// 16 lower-case hexadecimal digits: the one form of a guard call's id.
bool IsCallID(std::string_view id);
// Serialises the changes of one session's head between processes: "<id>.lock" beside it.
base::Result<base::Fd> LockHead(const stdfs::path& headPath);
base::Error ForeignHeadError(const SessionHead& head, const stdfs::path& projectDir);
// A project directory as heads and the active-session records name it: absolute, links resolved
// (the same project reached through a link is the same project), the one key of every record
// about a repository.
base::Result<std::string> ResolvedProject(const stdfs::path& projectDir);
// " (<head file>)", or "" when it has no path.
std::string HeadWhere(std::string_view sessionID);
// A write of the head that test builds fail at `step` (base::fs::InjectedWriteFault).
base::Result<void> InjectedHeadFault(std::string_view step, std::string_view sessionID);
// Counts a lost record in the head, keeping the first.
void NoteLost(SessionHead& head, LostRecord lost);
// Takes a guard call out of the head's list.
void EndCall(SessionHead& head, std::string_view id);
// How a lost intent is named.
std::string IntentName(const HeadIntent& intent);

// Reads the head under its lock, lets `change` edit it (returning false leaves it unwritten) and
// writes it back; true when it was written. A session without a head is left without one. With
// `project`, a head that does not name that project's session directory is refused unchanged:
// a recorder of one repository never writes into another's session.
template <typename Change>
base::Result<bool> ChangeHead(std::string_view sessionID, Change&& change, const stdfs::path* project = nullptr) {
  auto path = SessionHeadPath(sessionID);
  if (!path) return base::Fail(path.error());
  auto lock = LockHead(*path);
  if (!lock) return base::Fail(lock.error());
  auto head = ReadSessionHead(sessionID);
  if (!head) return base::Fail(head.error());
  if (!*head) return false;
  if (project != nullptr && !HeadOfProject(**head, *project)) return base::Fail(ForeignHeadError(**head, *project));
  auto changed = change(**head);
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return false;
  // Written after the start, by whatever: the session is in use, and no later start sweeps it.
  (*head)->Starting = false;
  TALMO_TRY(WriteSessionHead(**head));
  return true;
}

// session_head_check.cpp: RequireMatchesHead without its judgement of an announced append (what
// the recorders check before they settle one).
base::Result<void> RequireComparedAtHead(const SessionHead& head, HeadComparison c, const stdfs::path& projectDir);

// commit_hold.cpp: "session X is being committed (by pid N ...)" when another process holds it
// for its commit; nullopt when none does. The commit lock file, when there is one, is left open
// in `fd`.
std::optional<std::string> CommittedElsewhere(std::string_view sessionID, base::Fd* fd = nullptr);
base::Result<stdfs::path> CommitLockPath(std::string_view sessionID);
// Fails, saying why, while another process holds the session for its commit, or once a commit
// finalized it (PastItsCommit): nothing more is recorded into it then.
base::Result<void> RequireOpenToRecords(const SessionHead& head);

// session_calls.cpp: a call's lock file, and the settling of calls whose process ended (a lost
// record each); true when any was.
base::Result<stdfs::path> CallLockPath(std::string_view sessionID, std::string_view id);
bool SettleEndedCalls(SessionHead& head, std::string_view sessionID, base::SysTime now);
// Removes the lock files of calls the head does not list whose lock is free (what a guard killed
// between making its lock and listing its call left); of a session marked committed, the calls
// directory too once it is empty.
void SweepCallLocks(const SessionHead& head);

}  // namespace talmo::vuz_core
