// The evidence sink of the hook command: the project's VUZ session. Each recording is appended
// straight to the session's files under the event log's exclusive lock (the next index and
// previous hash read from the files' last lines), so hook processes the CLI starts side by side
// take turns, each one's lines follow the one before in the hash chain, and a call costs the same
// in a long session as in a new one. When the files' end is torn or does not verify, the session
// is loaded (its chain rebuilt) and recorded through its HookguardSink, under an exclusive lock on
// the project's sessions directory from the load to the end of the recording. The policy engine is
// asked outside the locks.
//
// The pointer lies in the working tree, which the agent may edit: while the user's state records
// a session of the project as active, a missing pointer (or one naming another session) does not
// turn recording off. The sink then records into the recorded session, and PointerCheckedPolicy
// denies every action with the reason.
//
// Each call is marked in the session's head (vuz_core::BeginGuardCall) before the engine is asked
// and until its record is in, so a guard killed in between (its CLI got no answer and may have
// gone on) leaves a lost record rather than a session that certifies without the decision. A
// denial the engine made whose record fails (the agent holds the event log's lock, or links the
// session's proofs directory away) is noted as a lost record as the call ends: the agent cannot
// choose which of its denied attempts leave a trace. An allowed action whose record fails is
// denied and needs no trace; a fault before the engine answered records nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hookguard/guard.h"
#include "vuz_core/session_head.h"

namespace talmo::hookguard {

// The reason of an action refused before the policy engine was asked, because its call could not
// be marked in the session's head: "the action is denied without asking the policy engine: its call
// could not be marked in the session (<cause>)". Nothing is recorded for it.
std::string UnmarkedDenialReason(const base::Error& cause);

class SessionSink : public EvidenceSink {
 public:
  // The project is the one whose session work in `workDir` belongs to (vuz_core::SessionProjectFor:
  // the repository's, from any of its directories), found at the first call. `sessionID` empty:
  // the project's active session, whose absence is silent. Otherwise that session; a failure to
  // load it is handed to `onLoadFailure` once. Without a session nothing is recorded and every
  // call succeeds.
  using LoadFailureFunc = std::function<void(const std::string& sessionID, const base::Error& cause)>;
  SessionSink(std::filesystem::path workDir, std::string sessionID, LoadFailureFunc onLoadFailure);

  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approverID, bool allowed, std::string_view resources) override;
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) override;

  // When the user's state records a session of the project as active and the project's pointer
  // is missing, not valid or names another session, or the pointer names a session of another
  // repository (vuz_core::JudgeSessionPointer), or the session can never be certified (a head
  // without digests, a lost record: vuz_core::UncertifiableSession, which first settles an intent
  // a stopped recorder left): the reason every action is denied. A pointer naming no session of
  // this project records nothing anywhere. Judged anew at each call.
  const std::optional<std::string>& PointerProblem();

  // The session the next recording goes to, as the last PointerProblem judged it ("" none).
  std::string SessionInForce() const;
  // The session the last decision was recorded into ("" when it was recorded nowhere).
  const std::string& DecisionRecordedInto() const { return decisionInto_; }
  // Marks a call in flight in `session`'s head, once per recording (the recording ends it).
  // `asking`: before the engine is asked (Decided follows); otherwise for the recording itself.
  // A call that could not be marked is recorded nowhere: the denial it brings is talmo's, not the
  // session policy's, so it is said (the answer's reason) and not recorded.
  base::Result<void> BeginCall(const std::string& session, bool asking);
  // The engine answered: from here a signal waits for the recording and the answer.
  void Decided();
  // Whether the decision recorded last (RecordDecision) was the policy engine's answer, not a
  // refusal talmo made before asking it (a pointer problem, a call that could not be marked):
  // only the engine's decisions can be lost, talmo's own refusals decided nothing.
  bool EngineDecidedLast();
  // Called on a signal's thread (SIGTERM, SIGINT, SIGHUP): when nothing was decided yet (no call
  // begun, or the engine still asked), ends the call, taking its mark out of the head so the
  // session stays certifiable, and returns true: the process may end now. False once the engine
  // answered: the recording and the answer finish first.
  bool InterruptCall();

 private:
  // `append` records without loading; `fn` through the loaded session when that cannot.
  // `session` receives the session recorded into ("" none).
  template <typename Append, typename Fn>
  base::Result<void> withSession(Append&& append, Fn&& fn, std::string* session);
  // Keeps a denial the engine made that could not be recorded in `session` as a lost record of
  // its head, ending the call in the same write; the error to answer with.
  base::Error keepDenial(const std::string& session, vuz_core::LostRecord lost, const base::Error& cause);

  const std::filesystem::path& projectDir();

  std::filesystem::path workDir_;
  std::optional<std::filesystem::path> projectDir_;
  std::string sessionID_;
  LoadFailureFunc onLoadFailure_;
  bool reported_ = false;
  std::optional<std::string> pointerProblem_;
  std::string recordedSession_;  // the session the pointer rule names to record into
  std::string decisionInto_;
  void endCall();

  // The call in flight, from its decision to its record, and where it stands; under mu_, which a
  // signal's thread takes too.
  std::mutex mu_;
  enum class Phase { kIdle, kAsking, kRecording, kDone };
  Phase phase_ = Phase::kIdle;
  std::optional<vuz_core::GuardCall> call_;
  std::optional<base::Error> unmarked_;  // why the call could not be marked, when it could not
  bool answered_ = false;                // the engine answered this call (Decided)
  bool engineDecided_ = false;           // the last recorded decision was the engine's
};

// What a denied decision recorded into `sessionID` means for it, said beside the denial: the
// session can no longer be certified (the commit's policy replay rejects the denial), and the way on.
std::string DenialEndsCertification(const std::filesystem::path& projectDir, std::string_view sessionID);

// Asks `inner` unless the sink's PointerProblem says to deny.
class PointerCheckedPolicy : public PolicyClient {
 public:
  PointerCheckedPolicy(PolicyClient& inner, SessionSink& sink) : inner_(inner), sink_(sink) {}
  policyguard::Evaluation Evaluate(const base::Context& ctx, std::string_view policyID, std::string_view nodeID,
                                   std::string_view action, const policyguard::ActionContext& context) override;

 private:
  PolicyClient& inner_;
  SessionSink& sink_;
};

}  // namespace talmo::hookguard
