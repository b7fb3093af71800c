/*
 * Pins a policy's hash, the outcome it calls for on a request, and its text form. ReplayPolicy
 * builds on the second: it reports the recorded decisions whose outcome differs from what the
 * policy expects. Digests and indented text are literals, so a change in the serialized bytes
 * shows up here.
 */
#include "vuz_core/policy.h"

#include <gtest/gtest.h>

namespace talmo::vuz_core {
namespace {

// The trailing space in each prefix ends the match at a whole command word: "git " takes "git
// status" but not "gitx status".
Policy Default() {
  Policy p;
  p.Mode = "deny-by-default";
  p.AllowedCommandPrefixes = {"git ", "go ", "talmo "};
  return p;
}

TEST(ProofPolicyTest, HashBytes) {
  base::json::Writer w;
  Policy p = Default();
  to_json(w, ProjectProofPolicy(&p));
  EXPECT_EQ(w.str(),
            R"({"allowed_commands":["git ","go ","talmo "],"denied_commands":[],"allowed_credentials":[],"allow_network":false})");
  // Digests computed with sha256sum over the bytes.
  EXPECT_EQ(ComputeProofPolicyHash(&p), "sha256:404b85253290eea624ae073cf35f8eb62bf6556bd8a82973bf08b15953d29970");
  // A null policy is no error: it hashes like one with empty lists and no network access.
  const std::string empty = "sha256:385e72bfc82c1494105a7a940124a886a64b840d8884d2f4deba84716583a83d";
  EXPECT_EQ(ComputeProofPolicyHash(nullptr), empty);
  Policy none;
  none.Mode = "allow-by-default";
  none.WritableRoots = {"/w"};
  none.AllowSecrets = true;
  EXPECT_EQ(ComputeProofPolicyHash(&none), empty);  // mode, roots and secrets are not hashed

  // Some JSON writers escape an ampersand, so this digest also fixes how one is written before
  // hashing.
  Policy amp;
  amp.AllowedCommandPrefixes = {"a&b"};
  amp.DeniedCommandPrefixes = {"rm -rf"};
  amp.AllowNetwork = true;
  EXPECT_EQ(ComputeProofPolicyHash(&amp), "sha256:9a3bc7d204c5ea78f154ea4b32eeb40912ae249b60c741b3df4f37497e01f73a");

  // Prefixes are hashed in the order given, not sorted, so two policies that allow the same
  // commands can differ in hash.
  Policy swapped = Default();
  std::swap(swapped.AllowedCommandPrefixes[0], swapped.AllowedCommandPrefixes[1]);
  EXPECT_NE(ComputeProofPolicyHash(&swapped), ComputeProofPolicyHash(&p));
}

TEST(PolicyTest, ExpectedDecision) {
  Policy def = Default();
  // Denied prefixes win over allowed ones: "git push origin" matches both "git " and "git push"
  // and is refused. "make" matches neither list, so the mode decides.
  Policy custom = Default();
  custom.DeniedCommandPrefixes = {"git push"};
  custom.Mode = "allow-by-default";
  custom.AllowNetwork = true;
  custom.AllowSecrets = true;
  struct Case {
    const Policy* p;
    const char* type;
    const char* input;
    bool approved;
    const char* rule;
  } cases[] = {
      {&def, "command.requested", "git status", true, "allowed-command-prefix"},
      {&def, "command.approved", "gitx status", false, "default-deny"},
      {&def, "command.denied", "Git status", false, "default-deny"},
      {&def, "command.requested", " git status", false, "default-deny"},
      {&def, "network.requested", "", false, "network-denied"},
      {&def, "secret.requested", "", false, "secret-denied"},
      {&def, "credential.requested", "", false, "secret-denied"},
      {&def, "file.write", "x", true, "no-rule"},
      {&custom, "command.requested", "git push origin", false, "denied-command-prefix"},
      {&custom, "command.requested", "make", true, "default-allow"},
      {&custom, "network.requested", "", true, "network-allowed"},
      {&custom, "credential.requested", "", true, "secret-allowed"},
  };
  for (const auto& c : cases) {
    PermissionDecision d;
    d.EventType = c.type;
    d.Input = c.input;
    ExpectedOutcome got = c.p->expectedDecision(d);
    EXPECT_EQ(got.Approved, c.approved) << c.type << " " << c.input;
    EXPECT_EQ(got.Rule, c.rule) << c.type << " " << c.input;
  }
  // An empty prefix matches any input, so it allows every command even though this policy sets no
  // mode.
  Policy emptyPrefix;
  emptyPrefix.AllowedCommandPrefixes = {""};
  PermissionDecision any;
  any.EventType = "command.requested";
  any.Input = "anything";
  EXPECT_EQ(emptyPrefix.expectedDecision(any).Rule, "allowed-command-prefix");
}

TEST(PolicyTest, Replay) {
  Bundle b;
  EXPECT_TRUE(ReplayPolicy(b, Default()).empty());
  PermissionDecision ok{.ID = "1", .EventType = "command.requested", .Action = "approved", .Input = "git status"};
  PermissionDecision bad{.ID = "2", .EventType = "network.requested", .Action = "approved"};
  // Denied outweighs Action: this decision says approved but has Denied set, so replay takes it as
  // denied, against the approval expected under no-rule.
  PermissionDecision norule{.ID = "3", .EventType = "file.read", .Action = "approved", .Denied = true};
  b.PermissionDecisions = {ok, bad, norule};
  auto v = ReplayPolicy(b, Default());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (PolicyViolation{"2", "network.requested", "", "denied", "approved", "network-denied"}));
  EXPECT_EQ(v[1], (PolicyViolation{"3", "file.read", "", "approved", "denied", "no-rule"}));
}

TEST(PolicyTest, FileFormRoundTrip) {
  Policy p = Default();
  // Storing the hash does not alter what is hashed, as the projection has no such member. The file
  // form uses other member names and omits the empty denied list, but writes both flags even when
  // false.
  p.Hash = ComputeProofPolicyHash(&p);
  const std::string text = MarshalPolicyIndent(p);
  EXPECT_EQ(text,
            "{\n  \"hash\": \"sha256:404b85253290eea624ae073cf35f8eb62bf6556bd8a82973bf08b15953d29970\",\n"
            "  \"mode\": \"deny-by-default\",\n  \"allowed_command_prefixes\": [\n    \"git \",\n    \"go \",\n"
            "    \"talmo \"\n  ],\n  \"allow_network\": false,\n  \"allow_secrets\": false\n}");
  EXPECT_EQ(DecodePolicy(text).value(), p);
  // A member of the wrong type fails the whole decode rather than leaving the flag at its default.
  EXPECT_FALSE(DecodePolicy(R"({"allow_network":"yes"})").has_value());
}

}  // namespace
}  // namespace talmo::vuz_core
