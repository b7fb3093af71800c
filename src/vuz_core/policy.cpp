#include "vuz_core/policy.h"

#include "vuz_core/digest.h"
#include "vuz_core/json_fields.h"

namespace talmo::vuz_core {

namespace {

using base::json::Writer;

void List(Writer& w, std::string_view key, const std::vector<std::string>& list, bool omitEmpty) {
  if (omitEmpty && list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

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
  List(w, "allowed_command_prefixes", p.AllowedCommandPrefixes, true);
  List(w, "denied_command_prefixes", p.DeniedCommandPrefixes, true);
  List(w, "writable_roots", p.WritableRoots, true);
  List(w, "readable_roots", p.ReadableRoots, true);
  w.Key("allow_network").Bool(p.AllowNetwork);
  w.Key("allow_secrets").Bool(p.AllowSecrets);
  w.EndObject();
}

void to_json(Writer& w, const ProofPolicyV1& p) {
  w.BeginObject();
  List(w, "allowed_commands", p.AllowedCommands, false);
  List(w, "denied_commands", p.DeniedCommands, false);
  List(w, "allowed_credentials", p.AllowedCredentials, false);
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

base::Result<Policy> DecodePolicyValue(const base::json::Value& v) {
  constexpr std::string_view R = "Policy";
  TALMO_TRY(fields::RequireObject(v, R));
  Policy p;
  if (v.is_null()) return p;
  TALMO_TRY(fields::String(v, R, "hash", p.Hash));
  TALMO_TRY(fields::String(v, R, "mode", p.Mode));
  TALMO_TRY(fields::StringList(v, R, "allowed_command_prefixes", p.AllowedCommandPrefixes));
  TALMO_TRY(fields::StringList(v, R, "denied_command_prefixes", p.DeniedCommandPrefixes));
  TALMO_TRY(fields::StringList(v, R, "writable_roots", p.WritableRoots));
  TALMO_TRY(fields::StringList(v, R, "readable_roots", p.ReadableRoots));
  TALMO_TRY(fields::Bool(v, R, "allow_network", p.AllowNetwork));
  TALMO_TRY(fields::Bool(v, R, "allow_secrets", p.AllowSecrets));
  return p;
}

base::Result<Policy> DecodePolicy(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  return DecodePolicyValue(*v);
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
