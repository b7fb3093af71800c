#include "hookguard/session_sink.h"

#include <fcntl.h>

#include "base/fd.h"
#include "base/file_lock.h"
#include "vuz_core/recorders.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::hookguard {

std::string UnmarkedDenialReason(const base::Error& cause) {
  return "the action is denied without asking the policy engine: its call could not be marked in the session (" +
         cause.Text() + ")";
}

SessionSink::SessionSink(std::filesystem::path workDir, std::string sessionID, LoadFailureFunc onLoadFailure)
    : workDir_(std::move(workDir)), sessionID_(std::move(sessionID)), onLoadFailure_(std::move(onLoadFailure)) {}

const std::filesystem::path& SessionSink::projectDir() {
  // Found at the first use: an event that is not guarded costs no lookup.
  if (!projectDir_) projectDir_ = vuz_core::SessionProjectFor(workDir_);
  return *projectDir_;
}

const std::optional<std::string>& SessionSink::PointerProblem() {
  // Judged at every call: a run that lasts (pty run) sees the pointer as it is now.
  const std::filesystem::path& project = projectDir();
  vuz_core::PointerVerdict verdict = vuz_core::JudgeSessionPointer(project, vuz_core::ActiveSessionID(project));
  recordedSession_ = verdict.Session;
  pointerProblem_.reset();
  if (verdict.Problem) {
    pointerProblem_ = *verdict.Problem + "; restore the pointer, or start a new session, before any action is allowed";
  } else if (const std::string& session = sessionID_.empty() ? verdict.Session : sessionID_; !session.empty()) {
    // Said at the first call, not first at the commit: no work done in it can be certified.
    if (auto note = vuz_core::UncertifiableSession(session, project)) {
      pointerProblem_ = *note + "; until then every action is denied";
    }
  }
  return pointerProblem_;
}

policyguard::Evaluation PointerCheckedPolicy::Evaluate(const base::Context& ctx, std::string_view policyID,
                                                       std::string_view nodeID, std::string_view action,
                                                       const policyguard::ActionContext& context) {
  policyguard::Evaluation denied;
  denied.Decision.Allowed = false;
  if (const auto& problem = sink_.PointerProblem()) {
    denied.Decision.Reason = *problem;
    return denied;
  }
  // The call is marked in the session's head before the engine decides: killed from here on, the
  // guard leaves a lost record, not a session that certifies without its decision.
  if (auto began = sink_.BeginCall(sink_.SessionInForce(), true); !began) {
    denied.Decision.Reason = UnmarkedDenialReason(began.error());
    return denied;
  }
  policyguard::Evaluation e = inner_.Evaluate(ctx, policyID, nodeID, action, context);
  sink_.Decided();
  return e;
}

std::string SessionSink::SessionInForce() const { return sessionID_.empty() ? recordedSession_ : sessionID_; }

base::Result<void> SessionSink::BeginCall(const std::string& session, bool asking) {
  std::lock_guard lock(mu_);
  // A call that could not be marked stays unmarked until its recording ends it (endCall): the
  // readings of one prompt share its fate, the next call starts afresh.
  if (unmarked_) return base::Fail(*unmarked_);
  phase_ = asking ? Phase::kAsking : Phase::kRecording;
  if (asking) {
    answered_ = false;
    engineDecided_ = false;
  }
  // An id that names no session is left to the load, which says why.
  if (!vuz_core::IsSessionID(session)) return {};
  if (call_ && call_->SessionID() == session) return {};
  call_.reset();
  auto began = vuz_core::BeginGuardCall(session, projectDir(), base::RealClock().Now());
  if (!began) {
    unmarked_ = began.error();
    return base::Fail(began.error());
  }
  if (*began) call_.emplace(std::move(**began));
  return {};
}

void SessionSink::Decided() {
  std::lock_guard lock(mu_);
  phase_ = Phase::kRecording;
  answered_ = true;
}

bool SessionSink::InterruptCall() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kRecording || phase_ == Phase::kDone) return false;
  // Nothing decided: the mark goes, and the lock stays held until the process ends, so the main
  // thread records nothing after it.
  call_.reset();
  phase_ = Phase::kDone;
  return true;
}

void SessionSink::endCall() {
  std::lock_guard lock(mu_);
  call_.reset();
  phase_ = Phase::kDone;
  answered_ = false;
  // Nothing of this call's failure is kept for the next one (a run that lasts, pty run, makes many).
  unmarked_.reset();
}

bool SessionSink::EngineDecidedLast() {
  std::lock_guard lock(mu_);
  return engineDecided_;
}

base::Error SessionSink::keepDenial(const std::string& session, vuz_core::LostRecord lost, const base::Error& cause) {
  std::lock_guard lock(mu_);
  if (call_ && call_->SessionID() == session) {
    auto noted = call_->EndLost(lost);
    call_.reset();
    if (!noted) {
      return base::Wrap("decision not recorded, and the lost record could not be noted now (" + noted.error().Text() +
                            "); its call stays in the session's head, where the next recording or the commit counts "
                            "it lost",
                        cause);
    }
    return *noted ? vuz_core::NotedLostDecision(cause) : cause;
  }
  // A call that was not marked: the session has no head to mark it in, or says why it was not.
  if (!vuz_core::IsSessionID(session)) return cause;
  return vuz_core::NoteLostDecision(session, projectDir(), lost.What, cause, base::RealClock().Now());
}

template <typename Append, typename Fn>
base::Result<void> SessionSink::withSession(Append&& append, Fn&& fn, std::string* session) {
  const std::filesystem::path root = vuz_core::SessionsRoot(projectDir());
  // Without an explicit session, the pointer names it, unless the user's state says the pointer
  // was moved off the active session: then the evidence goes to that session all the same.
  std::string target = sessionID_;
  if (target.empty()) {
    const bool problem = PointerProblem().has_value();
    // No session in force records nowhere: none named, one of another repository, or one past its
    // commit's cut.
    if (recordedSession_.empty()) return {};
    if (problem) target = recordedSession_;
  }
  // First straight into the session's files, under the event log's lock: a cost that does not
  // grow with the session. A session whose files do not allow it is loaded below.
  auto id = target.empty() ? vuz_core::ActiveSessionID(projectDir()) : base::Result<std::string>(target);
  *session = !target.empty() ? target : id ? *id : std::string();
  if (id) {
    TALMO_TRY(BeginCall(*id, false));
    auto appended = append(root, *id, call_ ? call_->ID() : std::string());
    if (!appended) return base::Fail(appended.error());
    if (*appended == vuz_core::SessionAppend::kRecorded) return {};
  }

  // The sessions directory is locked rather than a session file: the workspace locks its files
  // through descriptors of its own, and a second lock on one of them here would wait for itself.
  base::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) TALMO_TRY(base::fs::LockFd(dir.get(), base::fs::LockMode::kExclusive, root));

  auto ws = target.empty() ? vuz_core::LatestSession(projectDir()) : vuz_core::LoadSession(root, target);
  if (!ws) {
    if (!target.empty() && !reported_ && onLoadFailure_) onLoadFailure_(target, ws.error());
    reported_ = true;
    // A session is in force but cannot be loaded: nothing is recorded (so nothing was appended to
    // lose), and the recording fails, so the guard denies.
    const std::string known = !target.empty() ? target : id ? *id : std::string();
    if (known.empty()) return {};
    return base::Fail(base::Wrap("load session " + known, ws.error()));
  }
  TALMO_TRY(fn(vuz_core::HookguardSink{ws->get(), call_ ? call_->ID() : std::string()}));
  *session = (*ws)->SessionID();
  return {};
}

base::Result<void> SessionSink::RecordDecision(std::string_view id, std::string_view timestamp,
                                               std::string_view eventType, std::string_view action,
                                               std::string_view input, std::string_view reason,
                                               std::string_view approverID, bool allowed,
                                               std::string_view resources) {
  {
    // Refused before the engine was asked, because the call could not be marked: nothing could
    // be recorded either, and the refusal's own reason (UnmarkedDenialReason) says why.
    std::unique_lock lock(mu_);
    engineDecided_ = false;
    if (unmarked_ && !answered_ && !allowed) {
      decisionInto_.clear();
      lock.unlock();
      endCall();
      return {};
    }
  }
  std::string session;
  auto recorded = withSession(
      [&](const std::filesystem::path& root, const std::string& session, const std::string& call) {
        return vuz_core::AppendSessionDecision(root, session,
                                               vuz_core::MakeRecordedDecision(id, timestamp, eventType, action, input,
                                                                              approverID, allowed, resources,
                                                                              base::RealClock()),
                                               base::RealClock(), call);
      },
      [&](const vuz_core::HookguardSink& sink) {
        return sink.RecordDecision(id, timestamp, eventType, action, input, reason, approverID, allowed, resources);
      },
      &session);
  // The call ends with this recording: taken out of the head by the append that records it, or
  // now. A denial the engine made that was not recorded stays in the user's state as a lost
  // record, so the session cannot be certified without it; an action allowed and not recorded is
  // denied, and nothing needs keeping.
  bool answered;
  {
    std::lock_guard lock(mu_);
    answered = answered_;
    engineDecided_ = answered;
  }
  if (!recorded && !allowed && answered) {
    recorded = base::Fail(keepDenial(session,
                                     vuz_core::LostRecord{base::FormatRFC3339(base::RealClock().Now()),
                                                          vuz_core::LostDecisionName(id, eventType, action),
                                                          recorded.error().Text()},
                                     recorded.error()));
  }
  endCall();
  // A denial kept as a lost record ends the session's certification as a recorded one does.
  decisionInto_ = recorded || (!allowed && answered) ? session : std::string();
  return recorded;
}

base::Result<void> SessionSink::RecordEvent(std::string_view eventType, std::string_view payload) {
  std::string session;
  auto recorded = withSession(
      [&](const std::filesystem::path& root, const std::string& session, const std::string& call) {
        vuz_core::Event e;
        e.Type = eventType;
        e.Payload = payload;
        return vuz_core::AppendSessionEvent(root, session, std::move(e), base::RealClock(), call);
      },
      [&](const vuz_core::HookguardSink& sink) { return sink.RecordEvent(eventType, payload); }, &session);
  endCall();
  return recorded;
}

std::string DenialEndsCertification(const std::filesystem::path& projectDir, std::string_view sessionID) {
  return "session " + std::string(sessionID) +
         " can no longer be certified: it holds this denial, and 'talmo git commit' refuses a session whose policy "
         "replay rejects a recorded decision; " +
         vuz_core::AbandonSessionHint(projectDir, sessionID);
}

}  // namespace talmo::hookguard
