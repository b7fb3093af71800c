// Endpoint normalisation and the health probe of a network endpoint.
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/tui/shell_output.h"
#include "ui/screens/network_select.h"

namespace talmo::screens {

namespace {

// A health reply is a few bytes; a server sending more is not answering a health check.
constexpr int64_t kHealthBodyCap = 1 << 20;

// Removes every slash at the end, so a path starting with a slash can be appended without doubling
// it.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string normalizeNetworkEndpoint(std::string_view text) {
  std::string s(base::text::TrimSpace(text));
  if (s.empty()) return s;
  // Done before parsing, since in a bare "host:port" the host could be taken for a scheme.
  if (s.find("://") == std::string::npos) s = "https://" + s;
  if (auto u = base::url::Parse(s); u && !u->scheme.empty() && !u->host.empty()) {
    return trimTrailingSlashes(u->String());
  }
  // Text that does not parse into a scheme and a host is kept, less its trailing slashes, so a
  // later error can still show what was entered.
  return trimTrailingSlashes(std::move(s));
}

// The index counts from zero and is shown from one, matching the digit keys. The whole row is
// cleaned because the endpoint may come from the environment.
std::string networkChoiceRow(const NetworkChoice& c, size_t index, bool selected) {
  return pellix::tui::normalizeBashOutputLine(std::string(selected ? "> " : "  ") + std::to_string(index + 1) + ". " +
                                              c.Name + " - " + c.Description + " (" +
                                              (c.Custom ? std::string("custom endpoint") : c.Endpoint) + ")");
}

// The status alone decides: 204 or 302 passes, 404 fails as "status 404". The body is not looked
// at, but its size is capped.
base::Result<void> checkHealthPath(const base::Context& ctx, std::string_view endpoint, std::string_view path,
                                   std::chrono::milliseconds timeout) {
  base::http::TransportOptions opts;
  opts.limits.total = timeout;
  opts.limits.max_body_bytes = kHealthBodyCap;
  auto transport = base::http::NewDirectTransport(opts);
  base::http::Request req;
  req.url = trimTrailingSlashes(std::string(endpoint)) + std::string(path);
  req.headers.Set("Accept", "application/json");
  auto resp = transport->RoundTrip(ctx, req);
  if (!resp) return base::Fail(std::move(resp).error());
  if (resp->status < 200 || resp->status > 399) return base::Fail("status " + std::to_string(resp->status));
  return {};
}

// Tries the paths in order and stops at the first that answers well. The overall limit spans all
// attempts, so several slow paths cannot add up their separate limits.
base::Result<void> CheckNetworkHealth(const base::Context& ctx, std::string_view endpoint,
                                      const NetworkHealthLimits& limits) {
  const std::string target = normalizeNetworkEndpoint(endpoint);
  const auto probeCtx = base::Context::WithTimeout(ctx, limits.overall);
  std::string failures;
  for (std::string_view path : kNetworkHealthPaths) {
    // Once the probe is over its time or cancelled, the remaining paths fail without a request.
    auto r = probeCtx.Done() ? base::Result<void>(base::Fail(*probeCtx.Err()))
                             : checkHealthPath(probeCtx, target, path, limits.perPath);
    if (r) {
      probeCtx.Cancel();
      return {};
    }
    if (!failures.empty()) failures += "; ";
    // Each failure is kept with its path, so the final error reads like "/a: status 404; /b:
    // status 500".
    failures += std::string(path) + ": " + r.error().Text();
  }
  probeCtx.Cancel();
  return base::Fail("network " + target + " is not healthy (" + failures + ")");
}

}  // namespace talmo::screens
