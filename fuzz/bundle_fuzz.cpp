// Session bundles as a verifier receives them: the bundle, its evidence and a policy, separated by
// NUL bytes (which no JSON text holds). Each decoded record marshals and decodes back to itself;
// the verifier judges any combination without fault; and a decoded bundle signed here verifies.
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/time.h"
#include "fuzz_support.h"
#include "vuz_core/bundle.h"
#include "vuz_core/bundle_verify.h"
#include "vuz_core/policy.h"
#include "vuz_core/signer.h"

namespace base = talmo::base;
namespace vuz = talmo::vuz_core;

namespace {

// The seed is fixed, so the key and its ID are the same in each run and a saved input replays
// alike. A signer that cannot be made aborts the process, since the signing check below depends on
// it.
const vuz::Signer& TestSigner() {
  static const vuz::Signer signer = [] {
    const std::string seed(32, '\x07');
    auto pub = base::crypto::Ed25519PublicKey(seed);
    auto s = vuz::SignerFromSeed(vuz::stableSigningKeyID(pub ? *pub : ""), seed);
    if (!s) std::abort();
    return *s;
  }();
  return signer;
}

// Only the test signer's own key ID resolves; any other ID a bundle names is reported as unknown.
std::optional<std::string> Resolve(std::string_view id) {
  if (id == TestSigner().KeyID()) return TestSigner().Public();
  return std::nullopt;
}

std::string EvidenceText(const vuz::Evidence& e) {
  auto text = base::json::Encode(e);
  TALMO_FUZZ_CHECK(text.has_value(), "", text ? "" : text.error().Text());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first part is tried both as a bundle and as a decision, the second is the evidence and the
  // third the policy. Further parts are ignored.
  const auto parts = talmo::fuzz::Split(talmo::fuzz::Text(data, size), '\0');
  auto bundle = vuz::DecodeBundle(parts[0]);
  std::optional<vuz::Evidence> evidence;
  std::optional<vuz::Policy> policy;
  if (parts.size() > 1) {
    // Evidence that does not decode leaves the optional empty, and the verifier is then given a
    // null pointer instead of the run ending here.
    if (auto e = vuz::DecodeEvidence(parts[1])) evidence = std::move(*e);
  }
  if (parts.size() > 2) {
    if (auto p = vuz::DecodePolicy(parts[2])) policy = std::move(*p);
  }

  if (evidence) {
    // Payloads are compacted on the first write; from then on the text is fixed.
    const std::string once = EvidenceText(*evidence);
    auto back = vuz::DecodeEvidence(once);
    TALMO_FUZZ_CHECK(back.has_value(), once, back ? "" : back.error().Text());
    // Texts are compared here, not records, because the first write may already have changed the
    // payloads' spacing.
    TALMO_FUZZ_CHECK(EvidenceText(*back) == once, once, EvidenceText(*back));
  }
  if (policy) {
    const std::string text = vuz::MarshalPolicyIndent(*policy);
    auto back = vuz::DecodePolicy(text);
    TALMO_FUZZ_CHECK(back.has_value() && *back == *policy, text, back ? vuz::MarshalPolicyIndent(*back) : "");
  }
  // This stands before the return for undecodable bundles, so input that is only a decision is
  // still checked.
  if (auto d = vuz::DecodeDecision(parts[0])) {
    auto text = vuz::MarshalDecision(*d);
    TALMO_FUZZ_CHECK(text.has_value());
    auto back = vuz::DecodeDecision(*text);
    TALMO_FUZZ_CHECK(back.has_value() && *back == *d, *text, back ? *vuz::MarshalDecision(*back) : "");
  }
  if (!bundle) return 0;

  auto compact = vuz::MarshalBundle(*bundle);
  // A bundle that decodes may still fail to marshal. That skips the round trip but not the
  // verification below; once the compact form succeeds, the indented one must succeed too.
  if (compact) {
    auto back = vuz::DecodeBundle(*compact);
    TALMO_FUZZ_CHECK(back.has_value(), *compact, back ? "" : back.error().Text());
    TALMO_FUZZ_CHECK(*back == *bundle, *compact, vuz::MarshalBundle(*back).value_or(""));
    auto indented = vuz::MarshalBundleIndent(*bundle);
    TALMO_FUZZ_CHECK(indented.has_value());
    auto from_indented = vuz::DecodeBundle(*indented);
    TALMO_FUZZ_CHECK(from_indented.has_value() && *from_indented == *bundle, *indented);
  }

  // A fixed clock keeps the verdict independent of when the fuzzer runs.
  base::FakeClock clock{base::SysTime(std::chrono::seconds(1'750'000'000))};
  const vuz::KeyResolver resolver = Resolve;
  (void)vuz::VerifySignature(*bundle, resolver);
  (void)vuz::VerifyBundle(*bundle, resolver, policy ? &*policy : nullptr, evidence ? &*evidence : nullptr,
                          clock);
  (void)vuz::VerifyBundle(*bundle, nullptr, nullptr, nullptr, clock);

  // Sign works on a copy, so the decoded bundle stays as it was received.
  vuz::Bundle signed_bundle = *bundle;
  // Signing may refuse a bundle, and then nothing is asserted. If it succeeds, verification must
  // both return a result and have that result be true.
  if (TestSigner().Sign(signed_bundle)) {
    auto ok = vuz::VerifySignature(signed_bundle, resolver);
    TALMO_FUZZ_CHECK(ok.has_value() && *ok, compact.value_or(""), ok ? "false" : ok.error().Text());
  }
  return 0;
}
