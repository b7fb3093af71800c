// The typed endpoint operations of the proof API that the native proof workflow calls.
#include <algorithm>
#include <limits>

#include "base/text.h"
#include "proofclient/client.h"

namespace talmo::proofclient {

namespace {

using base::Fail;
using base::Result;

// Ends in "/" so that an escaped id can follow directly.
constexpr std::string_view kProjectsPath = "/api/v1/talmo/projects/";

// Hands out at most `limit` bytes of the source, counting what it gave.
class CountingReader {
 public:
  // Keeps references to the source and the callback, so both must outlive the reader.
  CountingReader(ObjectSource& inner, int64_t limit, const UploadProgress& progress)
      : inner_(inner), limit_(limit), progress_(progress) {}

  Result<size_t> Read(std::span<char> buf) {
    // Zero tells the transport that the body has ended; the source is not touched again once the
    // limit is reached.
    if (count_ >= limit_) return size_t{0};
    // The check above keeps limit_ - count_ positive, so the cast is sound. With a limit of 101,
    // 64 bytes given and a 64-byte buffer, room is 37.
    const auto room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit_ - count_));
    auto got = inner_.Read(buf.first(room));
    if (!got) return Fail(std::move(got).error());
    // A source that reports more than it was offered is held to room, so count_ cannot pass
    // limit_.
    const size_t n = std::min(*got, room);
    count_ += static_cast<int64_t>(n);
    if (n > 0 && progress_) progress_(count_);
    return n;
  }
  int64_t count() const { return count_; }

 private:
  ObjectSource& inner_;
  int64_t limit_;
  const UploadProgress& progress_;
  int64_t count_ = 0;
};

// Decodes each accepted answer into a fresh record, so a retried attempt keeps nothing of an
// earlier answer.
template <typename T>
Decoder Fresh(T& out) {
  // `out` is assigned only after a full decode, and must outlive the decoder because it is
  // captured by reference.
  return [&out](std::string_view body) -> Result<void> {
    T record;
    TALMO_TRY(Into(record)(body));
    out = std::move(record);
    return {};
  };
}

}  // namespace

Result<BatchResponse> Client::Batch(const base::Context& ctx, std::string_view project_id,
                                    const std::vector<proofwire::ObjectDescriptor>& objects) const {
  BatchRequest req{std::string(project_id), objects};
  BatchResponse out;
  // Goes to Exchange directly because JSON would send a POST only once. JSONBody refers to `req`,
  // which lives until the exchange is over.
  TALMO_TRY(Exchange(ctx, "POST", "/api/v1/talmo/cas/objects/batch", JSONBody(req), Fresh(out), {200}, true));
  // When the answer fills both lists, Missing stands alone and nothing is merged from Uploads.
  if (out.Missing.empty() && !out.Uploads.empty()) out.Missing = out.Uploads;
  return out;
}

Result<void> Client::PutObject(const base::Context& ctx, const UploadTarget& target, const ObjectOpener& open,
                               int64_t size, const UploadProgress& progress) const {
  // An empty method passes as PUT, and so does " put ", since case and outer spaces are ignored.
  const std::string method = base::text::ToUpper(base::text::TrimSpace(target.Method));
  if (!method.empty() && method != "PUT") {
    return Fail(base::Error("unsupported server upload method " + base::text::Quote(target.Method),
                            base::ErrorKind::kInvalid));
  }
  auto resolved = Resolve(target.Path);
  if (!resolved) return Fail(std::move(resolved).error());
  // Source, reader and call are made inside the closure, so each attempt starts at the first byte
  // with a count of zero. Progress reports therefore fall back to the beginning after a retry.
  return Retry(ctx, [&]() -> Result<void> {
    if (!open) return Fail(base::Error("no object source", base::ErrorKind::kInvalid));
    auto source = open();
    if (!source) return Fail(std::move(source).error());
    if (!*source) return Fail(base::Error("no object source", base::ErrorKind::kInvalid));
    // One byte past the descriptor's size shows a source that is longer than it should be.
    const int64_t limit = size < 0 ? 0 : size == std::numeric_limits<int64_t>::max() ? size : size + 1;
    // For a size of 100 the limit is 101: a source of 150 bytes stops at 101 and fails the
    // comparison below, while an exact one ends at 100. A negative size gives a limit of 0 and can
    // never match.
    CountingReader reader(**source, limit, progress);
    Call call;
    call.method = "PUT";
    call.path = target.Path;
    call.content_type = "application/octet-stream";
    call.body_source = [&reader](std::span<char> buf) { return reader.Read(buf); };
    call.accepted = {200, 201};
    // The status is enough here, so a failed read of the accepted answer's body does not fail the
    // upload.
    call.read_body = false;
    auto answer = Attempt(ctx, *resolved, call);
    if (!answer) return Fail(std::move(answer).error());
    // Catches a source that ended early as well as one that is too long. The error is not an API
    // error, so Retry opens a new source and tries again.
    if (reader.count() != size) {
      return Fail(base::Error("uploaded byte count " + std::to_string(reader.count()) +
                              " does not match descriptor size " + std::to_string(size)));
    }
    return {};
  });
}

Result<bool> Client::HeadObject(const base::Context& ctx, std::string_view path) const {
  auto resolved = Resolve(path);
  if (!resolved) return Fail(std::move(resolved).error());
  Call call;
  call.method = "HEAD";
  call.path = std::string(path);
  // Since 404 is not accepted, Attempt returns it as an error, which the closure turns into a
  // successful "false".
  call.accepted = {200};
  call.read_body = false;
  bool exists = false;
  TALMO_TRY(Retry(ctx, [&]() -> Result<void> {
    auto answer = Attempt(ctx, *resolved, call);
    if (answer) {
      exists = true;
      return {};
    }
    // Handled inside the closure so that Retry sees success and stops. Other failures follow the
    // retry policy, and a 403, for example, comes back as an error and not as "does not exist".
    if (auto api = AsAPIError(answer.error()); api && api->StatusCode == 404) {
      exists = false;
      return {};
    }
    return Fail(std::move(answer).error());
  }));
  return exists;
}

Result<proofwire::Operation> Client::Submit(const base::Context& ctx, std::string_view project_id,
                                            const proofwire::ProofSubmission& submission) const {
  proofwire::Operation out;
  // Both 200 and 202 must have an Operation as their body. The submission is encoded once, so a
  // retried POST repeats the same bytes and the server may receive them more than once.
  TALMO_TRY(Exchange(ctx, "POST", std::string(kProjectsPath) + EscapeID(project_id) + "/proofs",
                     JSONBody(submission), Fresh(out), {200, 202}, true));
  return out;
}

Result<proofwire::EventBundleMintResponse> Client::MintEventBundle(
    const base::Context& ctx, const proofwire::EventBundleMintRequest& request) const {
  proofwire::EventBundleMintResponse out;
  TALMO_TRY(Exchange(ctx, "POST", "/api/v1/event-bundles/mint", JSONBody(request), Fresh(out), {200, 202}, true));
  return out;
}

Result<proofwire::Operation> Client::Operation(const base::Context& ctx, std::string_view project_id,
                                               std::string_view operation_id) const {
  proofwire::Operation out;
  // Each id is escaped by itself before joining: "a/b" becomes "a%2Fb" and cannot add a segment to
  // the path. The null encoder leaves the request without a body.
  TALMO_TRY(Exchange(ctx, "GET",
                     std::string(kProjectsPath) + EscapeID(project_id) + "/operations/" + EscapeID(operation_id),
                     nullptr, Fresh(out), {200}, true));
  return out;
}

Result<proofwire::ProofRecord> Client::Proof(const base::Context& ctx, std::string_view project_id,
                                             std::string_view proof_key) const {
  proofwire::ProofRecord out;
  TALMO_TRY(Exchange(ctx, "GET", std::string(kProjectsPath) + EscapeID(project_id) + "/proofs/" + EscapeID(proof_key),
                     nullptr, Fresh(out), {200}, true));
  return out;
}

Result<proofwire::ValidatorKey> Client::ValidatorKey(const base::Context& ctx) const {
  proofwire::ValidatorKey out;
  // The path resolves to the base server, so this request has the bearer token like the others.
  TALMO_TRY(Exchange(ctx, "GET", "/api/v1/talmo/validator-key", nullptr, Fresh(out), {200}, true));
  return out;
}

}  // namespace talmo::proofclient
