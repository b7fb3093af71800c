// The HTTP side every model back end shares.
//
// An HTTP client here is a base::http::Transport. A back end keeps it in a DecoratedHTTPClient:
// the base transport it was given (NewHTTPClient) with its own decorations over it (token
// headers, host rewrite: the Copilot and Vertex transports). WithHTTPClient swaps only that base,
// so the decorations survive when the user turns certificate checks off; token endpoints are
// reached through TokenHTTPClient, which always verifies, and never through the swapped base.
//
// A model call sends its first request through DoStreamWithRetry, which repeats it on transient
// failures and hands back a StreamResponse: status and headers at once, the body as it arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/sync.h"
#include "pellix/provider/message.h"

namespace pellix::provider {

namespace http = talmo::base::http;

using HTTPClient = std::shared_ptr<http::Transport>;

// The process's shared transport (keep-alive pool, environment proxy, system certificates). Its
// idle connections outlive a test's fake server, whose shutdown then waits for them: tests give
// back ends a transport of their own.
HTTPClient DefaultHTTPClient();

// skip_verify false: the shared transport. true: a transport of its own that accepts any server
// certificate; each such call warns on standard error. Neither sets a time limit: a model call
// ends with its context.
HTTPClient NewHTTPClient(bool skip_verify);

// The client for token endpoints (OAuth refresh, the Copilot token exchange, service-account
// tokens): it always checks certificates, whatever the insecure switch says, so a token is never
// sent over a connection nobody verified.
HTTPClient TokenHTTPClient();

// A back end's HTTP client: a base transport with the back end's own decorations laid over it,
// the first added innermost. SetBase (what WithHTTPClient reaches) keeps the decorations, so a
// Copilot or Vertex back end keeps its token headers and host rewrite over an insecure base; the
// decorations fetch their tokens through TokenHTTPClient, never through the base.
class DecoratedHTTPClient {
 public:
  explicit DecoratedHTTPClient(HTTPClient base = DefaultHTTPClient());
  void AddDecoration(http::Middleware step);
  void SetBase(HTTPClient base);
  // The decorated transport as it stands; safe to call while another task swaps the base.
  HTTPClient Get() const;

 private:
  void Rebuild();  // with mu_ held
  mutable std::mutex mu_;
  HTTPClient base_;
  std::vector<http::Middleware> steps_;
  HTTPClient built_;
};

// Implemented by back ends whose requests go through a swappable base transport.
class HTTPClientHolder {
 public:
  virtual ~HTTPClientHolder() = default;
  // Replaces the base transport; the back end keeps its own decoration over the new one.
  virtual void SetHTTPClient(HTTPClient h) = 0;
};

// Puts `h` under `c` in place (through renamed clients too) and returns `c`; a client that holds
// no swappable transport (Codex, the refreshing and unimplemented clients) is left as it is. A
// null `c` or `h` changes nothing.
std::shared_ptr<Client> WithHTTPClient(std::shared_ptr<Client> c, HTTPClient h);

// The body source a reader pulls from.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Next piece of the body; nullopt once the body has ended, cleanly or not, or `ctx` is done.
  virtual std::optional<std::string> Read(const base::Context& ctx) = 0;
  // After Read gave nullopt for an ended body: why it broke off, or nullopt for a clean end.
  virtual std::optional<base::Error> Err() const = 0;
};

// A reply whose body is still arriving. The exchange runs on a task this object owns and joins;
// the body comes over a small bounded queue, so a slow reader holds the connection back instead
// of buffering the whole reply. Close (or destruction) ends the exchange at once.
class StreamResponse : public BodyReader {
 public:
  // Sends `req` on a task of its own and waits for the reply's head. Fails with the transport's
  // error when no reply came.
  static base::Result<std::unique_ptr<StreamResponse>> Start(const base::Context& ctx,
                                                             HTTPClient client, http::Request req);
  // A finished reply with only a status and a body (no headers).
  static std::unique_ptr<StreamResponse> Canned(int status, std::string body);

  ~StreamResponse() override;
  StreamResponse(const StreamResponse&) = delete;
  StreamResponse& operator=(const StreamResponse&) = delete;

  int status() const { return status_; }
  const http::Headers& headers() const { return headers_; }

  std::optional<std::string> Read(const base::Context& ctx) override;
  std::optional<base::Error> Err() const override;
  // Up to `limit` bytes of the rest of the body (for the text of a failed status); ends the
  // exchange when the limit is reached.
  std::string ReadUpTo(size_t limit);
  // Ends the exchange (a Read waiting for more returns) and waits for its task.
  void Close();

  struct Shared;

 private:
  StreamResponse();
  int status_ = 0;
  http::Headers headers_;
  std::shared_ptr<Shared> shared_;
  std::jthread task_;
};

// Waits before the second and the third attempt.
struct RetryDelays {
  std::chrono::milliseconds second{250};
  std::chrono::milliseconds third{750};
};

using RequestBuilder = std::function<base::Result<http::Request>()>;

// Sends the first request of a model call, at most three times: a transport error that
// IsTransientConnectError accepts, and a 502, 503 or 504 reply, go on to the next attempt after a
// wait. A third transient reply comes back as a canned response with its status and the first
// 4096 bytes of its body; any other reply comes back as it is. The builder is called once per
// attempt; its error, a lasting transport error, or the context's error during a wait is returned.
base::Result<std::unique_ptr<StreamResponse>> DoStreamWithRetry(const base::Context& ctx,
                                                                HTTPClient client,
                                                                const RequestBuilder& build,
                                                                RetryDelays delays = {});

// True for connection failures worth another attempt; never for the context's cancellation or
// deadline.
bool IsTransientConnectError(const base::Error& err);

}  // namespace pellix::provider
