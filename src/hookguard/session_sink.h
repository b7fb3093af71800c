// The evidence sink of the hook command: the project's VUZ session, reached through the
// session's HookguardSink. The session is loaded when something is to be recorded, and each
// recording holds an exclusive lock on the project's sessions directory from loading the session
// to the end of the recording, so hook processes the CLI starts side by side take turns and each
// one's lines follow the one before in the hash chain. The policy engine is asked outside the
// lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "hookguard/guard.h"

namespace talmo::hookguard {

class SessionSink : public EvidenceSink {
 public:
  // `sessionID` empty: the project's active session, whose absence is silent. Otherwise that
  // session; a failure to load it is handed to `onLoadFailure` once. Without a session nothing
  // is recorded and every call succeeds.
  using LoadFailureFunc = std::function<void(const std::string& sessionID, const base::Error& cause)>;
  SessionSink(std::filesystem::path projectDir, std::string sessionID, LoadFailureFunc onLoadFailure);

  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approverID, bool allowed, std::string_view resources) override;
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) override;

 private:
  template <typename Fn>
  base::Result<void> withSession(Fn&& fn);

  std::filesystem::path projectDir_;
  std::string sessionID_;
  LoadFailureFunc onLoadFailure_;
  bool reported_ = false;
};

}  // namespace talmo::hookguard
