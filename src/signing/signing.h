// Checks of what the controller application returns through the signing broker: direct-mode
// signed transactions and signed message envelopes (secp256k1 over SHA-256), and the network's
// bech32 account addresses. Every function is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::signing {

inline constexpr std::string_view kAddressPrefix = "talmo";
inline constexpr std::string_view kMessageSchemaVersion = "talmo.message.v1";

// The approved transaction as the broker returns it; byte fields are standard Base64.
struct WireTransaction {
  std::string body_bytes;
  std::string auth_info_bytes;
  std::vector<std::string> signatures;
  std::string public_key;
  std::string address;
  std::string hash;  // as the controller states it; not checked here
};

struct DecodedTransaction {
  std::string body_bytes;
  std::string auth_info_bytes;
  std::vector<std::string> signatures;
  std::string public_key;
  std::string address;
};

// The approved message; byte fields hold raw bytes (standard Base64 on the wire).
struct SignedMessage {
  std::string envelope;
  std::string signature;
  std::string public_key;
  std::string address;
};

struct MessageEnvelope {
  std::string schema_version;
  std::string domain;
  std::string purpose;
  std::string chain_id;
  std::string nonce;
  int64_t issued_at_unix = 0;
  int64_t expires_at_unix = 0;
  std::string payload;
};

base::Result<DecodedTransaction> ParseWire(const WireTransaction& wire);
base::Result<void> VerifyTransaction(std::string_view chain_id, uint64_t account_number,
                                     const DecodedTransaction& tx);
base::Result<MessageEnvelope> ParseMessageEnvelope(std::string_view bytes);
base::Result<void> VerifyMessage(std::string_view domain, std::string_view purpose, std::string_view chain_id,
                                 std::string_view nonce, const SignedMessage& msg, int64_t now_unix);

// Bech32 account address of a secp256k1 public key (RIPEMD-160 of SHA-256 of the key bytes).
base::Result<std::string> Address(std::string_view public_key, std::string_view prefix);
base::Result<std::string> EncodeAddress(std::string_view payload, std::string_view prefix);
base::Result<std::string> DecodeAddress(std::string_view address, std::string_view prefix);

// The direct-mode sign document: the bytes the transaction signature covers.
std::string SignDocument(std::string_view body, std::string_view auth_info, std::string_view chain_id,
                         uint64_t account_number);

// Sign-document fields (left out when empty or zero).
std::string appendBytes(std::string buf, uint32_t field, std::string_view value);
std::string appendString(std::string buf, uint32_t field, std::string_view value);
std::string appendUint64(std::string buf, uint32_t field, uint64_t value);

// Wire forms: JSON of the broker's answers and the envelope's protobuf encoding.
base::Result<WireTransaction> DecodeWireTransaction(std::string_view json);
base::Result<SignedMessage> DecodeSignedMessage(std::string_view json);
std::string EncodeSignedMessage(const SignedMessage& msg);
std::string EncodeWireTransaction(const WireTransaction& tx);
std::string SerializeEnvelope(const MessageEnvelope& env);

}  // namespace talmo::signing
