#include "hookguard/session_sink.h"

#include <fcntl.h>

#include "base/fd.h"
#include "base/file_lock.h"
#include "vuz_core/recorders.h"
#include "vuz_core/workspace.h"

namespace talmo::hookguard {

SessionSink::SessionSink(std::filesystem::path projectDir, std::string sessionID, LoadFailureFunc onLoadFailure)
    : projectDir_(std::move(projectDir)), sessionID_(std::move(sessionID)), onLoadFailure_(std::move(onLoadFailure)) {}

template <typename Fn>
base::Result<void> SessionSink::withSession(Fn&& fn) {
  // The sessions directory is locked rather than a session file: the workspace locks its files
  // through descriptors of its own, and a second lock on one of them here would wait for itself.
  const std::filesystem::path root = vuz_core::SessionsRoot(projectDir_);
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
                                               std::string_view resources) {
  return withSession([&](const vuz_core::HookguardSink& sink) {
    return sink.RecordDecision(id, timestamp, eventType, action, input, reason, approverID, allowed, resources);
  });
}

base::Result<void> SessionSink::RecordEvent(std::string_view eventType, std::string_view payload) {
  return withSession([&](const vuz_core::HookguardSink& sink) { return sink.RecordEvent(eventType, payload); });
}

}  // namespace talmo::hookguard
