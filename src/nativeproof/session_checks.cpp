// What a session must show before its proof is frozen and signed, whether the freeze follows a
// fresh commit or a resume that takes up a commit the coordinator never recorded.
#include "base/text.h"
#include "nativeproof/coordinator.h"
#include "vuz_core/session_head.h"

namespace talmo::nativeproof {

base::Result<void> RequireSessionPrincipal(const vuz_core::Workspace& ws, const proofstate::RepositoryConfig& binding,
                                           const proofstate::AuthRecord& auth) {
  if (ws.ProjectID() != binding.ProjectID)
    return base::Fail("session project " + base::text::Quote(ws.ProjectID()) + " does not match configured project " +
                      base::text::Quote(binding.ProjectID));
  if (auth.UserID.empty() || auth.UserID != ws.UserID())
    return base::Fail("session user " + base::text::Quote(ws.UserID()) + " does not match authenticated principal " +
                      base::text::Quote(auth.UserID));
  return {};
}

base::Result<void> RequirePolicyReplay(const vuz_core::Workspace& ws) {
  auto v = ws.ReplayPolicy();
  if (v.empty()) return {};
  const auto& f = v.front();
  // The network replays the same rule: such a session is never certified, so the way on is named.
  return base::Fail("policy replay rejected " + std::to_string(v.size()) +
                    " recorded decision(s) before commit; first: " + f.EventType + " " + f.DecisionID +
                    " expected=" + f.Expected + " actual=" + f.Actual +
                    "; a session holding a decision its policy does not expect cannot be certified; " +
                    vuz_core::AbandonSessionHint(ws.ProjectDir(), ws.SessionID()));
}

}  // namespace talmo::nativeproof
