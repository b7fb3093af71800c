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
#include "base/json_mapping.h"
#include "vuz_core/bundle.h"

namespace talmo::vuz_core {

struct ExpectedOutcome {
  bool Approved = false;
  std::string Rule;  // "allowed-command-prefix", "default-deny", "network-denied", "no-rule" ...
};

struct Policy {
  std::string Hash;
  std::string Mode;  // "deny-by-default" | "allow-by-default"
  std::vector<std::string> AllowedCommandPrefixes;
  std::vector<std::string> DeniedCommandPrefixes;
  std::vector<std::string> WritableRoots;
  std::vector<std::string> ReadableRoots;
  bool AllowNetwork = false;
  bool AllowSecrets = false;

  // What this policy expects for `d`, by its event type and (for commands) its input.
  ExpectedOutcome expectedDecision(const PermissionDecision& d) const;

  bool operator==(const Policy&) const = default;
};

template <class IO>
void mapping(IO& io, Policy& p) {
  namespace json = base::json;
  io.record("Policy");
  io.member("hash", p.Hash, json::omit_empty);
  io.member("mode", p.Mode);
  io.member("allowed_command_prefixes", p.AllowedCommandPrefixes, json::omit_empty);
  io.member("denied_command_prefixes", p.DeniedCommandPrefixes, json::omit_empty);
  io.member("writable_roots", p.WritableRoots, json::omit_empty);
  io.member("readable_roots", p.ReadableRoots, json::omit_empty);
  io.member("allow_network", p.AllowNetwork);
  io.member("allow_secrets", p.AllowSecrets);
}

// The hashed projection.
struct ProofPolicyV1 {
  std::vector<std::string> AllowedCommands;
  std::vector<std::string> DeniedCommands;
  std::vector<std::string> AllowedCredentials;  // always empty
  bool AllowNetwork = false;
  bool operator==(const ProofPolicyV1&) const = default;
};

// Hashed here; the proof manifest carries it and reads it back.
template <class IO>
void mapping(IO& io, ProofPolicyV1& p) {
  io.record("ProofPolicyV1");
  io.member("allowed_commands", p.AllowedCommands);  // empty lists as "[]"
  io.member("denied_commands", p.DeniedCommands);
  io.member("allowed_credentials", p.AllowedCredentials);
  io.member("allow_network", p.AllowNetwork);
}

struct PolicyViolation {
  std::string DecisionID;
  std::string EventType;
  std::string Input;
  std::string Expected;  // "approved" | "denied"
  std::string Actual;    // "approved" | "denied"
  std::string Rule;
  bool operator==(const PolicyViolation&) const = default;
};

template <class IO>
void mapping(IO& io, PolicyViolation& v) {
  io.record("PolicyViolation");
  io.member("decision_id", v.DecisionID);
  io.member("event_type", v.EventType);
  io.member("input", v.Input, base::json::omit_empty);
  io.member("expected", v.Expected);
  io.member("actual", v.Actual);
  io.member("rule", v.Rule);
}

base::Result<Policy> DecodePolicy(std::string_view text);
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
