#include "vuz_core/policy.h"

#include "base/json_decode.h"
#include "vuz_core/digest.h"

namespace talmo::vuz_core {

namespace {

using base::json::Writer;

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
  return {true, "no-rule"};
}

void to_json(Writer& w, const Policy& p) {
  w.BeginObject();
  w.MemberIfNotEmpty("hash", p.Hash);
  w.Member("mode", p.Mode);
  w.StringsIfNotEmpty("allowed_command_prefixes", p.AllowedCommandPrefixes);
  w.StringsIfNotEmpty("denied_command_prefixes", p.DeniedCommandPrefixes);
  w.StringsIfNotEmpty("writable_roots", p.WritableRoots);
  w.StringsIfNotEmpty("readable_roots", p.ReadableRoots);
  w.Key("allow_network").Bool(p.AllowNetwork);
  w.Key("allow_secrets").Bool(p.AllowSecrets);
  w.EndObject();
}

void to_json(Writer& w, const ProofPolicyV1& p) {
  w.BeginObject();
  w.Key("allowed_commands").Strings(p.AllowedCommands);
  w.Key("denied_commands").Strings(p.DeniedCommands);
  w.Key("allowed_credentials").Strings(p.AllowedCredentials);
  w.Key("allow_network").Bool(p.AllowNetwork);
  w.EndObject();
}

void to_json(Writer& w, const PolicyViolation& v) {
  w.BeginObject();
  w.Member("decision_id", v.DecisionID);
  w.Member("event_type", v.EventType);
  w.MemberIfNotEmpty("input", v.Input);
  w.Member("expected", v.Expected);
  w.Member("actual", v.Actual);
  w.Member("rule", v.Rule);
  w.EndObject();
}

base::Result<void> DecodeJSON(const base::json::Value& v, Policy& out) {
  using base::json::DecodeField;
  TALMO_TRY(base::json::RequireObject(v, "Policy"));
  TALMO_TRY(DecodeField(v, "hash", out.Hash));
  TALMO_TRY(DecodeField(v, "mode", out.Mode));
  TALMO_TRY(DecodeField(v, "allowed_command_prefixes", out.AllowedCommandPrefixes));
  TALMO_TRY(DecodeField(v, "denied_command_prefixes", out.DeniedCommandPrefixes));
  TALMO_TRY(DecodeField(v, "writable_roots", out.WritableRoots));
  TALMO_TRY(DecodeField(v, "readable_roots", out.ReadableRoots));
  TALMO_TRY(DecodeField(v, "allow_network", out.AllowNetwork));
  TALMO_TRY(DecodeField(v, "allow_secrets", out.AllowSecrets));
  return {};
}

base::Result<Policy> DecodePolicy(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  Policy p;
  TALMO_TRY(DecodeJSON(*v, p));
  return p;
}

std::string MarshalPolicyIndent(const Policy& p) {
  Writer w("  ");
  to_json(w, p);
  return w.str();
}

ProofPolicyV1 ProjectProofPolicy(const Policy* policy) {
  ProofPolicyV1 out;
  if (policy == nullptr) return out;
  out.AllowedCommands = policy->AllowedCommandPrefixes;
  out.DeniedCommands = policy->DeniedCommandPrefixes;
  out.AllowNetwork = policy->AllowNetwork;
  return out;
}

std::string ComputeProofPolicyHash(const Policy* policy) {
  Writer w;
  to_json(w, ProjectProofPolicy(policy));
  return sha256Hex(w.str());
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
