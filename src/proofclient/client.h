// The one HTTP client through which the native Git proof workflow talks to the server API.
//
// A Client owns the transport settings, puts the bearer token on requests to its own server,
// caps every answer body at 4 MiB, turns refused answers into Error values that carry the HTTP
// status, and retries the methods that are safe to repeat with waits of 0.5 s doubling up to 8 s
// (or the server's Retry-After). It is immutable after New and may be shared between tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/sync.h"
#include "base/url.h"
#include "core/sleeper.h"
#include "proofclient/records.h"
#include "proofwire/records.h"

namespace talmo::proofclient {

inline constexpr std::string_view kUserAgent = "talmo-cli/native-proof";
inline constexpr int64_t kMaxResponse = int64_t{4} << 20;  // bytes of an answer body
inline constexpr int kMaxRetries = 5;                      // so at most 6 attempts
inline constexpr std::chrono::milliseconds kRetryBase{500};
inline constexpr std::chrono::milliseconds kRetryMax{8000};

// Gives the bearer token for one attempt; asked afresh on every attempt.
using BearerSource = std::function<base::Result<std::string>(const base::Context& ctx)>;

// An API answer whose status was not accepted.
struct Error {
  int StatusCode = 0;
  std::string Code;     // "error" member of a JSON error body
  std::string Message;  // "message" member, else the trimmed body text
  std::chrono::seconds RetryAfter{0};

  // "proof API %d %s: %s" with a code, else "proof API %d: %s".
  std::string Text() const;
  // As the error value operations return; AsAPIError() gives the fields back.
  base::Error ToError() const;
};

// The API answer an operation failed with, when its failure (or a cause of it) is one.
std::optional<Error> AsAPIError(const base::Error& err);

// Produces the bytes of a JSON request body (called once per operation).
using Encoder = std::function<base::Result<std::string>()>;
// Takes the bytes of an accepted answer.
using Decoder = std::function<base::Result<void>(std::string_view body)>;

// A body from a record with `void to_json(base::json::Writer&, const T&)`; `v` must outlive the call.
template <typename T>
Encoder JSONBody(const T& v) {
  return [&v]() -> base::Result<std::string> {
    base::json::Writer w;
    to_json(w, v);
    return std::move(w).Finish();
  };
}

// Decodes the answer into `out` with DecodeJSON; unknown members are ignored.
template <typename T>
Decoder Into(T& out) {
  return [&out](std::string_view body) -> base::Result<void> {
    auto v = base::json::Parse(body);
    if (!v) return base::Fail(std::move(v).error());
    using base::json::DecodeJSON;
    return DecodeJSON(*v, out);
  };
}

// Keeps the answer's bytes undecoded (they must still be one JSON value).
Decoder Raw(std::string& out);

// Escapes an id placed into a path as one segment: every byte other than letters, digits and
// - _ . ~ : @ & = + $ becomes "%XX". An id of only "." or ".." has its dots escaped too, so it
// names a resource and never the parent of the path it is placed in.
std::string EscapeID(std::string_view id);

// Seams for tests; the defaults are the real ones.
struct Options {
  // Sends the requests. Default: a proxy-free libcurl transport with the client's time limits
  // (connect 10 s, TLS handshake 10 s, answer headers 30 s, 60 s per attempt) that follows no
  // redirects, so the bearer token never travels to a server it was not meant for.
  std::shared_ptr<base::http::Transport> transport;
  // Extra certificates (PEM) the default transport trusts instead of the system's.
  std::string ca_pem;
  // Waits between attempts. Default: a real wait that ends early with the context.
  std::shared_ptr<core::Sleeper> sleeper;
};

// One request as the client sends it.
struct Call {
  std::string method;
  std::string path;                 // resolved against the base URL (see Client)
  std::string content_type;         // empty: no Content-Type
  std::optional<std::string> body;  // sent as is on every attempt
  // A streamed body in place of `body`, sent in chunks without a declared length.
  std::function<base::Result<size_t>(std::span<char> buf)> body_source;
  std::vector<int> accepted;        // statuses handed to the caller
  bool read_body = true;            // false: an accepted answer's body is read and discarded
};

// An accepted answer. `body` holds at most kMaxResponse + 1 bytes, so a body longer than the
// cap shows as body.size() > kMaxResponse.
struct Answer {
  int status = 0;
  base::http::Headers headers;
  std::string body;
};

// A readable source of an object's bytes: Read fills a prefix of `buf` and returns how many
// bytes it gave (0 at the end). Destroying it closes it.
class ObjectSource {
 public:
  virtual ~ObjectSource() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// Opens a fresh source of an object's bytes; called once per upload attempt.
using ObjectOpener = std::function<base::Result<std::unique_ptr<ObjectSource>>()>;
// Told the running count of bytes sent after every read that gave some.
using UploadProgress = std::function<void(int64_t sent)>;

class Client {
 public:
  // Sends `body` (if any) as JSON and decodes an answer with an accepted status through
  // `result` (if any). GET, PUT, HEAD, TRACE and OPTIONS are retried; other methods are sent once.
  base::Result<void> JSON(const base::Context& ctx, std::string_view method, std::string_view path,
                          const Encoder& body, const Decoder& result, std::vector<int> accepted) const;

  // One attempt of `call`, and the same under the retry policy.
  base::Result<Answer> Send(const base::Context& ctx, const Call& call) const;
  base::Result<Answer> SendWithRetries(const base::Context& ctx, const Call& call) const;

  // Runs `attempt` under the retry policy: up to kMaxRetries more attempts after a failure that
  // is retried (a 429 or 5xx answer, a transport or decoding failure; never a cancellation, a
  // deadline or another refused answer).
  base::Result<void> Retry(const base::Context& ctx, const std::function<base::Result<void>()>& attempt) const;

  // The absolute URL a path names: a path with a scheme is used as it is; anything else is
  // resolved against the base URL (with a trailing "/") by RFC 3986 rules. Targets on another
  // server than the base URL's get no bearer token and must use https unless they are loopback.
  struct Target {
    std::string url;
    bool send_bearer = false;
  };
  base::Result<Target> Resolve(std::string_view path) const;

  const base::url::URL& base() const;

  // The endpoint operations of the native proof workflow. Each runs under the retry policy
  // whatever its method, escapes ids placed in a path as one segment, and returns the client's
  // failure unchanged.

  // POST /api/v1/talmo/cas/objects/batch: which objects the server lacks. An answer with only
  // "uploads" has them copied into Missing, so callers upload from Missing alone.
  base::Result<BatchResponse> Batch(const base::Context& ctx, std::string_view project_id,
                                    const std::vector<proofwire::ObjectDescriptor>& objects) const;
  // PUT of one object's bytes to the target's path, streamed from a freshly opened source on
  // every attempt. At most size + 1 bytes are sent; a count other than `size` fails the attempt
  // even when the server accepted it. A method other than PUT fails at once.
  base::Result<void> PutObject(const base::Context& ctx, const UploadTarget& target, const ObjectOpener& open,
                               int64_t size, const UploadProgress& progress = nullptr) const;
  // HEAD of `path`: true on 200, false on 404.
  base::Result<bool> HeadObject(const base::Context& ctx, std::string_view path) const;
  // POST /api/v1/talmo/projects/<project>/proofs.
  base::Result<proofwire::Operation> Submit(const base::Context& ctx, std::string_view project_id,
                                            const proofwire::ProofSubmission& submission) const;
  // POST /api/v1/event-bundles/mint.
  base::Result<proofwire::EventBundleMintResponse> MintEventBundle(
      const base::Context& ctx, const proofwire::EventBundleMintRequest& request) const;
  // GET /api/v1/talmo/projects/<project>/operations/<operation>.
  base::Result<proofwire::Operation> Operation(const base::Context& ctx, std::string_view project_id,
                                               std::string_view operation_id) const;
  // GET /api/v1/talmo/projects/<project>/proofs/<proof key>.
  base::Result<proofwire::ProofRecord> Proof(const base::Context& ctx, std::string_view project_id,
                                             std::string_view proof_key) const;
  // GET /api/v1/talmo/validator-key.
  base::Result<proofwire::ValidatorKey> ValidatorKey(const base::Context& ctx) const;

  struct Impl;

 private:
  friend base::Result<Client> New(std::string_view base_url, BearerSource bearer, Options options);
  base::Result<Answer> Attempt(const base::Context& ctx, const Target& target, const Call& call) const;
  // A JSON exchange, under the retry policy when `retried`.
  base::Result<void> Exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                              const Encoder& body, const Decoder& result, std::vector<int> accepted,
                              bool retried) const;
  std::shared_ptr<const Impl> impl_;
};

// A client for the server API at `base_url` (trailing "/" ignored). Fails with "invalid TALMO
// gateway URL" when it does not parse or lacks a scheme or a host.
base::Result<Client> New(std::string_view base_url, BearerSource bearer, Options options = {});

}  // namespace talmo::proofclient
