// A commit's hold on its session, from its cut to its end, and the mark a finalized session
// keeps in its head.
#pragma once

#include "vuz_core/session_head.h"

namespace talmo::vuz_core {

// A commit's hold on a session, from before its cut to its end: the lock of
// "<state>/talmo/sessions/<session id>.commit", held by the committing process. While it lasts no
// guard call begins (BeginGuardCall waits for its end within the lock wait, then fails saying
// why) and no recorder of another process announces an append (AnnounceSessionAppend refuses),
// so what the commit read at its cut is all the session holds until it ends.
class CommitHold {
 public:
  CommitHold(CommitHold&&) noexcept = default;
  CommitHold& operator=(CommitHold&&) = delete;
  ~CommitHold();
  // The commit finalized the session: its head is marked committed now, and the user's record of
  // it as the project's active session is removed as the hold ends, so the session stays held
  // (calls wait for it, or are denied saying so) until everything the commit does is done.
  base::Result<void> Finalize(const std::filesystem::path& projectDir, base::SysTime now);

 private:
  friend base::Result<CommitHold> HoldSessionForCommit(const SessionDirLayout&, std::string_view, base::SysTime);
  CommitHold() = default;
  std::string session_;
  std::filesystem::path finalized_;  // the project, once Finalize marked the session committed
  base::Fd lock_;
};
// Marks the session's head committed (SessionHead::Committed), under its lock: from here no
// recorder of another process appends to it, and no guard call begins on it.
base::Result<void> MarkSessionCommitted(std::string_view sessionID, const std::filesystem::path& projectDir,
                                        base::SysTime now);
// Marks the commit's cut in the session's head (SessionHead::CommitCut) before Git runs, under the
// commit's hold: should the commit be stopped before its mark above, nothing is recorded into the
// session past the cut all the same. Taken out again (ClearCommitCut) when Git made no commit.
base::Result<void> MarkCommitCut(std::string_view sessionID, const std::filesystem::path& projectDir,
                                 base::SysTime now);
base::Result<void> ClearCommitCut(std::string_view sessionID, const std::filesystem::path& projectDir);
// The one rule of what takes no record past a commit: "session X was committed at T, and nothing
// is recorded into it after its commit's cut; ..." for a head marked committed, and "a commit of
// session X was stopped after its cut ..." for one whose cut is marked, unless this process holds
// the session for that commit; nullopt otherwise.
std::optional<std::string> PastItsCommit(const SessionHead& head);
// The one rule of when a commit ended a session as the project's active one: its head, of
// `projectDir`, is marked committed and no commit holds it any more.
bool EndedByItsCommit(const SessionHead& head, const std::filesystem::path& projectDir);
// Takes the hold (waiting within the lock wait for another commit of the session), then waits,
// within the lock wait again, for the guard calls in flight to end (settling, as
// SettleSessionHead does, those whose process ended and the intents stopped recorders left);
// fails with RequireNoCallInFlight's text when one lasts, leaving nothing held.
base::Result<CommitHold> HoldSessionForCommit(const SessionDirLayout& layout, std::string_view sessionID,
                                              base::SysTime now);
// "session X is being committed (by pid N ...), and nothing is recorded into it after the
// commit's cut" while another process holds the session for its commit; nullopt otherwise.
std::optional<std::string> SessionBeingCommitted(std::string_view sessionID);

}  // namespace talmo::vuz_core
