// HTTP client layer every network client of the program is built on.
//
// A Transport sends one Request and returns its Response; wrappers decorate a Transport (extra
// headers, token refresh, host rewrite) with Decorate(). NewCurlTransport() is the real one: a
// keep-alive connection pool, per-phase time limits, a cap on buffered reply bodies, streaming
// reply bodies, cancellation through Context, optional Unix-socket and proxy-free operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace talmo::base::http {

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field (a name may repeat).
  void Add(std::string name, std::string value);
  // Replaces every field of `name` with one field.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // First value of `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// Time limits of one exchange, by phase. Zero leaves a phase without its own limit.
struct Limits {
  std::chrono::milliseconds connect{0};           // TCP (or Unix-socket) connection
  std::chrono::milliseconds tls_handshake{0};     // TLS handshake after the TCP connection
  std::chrono::milliseconds response_headers{0};  // from the request sent to the reply's headers
  std::chrono::milliseconds total{0};             // whole exchange, reply body included
  // Cap on a reply body kept in Response::body; a longer body fails the exchange (kInvalid, code
  // "body_too_large") rather than being cut short. Zero: no cap. Streamed bodies are not capped.
  int64_t max_body_bytes = 0;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;  // sent as written: dot segments are not resolved; the caller escapes blanks
  Headers headers;
  std::string body;
  // A streamed request body in place of `body`: asked for the next bytes (it fills a prefix of
  // the buffer and returns how many, 0 at its end) while the request is sent, with chunked
  // transfer coding and no declared length, so the body is never held whole. Its error ends the
  // exchange and is the exchange's error. Such a request is not replayed on a redirect.
  std::function<Result<size_t>(std::span<char> buf)> body_source;
  // Per-request limits in place of the transport's.
  std::optional<Limits> limits;
  // Streaming: when on_body is set the reply body is handed over in chunks as it arrives and is
  // not kept in Response::body. on_head, when set, gets status and headers of the final reply
  // before its first chunk. on_body returning false aborts the exchange (code "aborted").
  std::function<void(int status, const Headers& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // False when the server answered before the request reached it whole and the sending broke
  // (the direct transport): what it said is no answer to the request, and its body may be cut
  // short (then empty).
  bool request_sent_whole = true;
};

// Sends one request. Implementations are safe for concurrent use.
//
// Failures are errors: a timeout of a phase or of the whole exchange has kind kDeadline (code
// "timeout"); a cancelled Context gives the Context's own error (kCanceled, or kDeadline for its
// deadline); a body over the cap kInvalid with code "body_too_large"; anything else kIO. Error
// texts name at most the host and port, never the URL's path or query, which may carry
// credentials. The direct transport marks a failure to send the whole request (the connection
// lost or the time up while sending, and no reply read) with kRequestNotSentCode on a wrapping
// link, found by FindCode.
inline constexpr std::string_view kRequestNotSentCode = "request_not_sent";

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
};

// A decorating step: may change the request, call `next` (or not) and change the response.
using Middleware =
    std::function<Result<Response>(const Context& ctx, const Request& req, Transport& next)>;

// `next` decorated with `step`.
std::shared_ptr<Transport> Decorate(std::shared_ptr<Transport> next, Middleware step);

struct TransportOptions {
  Limits limits;
  // false: no proxy at all, whatever the environment says (http_proxy, HTTPS_PROXY, ...).
  bool use_environment_proxy = true;
  // Connect to this Unix-domain socket instead of the URL's host and port (the URL's host still
  // goes into the Host header).
  std::string unix_socket_path;
  bool follow_redirects = true;  // at most 10, http and https only
  std::string user_agent;        // empty: no User-Agent header
  // Certificates to trust, in PEM form, in place of the system's bundle (a private CA, or a test
  // server's self-signed certificate). Empty: the system's bundle.
  std::string ca_pem;
  // Accept any server certificate and host name. Only for a user's explicit opt-in; whoever
  // sets it warns the user.
  bool insecure_skip_verify = false;
  // Keep-alive pool: idle connections kept overall, per host, and how long an idle one lives.
  int max_idle_connections = 100;
  int max_idle_per_host = 20;
  std::chrono::seconds idle_timeout{90};
};

// The libcurl transport. Connections are kept alive and reused across requests.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override;

  // Connections opened so far (a new TCP/Unix connection each; reuse does not count).
  uint64_t connections_opened() const;
  const TransportOptions& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<CurlTransport> NewCurlTransport(TransportOptions options = {});

// A transport that does not load libcurl, for commands that live for a request or two: a
// guarded tool call asks the policy engine one question and exits, and loading libcurl with the
// thirty-odd libraries it pulls in cost such a process more than all its other work. One
// connection per request, HTTP/1.1, TLS through OpenSSL with the libcurl transport's certificate
// rules (system bundle or `ca_pem`, host name checked, TLS 1.2 at least), the same limits and
// error kinds. A request it does not serve itself (a proxy from the environment, a Unix socket,
// redirects to follow, a streamed body either way) goes to a libcurl transport with the same
// options, made on first need.
std::shared_ptr<Transport> NewDirectTransport(TransportOptions options = {});

// Checks that `url` is an absolute http or https URL with a host; the error says what is wrong.
Result<void> ValidateURL(std::string_view url);

}  // namespace talmo::base::http
