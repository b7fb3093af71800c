// The coded error of evidence checks: a short code ("hash_chain", "event_index", "signer",
// "signature", "merkle_root") and a message, printed as "code: message". Callers that deal in
// base::Error get the same text with the code attached (Error::code()).
#pragma once

#include <string>

#include "base/error.h"

namespace talmo::vuz_core {

inline constexpr const char* kCodeHashChain = "hash_chain";
inline constexpr const char* kCodeEventIndex = "event_index";
inline constexpr const char* kCodeSigner = "signer";
inline constexpr const char* kCodeSignature = "signature";
inline constexpr const char* kCodeMerkleRoot = "merkle_root";

struct VerifyError {
  std::string Code;     // "code"
  std::string Message;  // "message"

  std::string Text() const { return Code + ": " + Message; }
  // The error value carrying this text and, as its code, Code.
  base::Error ToError() const { return base::Error(Text(), base::ErrorKind::kInvalid).WithCode(Code); }
  operator base::Error() const { return ToError(); }  // NOLINT: a VerifyError is an Error
};

// Shorthand for returning a VerifyError from a function that returns base::Result.
inline std::unexpected<base::Error> FailVerify(std::string code, std::string message) {
  return base::Fail(VerifyError{std::move(code), std::move(message)}.ToError());
}

}  // namespace talmo::vuz_core
