// Judging a presented bundle: the signature check, and VerifyBundle, which runs the fixed series
// of checks (schema, signature, hash chain, artifact root, workspace hashes, policy replay) and
// derives a status, a trust level, a certificate hash and a summary into a ValidationReport.
// Verification never fails as a call: every finding goes into the report.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/time.h"
#include "vuz_core/bundle.h"
#include "vuz_core/policy.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_core {

struct CheckResult {
  std::string Name;
  bool Passed = false;
  std::string Detail;
  bool Skipped = false;
  bool operator==(const CheckResult&) const = default;
};

template <class IO>
void mapping(IO& io, CheckResult& c) {
  namespace json = base::json;
  io.record("CheckResult");
  io.member("name", c.Name);
  io.member("passed", c.Passed);
  io.member("detail", c.Detail, json::omit_empty);
  io.member("skipped", c.Skipped, json::omit_empty);
}

struct ValidationReport {
  std::string SessionID;
  std::string DVEID;
  std::string Status;                 // "verified" | "verified_with_warnings" | "recorded" | "rejected"
  std::string TrustLevel;             // "policy_verified" | "certified" | "signed" | "recorded" | "unsupervised" | ""
  std::vector<CheckResult> Checks;    // in the order run
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
  std::string CertificateHash;
  std::string VerifiedAt;             // RFC 3339 UTC whole seconds
  std::string Summary;
};

// The members the certificate hash covers: the report's first six.
template <class IO, class Report>
void MapCertifiedMembers(IO& io, Report& r) {
  namespace json = base::json;
  io.member("session_id", r.SessionID);
  io.member("vuz_id", r.DVEID);
  io.member("status", r.Status);
  io.member("trust_level", r.TrustLevel);
  io.member("checks", r.Checks, json::null_when_empty);
  io.member("warnings", r.Warnings, json::omit_empty);
}

template <class IO>
void mapping(IO& io, ValidationReport& r) {
  namespace json = base::json;
  io.record("ValidationReport");
  MapCertifiedMembers(io, r);
  io.member("errors", r.Errors, json::omit_empty);
  io.member("certificate_hash", r.CertificateHash, json::omit_empty);
  io.member("verified_at", r.VerifiedAt);
  io.member("summary", r.Summary);
}

// Checks the bundle's signature with `resolver` (may be empty). Returns true when valid; false
// without error when the bundle is unsigned or there is no resolver; a "signature" VerifyError
// for an unsupported algorithm, an unknown key id, malformed Base64 or a failed check.
base::Result<bool> VerifySignature(const Bundle& bundle, const KeyResolver& resolver);

// `resolver` may be empty; `policy` and `evidence` may be null. The verification time comes from
// `clock`.
ValidationReport VerifyBundle(const Bundle& bundle, const KeyResolver& resolver, const Policy* policy,
                              const Evidence* evidence, base::Clock& clock = base::RealClock());

}  // namespace talmo::vuz_core
