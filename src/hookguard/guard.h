// The hook guard: handles exactly one hook event of a coding CLI. It reads the event, maps it to
// a canonical action, asks the policy engine about an action that has not run yet, records the
// decision as evidence and writes the CLI's answer. An action that already ran cannot be denied
// but is recorded all the same. A degraded engine does not change the answer; a decision that
// could not be recorded is answered deny (the sink notes the lost record). Both are reported
// through the warning callback.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "hookguard/adapter.h"
#include "hookguard/decision_id.h"
#include "policyguard/client.h"

namespace talmo::hookguard {

// Where decisions go (the VUZ session's recorder, through SessionSink).
class EvidenceSink {
 public:
  virtual ~EvidenceSink() = default;
  // `input` and `resources` (a JSON array of {"kind","id","ref"} objects, or empty) are whole, and
  // recorded whole.
  virtual base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                            std::string_view action, std::string_view input, std::string_view reason,
                                            std::string_view approverID, bool allowed,
                                            std::string_view resources) = 0;
  virtual base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) = 0;
};

// The one operation the guard needs of the policy engine (policyguard::Client through
// EngineClient, or any fixed answer).
class PolicyClient {
 public:
  virtual ~PolicyClient() = default;
  virtual policyguard::Evaluation Evaluate(const base::Context& ctx, std::string_view policyID,
                                           std::string_view nodeID, std::string_view action,
                                           const policyguard::ActionContext& context) = 0;
};

// The remote engine as a PolicyClient.
class EngineClient : public PolicyClient {
 public:
  explicit EngineClient(policyguard::Client client) : client_(std::move(client)) {}
  policyguard::Evaluation Evaluate(const base::Context& ctx, std::string_view policyID, std::string_view nodeID,
                                   std::string_view action, const policyguard::ActionContext& context) override {
    return client_.Evaluate(ctx, policyID, nodeID, action, context);
  }

 private:
  policyguard::Client client_;
};

// The resources a decision used, as a compact JSON array, from the action's final context: the
// MCP server (kind "capability_mcp", ref the MCP tool) or else the tool (kind "skill"), then
// "path" and "url" (kind "asset") and "credential" (kind "credential"), each when not empty.
// Empty when there is none.
std::string ResourceRefsJSON(const std::map<std::string, std::string>& context);

// The reason a decision that could not be recorded is denied with, whatever the engine said.
std::string UnrecordedDenialReason(const base::Error& cause);

// What Run takes from its surroundings; tests replace both.
struct RunEnv {
  base::Clock* Clock = &base::RealClock();
  // The decision id's suffix (DecisionID); none: random.
  hookguard::Uniquifier Uniquifier;
};

using WarnFunc = std::function<void(const base::Error&)>;

// The largest event Run reads. An event is a tool's input, which a coding CLI sends whole (a
// file written by a tool, a generated lock file, a long command); past this it is refused rather
// than read.
inline constexpr size_t kMaxEventBytes = size_t{64} << 20;

// Handles one event from `in`, answering on `out`. Every value of the action goes to the engine
// whole. Errors: "read hook event: %w", "parse hook event: %w", and the errors of producing or
// writing the answer; the CLI then gets no answer.
// An event of more than kMaxEventBytes is not read further, parsed or sent to the engine: it is
// answered as a denied action that has not run, and recorded as denied ("tool_use.evaluated")
// with its first bytes as the input.
base::Result<Verdict> Run(const base::Context& ctx, std::istream& in, std::ostream& out, const HookAdapter& adapter,
                          PolicyClient& policy, std::string_view policyID, std::string_view nodeID,
                          EvidenceSink* sink, const WarnFunc& warn, const RunEnv& env = {});

}  // namespace talmo::hookguard
