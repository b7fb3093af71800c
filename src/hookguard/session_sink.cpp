#include "hookguard/session_sink.h"

#include <fcntl.h>

#include "base/fd.h"
#include "base/file_lock.h"
#include "vuz_core/recorders.h"
#include "vuz_core/workspace.h"

namespace talmo::hookguard {

SessionSink::SessionSink(std::filesystem::path projectDir, std::string sessionID, LoadFailureFunc onLoadFailure)
    : projectDir_(std::move(projectDir)), sessionID_(std::move(sessionID)), onLoadFailure_(std::move(onLoadFailure)) {}

template <typename Append, typename Fn>
base::Result<void> SessionSink::withSession(Append&& append, Fn&& fn) {
  const std::filesystem::path root = vuz_core::SessionsRoot(projectDir_);
  // First straight into the session's files, under the event log's lock: a cost that does not
  // grow with the session. A session whose files do not allow it is loaded below.
  auto id = sessionID_.empty() ? vuz_core::ActiveSessionID(projectDir_) : base::Result<std::string>(sessionID_);
  if (id) {
    auto appended = append(root, *id);
    if (!appended) return base::Fail(appended.error());
    if (*appended == vuz_core::SessionAppend::kRecorded) return {};
  }

  // The sessions directory is locked rather than a session file: the workspace locks its files
  // through descriptors of its own, and a second lock on one of them here would wait for itself.
  base::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) TALMO_TRY(base::fs::LockFd(dir.get(), base::fs::LockMode::kExclusive, root));

  auto ws = sessionID_.empty() ? vuz_core::LatestSession(projectDir_) : vuz_core::LoadSession(root, sessionID_);
  if (!ws) {
    if (!sessionID_.empty() && !reported_ && onLoadFailure_) onLoadFailure_(sessionID_, ws.error());
    reported_ = true;
    return {};
  }
  return fn(vuz_core::HookguardSink{ws->get()});
}

base::Result<void> SessionSink::RecordDecision(std::string_view id, std::string_view timestamp,
                                               std::string_view eventType, std::string_view action,
                                               std::string_view input, std::string_view reason,
                                               std::string_view approverID, bool allowed,
                                               std::string_view resources, std::string_view inputHash) {
  return withSession(
      [&](const std::filesystem::path& root, const std::string& session) {
        return vuz_core::AppendSessionDecision(root, session,
                                               vuz_core::MakeRecordedDecision(id, timestamp, eventType, action, input,
                                                                              approverID, allowed, resources,
                                                                              base::RealClock(), inputHash));
      },
      [&](const vuz_core::HookguardSink& sink) {
        return sink.RecordDecision(id, timestamp, eventType, action, input, reason, approverID, allowed, resources,
                                   inputHash);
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
      [&](const vuz_core::HookguardSink& sink) { return sink.RecordEvent(eventType, payload); });
}

}  // namespace talmo::hookguard
