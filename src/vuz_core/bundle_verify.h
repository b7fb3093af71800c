// Judging a presented bundle: the signature check, and VerifyBundle, which runs the fixed series
// of checks (schema, signature, hash chain, artifact root, workspace hashes, policy replay) and
// derives a status, a trust level, a certificate hash and a summary into a ValidationReport.
// Verification never fails as a call: every finding goes into the report.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "vuz_core/bundle.h"
#include "vuz_core/policy.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_core {

struct CheckResult {
  std::string Name;     // "name"
  bool Passed = false;  // "passed", always written
  std::string Detail;   // "detail", left out when empty
  bool Skipped = false;  // "skipped", left out when false
  bool operator==(const CheckResult&) const = default;
};

struct ValidationReport {
  std::string SessionID;              // "session_id"
  std::string DVEID;                  // "vuz_id"
  std::string Status;                 // "verified" | "verified_with_warnings" | "recorded" | "rejected"
  std::string TrustLevel;             // "policy_verified" | "certified" | "signed" | "recorded" | "unsupervised" | ""
  std::vector<CheckResult> Checks;    // "checks", in the order run
  std::vector<std::string> Warnings;  // "warnings", left out when empty
  std::vector<std::string> Errors;    // "errors", left out when empty
  std::string CertificateHash;        // "certificate_hash", left out when empty
  std::string VerifiedAt;             // "verified_at", RFC 3339 UTC whole seconds
  std::string Summary;                // "summary"
};

void to_json(base::json::Writer& w, const CheckResult& c);
void to_json(base::json::Writer& w, const ValidationReport& r);

// Checks the bundle's signature with `resolver` (may be empty). Returns true when valid; false
// without error when the bundle is unsigned or there is no resolver; a "signature" VerifyError
// for an unsupported algorithm, an unknown key id, malformed Base64 or a failed check.
base::Result<bool> VerifySignature(const Bundle& bundle, const KeyResolver& resolver);

// `resolver` may be empty; `policy` and `evidence` may be null. The verification time comes from
// `clock`.
ValidationReport VerifyBundle(const Bundle& bundle, const KeyResolver& resolver, const Policy* policy,
                              const Evidence* evidence, base::Clock& clock = base::RealClock());

}  // namespace talmo::vuz_core
