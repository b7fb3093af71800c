#include "hookguard/session_sink.h"

#include <fcntl.h>

#include "base/fd.h"
#include "base/file_lock.h"
#include "vuz_core/recorders.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::hookguard {

SessionSink::SessionSink(std::filesystem::path projectDir, std::string sessionID, LoadFailureFunc onLoadFailure)
    : projectDir_(std::move(projectDir)), sessionID_(std::move(sessionID)), onLoadFailure_(std::move(onLoadFailure)) {}

const std::optional<std::string>& SessionSink::PointerProblem() {
  // Judged at every call: a run that lasts (pty run) sees the pointer as it is now.
  vuz_core::PointerVerdict verdict = vuz_core::JudgeSessionPointer(projectDir_, vuz_core::ActiveSessionID(projectDir_));
  recordedSession_ = verdict.Session;
  pointerProblem_.reset();
  if (verdict.Problem) {
    pointerProblem_ = *verdict.Problem + "; restore the pointer, or start a new session, before any action is allowed";
  } else if (const std::string& session = sessionID_.empty() ? verdict.Session : sessionID_; !session.empty()) {
    // Said at the first call, not first at the commit: no work done in it can be certified.
    if (auto note = vuz_core::UncertifiableSession(session, projectDir_)) {
      pointerProblem_ = *note + "; until then every action is denied";
    }
  }
  return pointerProblem_;
}

policyguard::Evaluation PointerCheckedPolicy::Evaluate(const base::Context& ctx, std::string_view policyID,
                                                       std::string_view nodeID, std::string_view action,
                                                       const policyguard::ActionContext& context) {
  if (const auto& problem = sink_.PointerProblem()) {
    policyguard::Evaluation denied;
    denied.Decision.Allowed = false;
    denied.Decision.Reason = *problem;
    return denied;
  }
  return inner_.Evaluate(ctx, policyID, nodeID, action, context);
}

template <typename Append, typename Fn, typename Lost>
base::Result<void> SessionSink::withSession(Append&& append, Fn&& fn, Lost&& lost) {
  const std::filesystem::path root = vuz_core::SessionsRoot(projectDir_);
  // Without an explicit session, the pointer names it, unless the user's state says the pointer
  // was moved off the active session: then the evidence goes to that session all the same.
  std::string target = sessionID_;
  if (target.empty() && PointerProblem()) {
    // A pointer naming no session of this project (another repository's) records nowhere.
    if (recordedSession_.empty()) return {};
    target = recordedSession_;
  }
  // First straight into the session's files, under the event log's lock: a cost that does not
  // grow with the session. A session whose files do not allow it is loaded below.
  auto id = target.empty() ? vuz_core::ActiveSessionID(projectDir_) : base::Result<std::string>(target);
  if (id) {
    auto appended = append(root, *id);
    if (!appended) return base::Fail(appended.error());
    if (*appended == vuz_core::SessionAppend::kRecorded) return {};
  }

  // The sessions directory is locked rather than a session file: the workspace locks its files
  // through descriptors of its own, and a second lock on one of them here would wait for itself.
  base::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) TALMO_TRY(base::fs::LockFd(dir.get(), base::fs::LockMode::kExclusive, root));

  auto ws = target.empty() ? vuz_core::LatestSession(projectDir_) : vuz_core::LoadSession(root, target);
  if (!ws) {
    if (!target.empty() && !reported_ && onLoadFailure_) onLoadFailure_(target, ws.error());
    reported_ = true;
    // A session is in force but cannot be loaded: what was to be recorded is lost, and said so.
    const std::string known = !target.empty() ? target : id ? *id : std::string();
    if (known.empty()) return {};
    return base::Fail(lost(known, base::Wrap("load session " + known, ws.error())));
  }
  return fn(vuz_core::HookguardSink{ws->get()});
}

base::Result<void> SessionSink::RecordDecision(std::string_view id, std::string_view timestamp,
                                               std::string_view eventType, std::string_view action,
                                               std::string_view input, std::string_view reason,
                                               std::string_view approverID, bool allowed,
                                               std::string_view resources) {
  return withSession(
      [&](const std::filesystem::path& root, const std::string& session) {
        return vuz_core::AppendSessionDecision(root, session,
                                               vuz_core::MakeRecordedDecision(id, timestamp, eventType, action, input,
                                                                              approverID, allowed, resources,
                                                                              base::RealClock()));
      },
      [&](const vuz_core::HookguardSink& sink) {
        return sink.RecordDecision(id, timestamp, eventType, action, input, reason, approverID, allowed, resources);
      },
      [&](const std::string& session, const base::Error& cause) {
        return vuz_core::NoteLostDecision(session, projectDir_, vuz_core::LostDecisionName(id, eventType, action),
                                          cause, base::RealClock().Now());
      });
}

base::Result<void> SessionSink::RecordEvent(std::string_view eventType, std::string_view payload) {
  return withSession(
      [&](const std::filesystem::path& root, const std::string& session) {
        vuz_core::Event e;
        e.Type = eventType;
        e.Payload = payload;
        return vuz_core::AppendSessionEvent(root, session, std::move(e));
      },
      [&](const vuz_core::HookguardSink& sink) { return sink.RecordEvent(eventType, payload); },
      [](const std::string&, const base::Error& cause) { return cause; });
}

}  // namespace talmo::hookguard
