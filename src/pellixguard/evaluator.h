// The evaluator that applies local guard rules to one detected action and reports what it did:
// the verdict, the steering text typed into the child CLI, error nodes submitted to the graph
// service and rule changes, each as an event to an optional sink. It holds no state of its own;
// callers fill its fields, and whatever they give it must tolerate calls from every thread that
// uses the evaluator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "pellixguard/policy.h"

namespace talmo::pellixguard {

// One action detected on a CLI's screen.
struct DetectedAction {
  std::string Tool;         // the prompt adapter's name for the CLI
  std::string ActionType;
  std::string Description;
  std::map<std::string, base::json::Value> Context;  // extra details, copied into error nodes
};

struct Verdict {
  std::string Decision;
  std::optional<pellixguard::Rule> Rule;  // the matched rule, or none
};

// Records one evaluator event: a kind and a JSON object.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Result<void> RecordEvent(std::string_view kind, std::string_view payload) = 0;
};

// Reports a rule violation as an error node to the network's graph service.
class ErrorNodeSubmitter {
 public:
  virtual ~ErrorNodeSubmitter() = default;
  virtual base::Result<void> SubmitErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                   std::string_view sessionID, std::string_view signerID,
                                                   std::string_view errorType, std::string_view description,
                                                   const std::map<std::string, base::json::Value>& details,
                                                   int64_t severity) = 0;
};

// A writer into the child CLI's input (its pseudo console).
class Steerer {
 public:
  virtual ~Steerer() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

class Evaluator {
 public:
  pellixguard::Policy* Policy = nullptr;         // none: every action is allowed
  pellixguard::EventSink* EventSink = nullptr;   // none: nothing is recorded
  ErrorNodeSubmitter* GraphClient = nullptr;     // none: no error node is submitted
  std::string ProjectID, SessionID, SignerID;    // passed through to error nodes

  // The policy's verdict on the action (tool, action type, description; the context is not
  // consulted); records "pellix.verdict".
  Verdict Evaluate(const DetectedAction& action) const;
  // Evaluate, then for a matched rule: its steer text through Steer, and when it asks for one an
  // error node of type "pellix_policy_violation" with the action's details. Neither changes the
  // verdict, whatever the rule's decision.
  Verdict Handle(const base::Context& ctx, Steerer* steerer, const DetectedAction& action) const;
  // Writes `text` as it is to the steerer (if any) and records "pellix.steering".
  base::Result<void> Steer(Steerer* steerer, std::string_view text, std::string_view reason) const;
  // Submits through the graph client (if any) and records "pellix.error_node".
  base::Result<void> EmitErrorNode(const base::Context& ctx, std::string_view errorType, std::string_view description,
                                   const std::map<std::string, base::json::Value>& details, int64_t severity) const;
  // Adds the rule to the policy (if any) and records "pellix.policy_delta".
  base::Result<void> AmendPolicy(const Rule& rule) const;

 private:
  // Hands the payload, a JSON object with its keys in sorted order, to the sink; the sink's
  // error is ignored.
  void record(std::string_view kind, const std::map<std::string, std::string>& payload) const;
};

}  // namespace talmo::pellixguard
