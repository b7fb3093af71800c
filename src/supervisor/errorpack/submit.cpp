/*
 * Signs a pack and sends it to the graph service. Submit checks its inputs, derives the context,
 * error type and description, signs the encoded pack, and then picks the call by what the
 * submitter supports. GraphSubmitter supports both calls and hands them to its client, with the
 * context map rebuilt as one JSON object.
 */
#include "base/encoding.h"
#include "core/graph_client.h"
#include "supervisor/errorpack/pack.h"
#include "vuz_core/signer.h"

namespace talmo::supervisor::errorpack {

namespace {

base::json::Value ContextObject(const std::map<std::string, base::json::Value>& context) {
  // Starting from an object keeps an empty context an object.
  base::json::Value obj = base::json::Value::object();
  for (const auto& [k, v] : context) obj[k] = v;
  return obj;
}

}  // namespace

// client_ is a reference, so the client must outlive this submitter.
base::Result<void> GraphSubmitter::SubmitErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                         std::string_view sessionID, std::string_view signerID,
                                                         std::string_view errorType, std::string_view description,
                                                         const std::map<std::string, base::json::Value>& context,
                                                         int64_t severity) {
  return client_.SubmitErrorNodeCommit(ctx, projectID, sessionID, signerID, errorType, description,
                                       ContextObject(context), severity);
}

base::Result<void> GraphSubmitter::SubmitSignedErrorNodeCommit(
    const base::Context& ctx, std::string_view projectID, std::string_view sessionID, std::string_view signerID,
    std::string_view errorType, std::string_view description, const std::map<std::string, base::json::Value>& context,
    int64_t severity, std::string_view signingKeyID, std::string_view signature) {
  return client_.SubmitSignedErrorNodeCommit(ctx, projectID, sessionID, signerID, errorType, description,
                                             ContextObject(context), severity, signingKeyID, signature);
}

base::Result<void> Submit(const base::Context& ctx, pellixguard::ErrorNodeSubmitter* submitter,
                          const vuz_core::Signer* signer, const ErrorProofPack& pack) {
  // Tested before the signer and the ids, so a caller without a submitter gets success and needs
  // neither.
  if (submitter == nullptr) return {};
  if (signer == nullptr) return base::Fail(base::Error("error pack signer is nil", base::ErrorKind::kInvalid));
  if (pack.ProjectID.empty() || pack.SessionID.empty()) {
    return base::Fail(base::Error("error pack project_id and session_id are required", base::ErrorKind::kInvalid));
  }
  auto context = packContext(pack);
  if (!context) return base::Fail(std::move(context).error());
  const std::string errorType = ErrorType(pack);
  // Phase "build" and reason "gate failed" give "build: gate failed".
  const std::string description = pack.Phase + ": " + pack.FailureReason;

  // The signature covers this text, not the context. The context map sorts its keys by name while
  // this text keeps the mapping's order, so encoding the context again need not give the signed
  // bytes.
  auto body = EncodePack(pack);
  if (!body) return base::Fail(std::move(body).error());
  auto sig = signer->SignBytes(*body);
  if (!sig) return base::Fail(std::move(sig).error());
  const std::string signature = base::encoding::Base64Encode(*sig);

  // The two interfaces are unrelated types, so only a run-time cast can find the signed form on
  // the object; it gives null when the object lacks it.
  if (auto* signedSubmitter = dynamic_cast<SignedSubmitter*>(submitter)) {
    return signedSubmitter->SubmitSignedErrorNodeCommit(ctx, pack.ProjectID, pack.SessionID, signer->KeyID(),
                                                        errorType, description, *context, Severity(pack),
                                                        signer->PublicKeyID(), signature);
  }
  // The signature is made before this choice, so a signing failure also stops the unsigned form,
  // though that form does not send it.
  return submitter->SubmitErrorNodeCommit(ctx, pack.ProjectID, pack.SessionID, signer->KeyID(), errorType,
                                          description, *context, Severity(pack));
}

}  // namespace talmo::supervisor::errorpack
