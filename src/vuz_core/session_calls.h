// Guard calls marked in a session's head from before their decision is taken until its record
// is in (HeadCall).
#pragma once

#include "vuz_core/session_head.h"

namespace talmo::vuz_core {

// A guard call begun on a session, ended when destroyed: the head then no longer lists it (the
// append that took its record took it out already, or it is taken out now), and its lock goes.
// Should the head not take that write (a full disk), the lock file says the call was settled (with
// a secret the head holds the digest of, so only this guard can say it), and the next settle takes
// it out without a lost record: it is destroyed only with nothing decided unrecorded.
class GuardCall {
 public:
  GuardCall(GuardCall&&) noexcept = default;
  // Not assignable: the call replaced would lose its lock while the head still lists it.
  GuardCall& operator=(GuardCall&&) = delete;
  ~GuardCall();
  const std::string& SessionID() const { return session_; }
  const std::string& ID() const { return id_; }
  // Ends a call whose decision, a denial, could not be recorded: one head write takes the call
  // out and notes `lost`, so the denial never leaves what certifies. False when the head no
  // longer lists the call (the append that recorded it, whole or lost, ended it). A failed write
  // leaves the call listed, its lock free: the next settle counts it lost.
  base::Result<bool> EndLost(const LostRecord& lost);

 private:
  // Takes the call out of the head (noting `lost` with it when given); false when not listed.
  base::Result<bool> endInHead(const LostRecord* lost);
  friend base::Result<std::optional<GuardCall>> BeginGuardCall(std::string_view, const std::filesystem::path&,
                                                               base::SysTime);
  GuardCall() = default;
  std::string session_;
  std::string id_;
  std::filesystem::path project_;
  std::filesystem::path lockPath_;
  std::string secret_;  // revealed in the lock file only to settle the call (HeadCall::Settle)
  base::Fd lock_;
};

// Marks a guard call in flight in the session's head, before the guard takes its decision (asks
// the policy engine), for a guard whose caller goes on without its answer: killed anywhere from
// here to the head update that takes its record, it leaves a lost record. The call's id goes with
// the recording (AnnounceSessionAppend). nullopt for a session without a head. Fails, marking
// nothing, when the head cannot be written or names another project than `projectDir`.
base::Result<std::optional<GuardCall>> BeginGuardCall(std::string_view sessionID,
                                                      const std::filesystem::path& projectDir, base::SysTime now);

// Fails while the head lists a guard call still in flight (SettleSessionHead took out those that
// ended): its decision is not recorded yet. The text names the guard's pid and state (a stopped
// one is seen as such) and the way on.
base::Result<void> RequireNoCallInFlight(const SessionHead& head);

}  // namespace talmo::vuz_core
