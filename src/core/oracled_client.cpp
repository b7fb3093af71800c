/*
 * Fetches the oracle node's status with a single GET and decodes the JSON reply into an
 * OracleStatus. The factory fixes the base URL and the time limit, and GetStatus then streams the
 * reply into local variables through two callbacks. The outcome is judged in a fixed order: no
 * status at all, a status other than 200, a broken body, then bad JSON.
 */
#include "core/oracled_client.h"

#include <fmt/format.h>

#include "base/term_sanitize.h"
#include "base/text.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

// A status reply is a few kilobytes; a body beyond this is not one.
constexpr size_t kMaxStatusBody = size_t{16} << 20;

}  // namespace

std::unique_ptr<OracledClient> NewOracledClient(std::string_view rpcURL) {
  std::unique_ptr<OracledClient> c(new OracledClient());
  c->rpcURL_ = std::string(rpcURL);
  base::http::TransportOptions o;
  o.limits.total = std::chrono::seconds(10);
  c->httpClient_ = base::http::NewCurlTransport(std::move(o));
  return c;
}

Result<OracleStatus> OracledClient::GetStatus(const base::Context& ctx) {
  base::http::Request req;
  req.method = "GET";
  // The base URL is joined as given, so one that ends in "/" produces "//status".
  req.url = fmt::format("{}/status", rpcURL_);
  if (auto ok = base::http::ValidateURL(req.url); !ok) return Fail(Wrap("failed to create request", std::move(ok).error()));

  // Streamed, so the status is known even when the body breaks off.
  int status = 0;
  bool overflow = false;
  std::string body;
  req.on_head = [&](int code, const base::http::Headers&) { status = code; };
  req.on_body = [&](std::string_view chunk) {
    // Checked before appending, so body never grows past the limit: 16 << 20 is 16777216 bytes, a
    // body of exactly that size passes, and the chunk that would exceed it is dropped whole.
    if (body.size() + chunk.size() > kMaxStatusBody) {
      overflow = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = httpClient_->RoundTrip(ctx, req);
  if (!resp && status == 0) return Fail(Wrap("failed to make request to oracled RPC", std::move(resp).error()));
  // Covers a transport that returns a complete response without having called on_head; otherwise
  // status would still be 0 and a good reply would be refused below.
  if (resp && status == 0) {
    status = resp->status;
    body = std::move(resp->body);
  }
  // Tested before the transport error, so a 500 whose body broke off is reported as a 500 with the
  // part that arrived.
  if (status != 200) {
    // The server's words go on the error's one line, every control written out.
    return Fail(Error(fmt::format("oracled RPC returned non-200 status: {} - {}", status,
                                  base::term::ShowTerminalControls(base::text::TrimSpace(body)))));
  }
  if (!resp) {
    // When the size limit stopped the transfer, the transport's error only reflects the refused
    // chunk, so the real cause is put in its place.
    Error cause = overflow ? Error(fmt::format("body larger than {} bytes", kMaxStatusBody), base::ErrorKind::kInvalid)
                           : std::move(resp).error();
    return Fail(Wrap("failed to read response body from oracled RPC", std::move(cause)));
  }
  auto decoded = base::json::Decode<OracleStatus>(body);
  if (!decoded) return Fail(Wrap("failed to unmarshal oracled status response", std::move(decoded).error()));
  return std::move(*decoded);
}

}  // namespace talmo::core
