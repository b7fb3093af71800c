// The digests a proof is built from: "sha256:" and 64 lower-case hexadecimal digits of the
// SHA-256 of some bytes, the compact JSON of a record with its digest (the proof root and the
// policy hash), and the event id that names a decision's event bundle.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"

namespace talmo::proofwire {

// "sha256:" followed by the 64 lower-case hexadecimal digits of SHA-256 of `data`.
std::string Digest(std::string_view data);

// The 64 lower-case hexadecimal digits of SHA-256 of the decision id's bytes, without prefix.
std::string SafeEventBundleID(std::string_view decision_id);

struct CompactDigest {
  std::string JSON;    // the record's compact JSON, exactly the bytes that were digested
  std::string Digest;  // Digest of JSON
};

// The record's compact JSON (the claim bytes' encoding rules) and its digest, or the encoding
// failure.
template <base::json::Mapped T>
base::Result<CompactDigest> CompactAndDigest(const T& record) {
  auto bytes = base::json::Encode(record);
  if (!bytes) return base::Fail(std::move(bytes).error());
  CompactDigest out;
  out.Digest = Digest(*bytes);
  out.JSON = std::move(*bytes);
  return out;
}

}  // namespace talmo::proofwire
