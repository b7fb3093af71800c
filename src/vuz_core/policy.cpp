/*
 * Judges recorded permission decisions against a session policy and digests the part of the policy
 * that proofs quote. Replay asks the policy for the expected outcome of each decision and keeps
 * the ones that differ, together with the rule that decided. The digest goes through a reduced
 * projection, so policy fields outside it do not affect the hash.
 */
#include "vuz_core/policy.h"

#include "vuz_core/digest.h"

namespace talmo::vuz_core {

namespace {

// Denied prefixes are tried first and win over allowed ones: with "git" allowed and "git push"
// denied, "git push origin" is denied and "git status" approved. Mode counts only when no prefix
// matches, and any text other than "allow-by-default" denies.
ExpectedOutcome CommandRules(const Policy& p, std::string_view input) {
  for (const auto& prefix : p.DeniedCommandPrefixes) {
    if (input.starts_with(prefix)) return {false, "denied-command-prefix"};
  }
  for (const auto& prefix : p.AllowedCommandPrefixes) {
    if (input.starts_with(prefix)) return {true, "allowed-command-prefix"};
  }
  if (p.Mode == "allow-by-default") return {true, "default-allow"};
  return {false, "default-deny"};
}

const char* OutcomeText(bool approved) { return approved ? "approved" : "denied"; }

}  // namespace

ExpectedOutcome Policy::expectedDecision(const PermissionDecision& d) const {
  const std::string& t = d.EventType;
  if (t == "command.requested" || t == "command.approved" || t == "command.denied") {
    return CommandRules(*this, d.Input);
  }
  if (t == "network.requested") {
    return AllowNetwork ? ExpectedOutcome{true, "network-allowed"} : ExpectedOutcome{false, "network-denied"};
  }
  if (t == "secret.requested" || t == "credential.requested") {
    return AllowSecrets ? ExpectedOutcome{true, "secret-allowed"} : ExpectedOutcome{false, "secret-denied"};
  }
  // Event types without a rule are expected to be approved, so replay reports one that was
  // recorded as denied.
  return {true, "no-rule"};
}

base::Result<Policy> DecodePolicy(std::string_view text) { return base::json::Decode<Policy>(text); }

std::string MarshalPolicyIndent(const Policy& p) { return base::json::ToJSON(p, "  "); }

ProofPolicyV1 ProjectProofPolicy(const Policy* policy) {
  ProofPolicyV1 out;
  if (policy == nullptr) return out;
  out.AllowedCommands = policy->AllowedCommandPrefixes;
  out.DeniedCommands = policy->DeniedCommandPrefixes;
  out.AllowNetwork = policy->AllowNetwork;
  return out;
}

std::string ComputeProofPolicyHash(const Policy* policy) {
  return sha256Hex(base::json::ToJSON(ProjectProofPolicy(policy)));
}

std::vector<PolicyViolation> ReplayPolicy(const Bundle& bundle, const Policy& policy) {
  std::vector<PolicyViolation> out;
  for (const auto& d : bundle.PermissionDecisions) {
    ExpectedOutcome want = policy.expectedDecision(d);
    if (want.Approved == !d.Denied) continue;
    out.push_back(PolicyViolation{d.ID, d.EventType, d.Input, OutcomeText(want.Approved),
                                  OutcomeText(!d.Denied), want.Rule});
  }
  return out;
}

}  // namespace talmo::vuz_core
