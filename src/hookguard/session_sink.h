// The evidence sink of the hook command: the project's VUZ session. Each recording is appended
// straight to the session's files under the event log's exclusive lock (the next index and
// previous hash read from the files' last lines), so hook processes the CLI starts side by side
// take turns, each one's lines follow the one before in the hash chain, and a call costs the same
// in a long session as in a new one. When the files' end is torn or does not verify, the session
// is loaded (its chain rebuilt) and recorded through its HookguardSink, under an exclusive lock on
// the project's sessions directory from the load to the end of the recording. The policy engine is
// asked outside the locks.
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
                                    std::string_view approverID, bool allowed, std::string_view resources,
                                    std::string_view inputHash = {}) override;
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) override;

 private:
  // `append` records without loading; `fn` through the loaded session when that cannot.
  template <typename Append, typename Fn>
  base::Result<void> withSession(Append&& append, Fn&& fn);

  std::filesystem::path projectDir_;
  std::string sessionID_;
  LoadFailureFunc onLoadFailure_;
  bool reported_ = false;
};

}  // namespace talmo::hookguard
