#include "pellix/provider/auth/post.h"

#include <algorithm>

#include "base/http.h"

namespace pellix::provider::auth {

namespace base = talmo::base;
namespace http = talmo::base::http;

namespace {
// Login replies are a few hundred bytes; a larger one is not a token endpoint's answer.
constexpr int64_t kMaxReplyBytes = int64_t{1} << 20;
// Ten years: longer than any real token lifetime, far inside the clock's range.
constexpr int64_t kMaxLifetimeSeconds = int64_t{10} * 366 * 24 * 3600;
}  // namespace

base::Result<PostReply> Post(const base::Context& ctx, const PostRequest& req) {
  http::TransportOptions opts;
  opts.limits.total = req.timeout;
  opts.limits.max_body_bytes = kMaxReplyBytes;
  opts.user_agent = req.user_agent;
  auto transport = http::NewCurlTransport(opts);
  http::Request r;
  r.method = "POST";
  r.url = req.url;
  r.body = req.body;
  r.headers.Set("Content-Type", req.content_type);
  r.headers.Set("Accept", "application/json");
  auto resp = transport->RoundTrip(ctx, r);
  if (!resp) return base::Fail(std::move(resp).error());
  return PostReply{resp->status, std::move(resp->body)};
}

base::SysTime AddSeconds(base::SysTime now, int64_t seconds) {
  return now + std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kMaxLifetimeSeconds));
}

}  // namespace pellix::provider::auth
