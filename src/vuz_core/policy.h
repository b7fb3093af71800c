// The session policy (which commands, network access and secrets guarded agents may use), its
// hashed projection ProofPolicyV1 and the proof policy hash quoted by every bundle and proof, the
// outcome the policy expects for a recorded decision, and the replay that lists every recorded
// decision that disagrees with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vuz_core/bundle.h"

namespace talmo::vuz_core {

struct ExpectedOutcome {
  bool Approved = false;
  std::string Rule;  // "allowed-command-prefix", "default-deny", "network-denied", "no-rule" ...
};

struct Policy {
  std::string Hash;                                 // "hash", left out when empty
  std::string Mode;                                 // "mode": "deny-by-default" | "allow-by-default"
  std::vector<std::string> AllowedCommandPrefixes;  // "allowed_command_prefixes", left out when empty
  std::vector<std::string> DeniedCommandPrefixes;   // "denied_command_prefixes", left out when empty
  std::vector<std::string> WritableRoots;           // "writable_roots", left out when empty
  std::vector<std::string> ReadableRoots;           // "readable_roots", left out when empty
  bool AllowNetwork = false;                        // "allow_network", always written
  bool AllowSecrets = false;                        // "allow_secrets", always written

  // What this policy expects for `d`, by its event type and (for commands) its input.
  ExpectedOutcome expectedDecision(const PermissionDecision& d) const;

  bool operator==(const Policy&) const = default;
};

// The hashed projection; all four members are always written, empty lists as "[]".
struct ProofPolicyV1 {
  std::vector<std::string> AllowedCommands;     // "allowed_commands"
  std::vector<std::string> DeniedCommands;      // "denied_commands"
  std::vector<std::string> AllowedCredentials;  // "allowed_credentials", always empty
  bool AllowNetwork = false;                    // "allow_network"
  bool operator==(const ProofPolicyV1&) const = default;
};

struct PolicyViolation {
  std::string DecisionID;  // "decision_id"
  std::string EventType;   // "event_type"
  std::string Input;       // "input", left out when empty
  std::string Expected;    // "expected": "approved" | "denied"
  std::string Actual;      // "actual": "approved" | "denied"
  std::string Rule;        // "rule"
  bool operator==(const PolicyViolation&) const = default;
};

void to_json(base::json::Writer& w, const Policy& p);
void to_json(base::json::Writer& w, const ProofPolicyV1& p);
void to_json(base::json::Writer& w, const PolicyViolation& v);
base::Result<Policy> DecodePolicy(std::string_view text);
// The shared lenient rules of base/json_decode.h.
base::Result<void> DecodeJSON(const base::json::Value& v, Policy& out);
// Indented file form (two blanks, no final line feed).
std::string MarshalPolicyIndent(const Policy& p);

// `policy` may be null: three empty lists and no network.
ProofPolicyV1 ProjectProofPolicy(const Policy* policy);
// Digest text of the compact JSON of the projection.
std::string ComputeProofPolicyHash(const Policy* policy);

// Every decision of the bundle whose recorded outcome ("denied" when Denied, else "approved")
// differs from what `policy` expects, in decision order.
std::vector<PolicyViolation> ReplayPolicy(const Bundle& bundle, const Policy& policy);

}  // namespace talmo::vuz_core
