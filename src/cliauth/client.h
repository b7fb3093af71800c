// The device login client. It asks a server for a device code and a verification address, and
// once the user has approved the login in a browser, polls the server until it hands out a bearer
// token (a JWT). A Client keeps no login state and may serve several calls at once; each request
// is limited to 20 seconds and each answer to 1 MiB. Nothing is printed or logged here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/url.h"
#include "cliauth/records.h"
#include "core/sleeper.h"

namespace talmo::cliauth {

inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr int64_t kMaxResponseBytes = int64_t{1} << 20;
inline constexpr std::chrono::seconds kDefaultInterval{2};
inline constexpr std::chrono::seconds kDefaultExpiry{300};
inline constexpr std::chrono::seconds kSlowDownStep{5};

// Seams for tests; the defaults are the real ones.
struct Options {
  // Sends the requests. Default: a libcurl transport with the 20-second limit and the 1 MiB cap.
  std::shared_ptr<base::http::Transport> transport;
  // Reads the time for the poll's deadline and ticks. Default: the real clock.
  base::Clock* clock = nullptr;
  // Waits for the next tick, ending early with the context. Default: a real wait.
  std::shared_ptr<core::Sleeper> sleeper;
};

class Client {
 public:
  // POST "/api/auth/device/initiate" with {"client": "talmo-cli"}. Fails with the exchange's
  // error, or "RERUZODAROV returned an incomplete device authorization" without a device code or
  // complete verification URI. An interval of 0 or less becomes 2 s, an expiry 300 s.
  base::Result<DeviceAuthorization> Initiate(const base::Context& ctx) const;

  // Polls the status route, at once and then on every tick, until the login is approved (the
  // JWT), denied or expired (the server's error text, else "device authorization <status>"),
  // the deadline passes ("device authorization expired before approval"), a request fails in
  // both its POST and its GET form (that error), or `ctx` ends ("wait for RERUZODAROV login:
  // %w"). slow_down stretches the period to the answer's interval, else by 5 s.
  base::Result<std::string> Poll(const base::Context& ctx, const DeviceAuthorization& auth) const;

  // The server URL as parsed (trimmed, without trailing "/").
  const base::url::URL& server() const { return server_; }

  // Takes an accepted answer's body.
  using Decoder = std::function<base::Result<void>(std::string_view body)>;

 private:
  friend base::Result<Client> New(std::string_view serverURL, Options options);

  // One JSON exchange: `body` (when given) sent as JSON to `path` (absolute, with an optional
  // query) on the server's scheme and host; an answer of 200..299 with a body is decoded by
  // `dest` (when given). Fails with "RERUZODAROV authentication response is too large", the
  // HTML message for a web page where JSON was expected, "decode RERUZODAROV authentication
  // response: %w", "RERUZODAROV authentication %s returned %d: %s" for another status (the
  // path with the value of its "token" query parameter masked), or the transport's error.
  base::Result<void> json(const base::Context& ctx, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body, const Decoder& dest) const;

  base::url::URL server_;
  std::string server_text_;  // as given after trimming, for messages
  std::shared_ptr<base::http::Transport> transport_;
  base::Clock* clock_ = nullptr;
  std::shared_ptr<core::Sleeper> sleeper_;
};

// A client for `serverURL` (surrounding white space and trailing "/" removed). A URL without a
// scheme or host fails with "invalid TALMO server URL".
base::Result<Client> New(std::string_view serverURL, Options options = {});

// `path` as it may appear in a message: the value of a "token" query parameter (the device code)
// replaced by "REDACTED".
std::string RedactedPath(std::string_view path);

}  // namespace talmo::cliauth
