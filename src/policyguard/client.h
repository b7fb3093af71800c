// The client of the server's guardrail policy engine: asks whether one proposed coding-agent
// action may go ahead. It always yields a decision: when the engine gives no usable answer it
// allows (fail-open) or denies (fail-closed) by its configuration, and reports the cause beside
// the decision so callers can warn about it. One request per evaluation, nothing retried, no
// state kept between calls.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/sync.h"

namespace talmo::policyguard {

// The engine's answer and the outcome of every evaluation.
struct Decision {
  bool Allowed = false;  // "allowed"
  std::string Reason;    // "reason"
  bool operator==(const Decision&) const = default;
};

template <class IO>
void mapping(IO& io, Decision& d) {
  io.record("Decision", base::json::read_only);  // only the engine writes it
  io.member("allowed", d.Allowed);
  io.member("reason", d.Reason);
}

// A decision, and why the engine could not be asked when it could not (the decision then comes
// from the fail-open or fail-closed rule).
struct Evaluation {
  policyguard::Decision Decision;
  std::optional<base::Error> Error;
};

// The action context: the action's details (command, path, URL, tool name, ...).
using ActionContext = std::map<std::string, std::string>;

// The request body: {"action","context","node_id"}, keys sorted at every level.
struct EvaluateRequest {
  std::string Action;
  ActionContext Context;
  std::string NodeID;
};

template <class IO>
void mapping(IO& io, EvaluateRequest& r) {
  io.record("EvaluateRequest", base::json::write_only);
  io.member("action", r.Action);
  io.member("context", r.Context);
  io.member("node_id", r.NodeID);
}

// The body in its compact form.
std::string EvaluateRequestBody(std::string_view nodeID, std::string_view action, const ActionContext& context);

// Whether `baseURL` can name a policy engine: an http(s) URL with a host, reached over https
// unless the host is on the loopback interface. The error says which of these it is not.
base::Result<void> CheckEngineURL(std::string_view baseURL);

class Client {
 public:
  // The engine's base URL, used as given (a trailing "/" makes a double slash). A host other than
  // the loopback interface must be reached over https, whose certificate the transport checks.
  std::string BaseURL;
  // The transport; the commands give it a total time limit of 3 seconds per request.
  std::shared_ptr<base::http::Transport> HTTPClient;
  bool FailOpen = false;

  // POST <base>/api/guardrail/policies/<policy id as one escaped path segment>/evaluate, with
  // every value whole. Failures, as the evaluation's error: "build evaluate request: %w", "policy
  // engine unreachable: %w", "policy engine returned status %d", "decode evaluate response: %w";
  // the decision is then allowed with the reason "policy engine unreachable, fail-open: <error>"
  // or denied with "policy engine unreachable, fail-closed: <error>". An action that could not
  // be put before the engine whole (a text that is not valid UTF-8, a request not sent whole, a
  // reply refusing it for its size: 413, 414, 431) is denied in either mode, with the reason
  // "policy engine did not evaluate the whole action, fail-closed: <error>".
  Evaluation Evaluate(const base::Context& ctx, std::string_view policyID, std::string_view nodeID,
                      std::string_view action, const ActionContext& context) const;
};

// The time limit the commands give the engine's transport.
inline constexpr std::chrono::seconds kEvaluateTimeout{3};
// A transport with that limit, reaching the engine directly: proxy settings of the environment
// are not read.
std::shared_ptr<base::http::Transport> NewTransport();

}  // namespace talmo::policyguard
