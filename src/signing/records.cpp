// JSON records of the signing broker's answers.
#include "base/encoding.h"
#include "base/json_mapping.h"
#include "signing/signing.h"

namespace talmo::signing {

namespace {

std::string FormatBase64(const std::string& bytes) { return base::encoding::Base64Encode(bytes); }
// `out` is assigned only after the whole text has decoded, so a failure leaves it as it was.
base::Result<void> ParseBase64(std::string_view text, std::string& out) {
  auto bytes = base::encoding::Base64Decode(text);
  if (!bytes) return base::Fail(bytes.error());
  out = std::move(*bytes);
  return {};
}
// Member form for fields that are raw bytes in memory and Base64 text in JSON.
inline constexpr base::json::TextForm<&FormatBase64, &ParseBase64> base64{};

}  // namespace

// The byte fields pass through as Base64 text, since no form is given; ParseWire decodes them, so
// a bad encoding is reported there.
template <class IO>
void mapping(IO& io, WireTransaction& t) {
  io.record("WireTransaction");
  io.member("body_bytes", t.body_bytes);
  io.member("auth_info_bytes", t.auth_info_bytes);
  io.member("signatures", t.signatures);
  io.member("public_key", t.public_key);
  io.member("address", t.address);
  io.member("hash", t.hash);
}

// Here the byte fields are converted during the mapping, so VerifyMessage receives raw bytes.
template <class IO>
void mapping(IO& io, SignedMessage& m) {
  io.record("SignedMessage");
  io.member("envelope", m.envelope, base64);
  io.member("signature", m.signature, base64);
  io.member("public_key", m.public_key, base64);
  io.member("address", m.address);
}

base::Result<WireTransaction> DecodeWireTransaction(std::string_view json) {
  return base::json::Decode<WireTransaction>(json);
}
base::Result<SignedMessage> DecodeSignedMessage(std::string_view json) {
  return base::json::Decode<SignedMessage>(json);
}
std::string EncodeSignedMessage(const SignedMessage& msg) {
  // The mapping takes a non-const reference, so the const argument is copied first.
  SignedMessage copy = msg;
  return base::json::ToJSON(copy);
}
std::string EncodeWireTransaction(const WireTransaction& tx) {
  WireTransaction copy = tx;
  return base::json::ToJSON(copy);
}

}  // namespace talmo::signing
