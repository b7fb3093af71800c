// The pod's simulated TEE context: a node id new on every start, the measurement of the running
// module, a P-256 identity key kept in the mapped home directory (so it survives between runs of
// the same pod), the TEE type guessed from device files, and self-signed attestation reports.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common.h"
#include "internal/host.h"
#include "internal/tee/p256.h"

namespace talmo::rerori::tee {

inline constexpr std::string_view kVersion = "rerori/1.0";

struct Context {
  std::string node_id;      // "rerori-" + 16 hexadecimal digits
  std::string wasm_hash;    // SHA-256 of the running module, 64 hexadecimal digits
  std::string measurement;  // 32 hexadecimal digits
  std::string public_key;   // hexadecimal DER SubjectPublicKeyInfo
  std::string tee_type;     // "sev-snp", "sgx", "tdx" or "wasmer"
  int64_t started = 0;
  PrivateKey key;
};

// Measures the module, draws the node id, loads or creates the identity key and names the TEE.
Result<Context> NewContext(Host& host, const Paths& paths);

struct Attestation {
  std::string payload;    // the signed compact JSON object
  std::string signature;  // r then s, 32 bytes each, as 128 hexadecimal digits
};

// A report signed now: ECDSA over the SHA-256 of exactly the payload bytes.
Result<Attestation> Attest(const Context& ctx, int64_t now);

// The report as one compact JSON object: {"payload":{...},"signature":"..."}.
std::string AttestationJSON(const Attestation& a);

}  // namespace talmo::rerori::tee
