/*
 * Reads version texts and talks to the release API. fetchLatestRelease calls fetchRelease with an
 * empty tag; fetchRelease builds the address, sends it through releaseGet and decodes a 200 reply.
 * releaseGet makes one request per pass of its loop and carries the same header set from hop to
 * hop, so a header removed on one hop stays off for the rest. The version functions share
 * DetailsStart, apart from semverOnly and stripV, and hold no state.
 */
#include "pellix/update/release.h"

#include <cstdlib>

#include "base/http.h"
#include "base/text.h"
#include "base/url.h"

namespace pellix::update {

namespace http = talmo::base::http;
namespace url = talmo::base::url;

const ReleaseEndpoints& DefaultReleaseEndpoints() {
  // A function-local static is built once, on first use, and lives until the program ends, so
  // callers may keep the reference.
  static const ReleaseEndpoints ep{
      .api_base = "https://api.github.com/repos/talmo-dev/pellix",
      .releases_page = "https://github.com/talmo-dev/pellix/releases",
  };
  return ep;
}

namespace {

// Where a version's numbers end: the first blank or "(" that is not the text's first character.
size_t DetailsStart(std::string_view v) {
  size_t at = v.find_first_of(" (");
  // If the first match is the very first character, nothing is cut even when another blank or "("
  // follows: " 1.2.3 (abc)" counts as having no details.
  return at == 0 ? std::string_view::npos : at;
}

bool PlainDecimal(std::string_view s, int& out) {
  // Nine digits are the most that surely fit: 999999999 is below the 32-bit limit, so the sum
  // below cannot overflow. On failure `out` keeps its old value.
  if (s.empty() || s.size() > 9) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string stripV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::vector<int> splitVersion(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (size_t at = DetailsStart(v); at != std::string_view::npos) v = v.substr(0, at);
  std::vector<int> out;
  for (;;) {
    size_t dot = v.find('.');
    int n = 0;
    // A piece that is empty, too long or not all digits counts as 0. "v1.10.2 (abc)" gives 1, 10,
    // 2, and an empty text gives a single 0, so the result has at least one number.
    if (!PlainDecimal(v.substr(0, dot), n)) n = 0;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Compares the first three numbers by value, so 1.9.0 is less than 1.10.0. Missing numbers count
// as 0, which makes "1.2" equal to "1.2.0"; a fourth number is ignored.
bool versionLess(std::string_view a, std::string_view b) {
  const std::vector<int> pa = splitVersion(a), pb = splitVersion(b);
  for (size_t i = 0; i < 3; ++i) {
    const int x = i < pa.size() ? pa[i] : 0;
    const int y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::string versionOnly(std::string_view v) {
  size_t at = DetailsStart(v);
  if (at == std::string_view::npos) return std::string(v);
  return std::string(talmo::base::text::TrimSpace(v.substr(0, at)));
}

// Cuts at the first blank only, where versionOnly also cuts at "(". A leading "v" is kept by both.
std::string semverOnly(std::string_view v) {
  size_t at = v.find(' ');
  if (at == std::string_view::npos || at == 0) return std::string(v);
  return std::string(v.substr(0, at));
}

bool isDevVersion(std::string_view v) { return v.empty() || v == "dev" || v == "0.0.0"; }

base::Result<ReleaseResponse> releaseGet(const base::Context& ctx, const std::string& address,
                                         std::chrono::milliseconds timeout, bool api_headers,
                                         const std::function<base::Result<void>(std::string_view)>& on_body) {
  http::TransportOptions opts;
  opts.follow_redirects = false;
  opts.limits.total = timeout;
  opts.limits.max_body_bytes = on_body ? 0 : kMaxReleaseReplyBytes;
  auto transport = http::NewCurlTransport(opts);

  http::Request req;
  req.url = address;
  if (api_headers) {
    req.headers.Set("Accept", "application/vnd.github+json");
    req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  }
  if (const char* token = std::getenv("GITHUB_TOKEN"); token != nullptr && *token != '\0') {
    req.headers.Set("Authorization", std::string("Bearer ") + token);
  }
  auto first = url::Parse(address);
  if (!first) return base::Fail(std::move(first).error());
  const std::string origin = url::Origin(*first);
  url::URL current = *first;

  // The error and status are fresh for each hop, and the callbacks that refer to them are set
  // again before each request.
  for (int hops = 0;; ++hops) {
    std::optional<base::Error> sink_err;
    int head_status = 0;
    if (on_body) {
      req.on_head = [&](int status, const http::Headers&) { head_status = status; };
      req.on_body = [&](std::string_view chunk) {
        // Bodies of redirects and error replies are read but not handed on, so the caller's sink
        // sees only the bytes of a 200 reply.
        if (head_status != 200 || sink_err) return true;
        if (auto r = on_body(chunk); !r) {
          sink_err = std::move(r).error();
          return false;
        }
        return true;
      };
    }
    auto resp = transport->RoundTrip(ctx, req);
    // Tested before the transport's own result, so the caller gets the reason its sink failed
    // rather than whatever the stopped transfer reported.
    if (sink_err) return base::Fail(std::move(*sink_err));
    if (!resp) return base::Fail(std::move(resp).error());
    if (!IsRedirect(resp->status) || !resp->headers.Has("Location")) {
      return ReleaseResponse{resp->status, std::move(resp->body)};
    }
    // The first request is hop 0, so ten redirects are followed and an eleventh fails.
    if (hops >= 10) return base::Fail("stopped after 10 redirects");
    auto ref = url::Parse(*resp->headers.Get("Location"));
    if (!ref) return base::Fail(base::Wrap("redirect", std::move(ref).error()));
    // A relative Location is resolved against the address of the hop that sent it, not the first
    // address.
    current = url::ResolveReference(current, *ref);
    req.url = current.String();
    if (auto ok = http::ValidateURL(req.url); !ok) return base::Fail(base::Wrap("redirect", std::move(ok).error()));
    // The token belongs to the release host: a hop to any other origin goes without it, and so
    // does every later hop.
    if (url::Origin(current) != origin) req.headers.Remove("Authorization");
  }
}

base::Result<LatestRelease> fetchLatestRelease(const base::Context& ctx, const ReleaseEndpoints& ep) {
  auto rel = fetchRelease(ctx, "", ep);
  if (!rel) return base::Fail(std::move(rel).error());
  return LatestRelease{rel->TagName, rel->HTMLURL};
}

base::Result<Release> fetchRelease(const base::Context& ctx, std::string_view tag, const ReleaseEndpoints& ep) {
  std::string address = ep.api_base;
  if (tag.empty()) {
    address += "/releases/latest";
  } else {
    // Escaping keeps a tag with special characters inside one path segment.
    address += "/releases/tags/" + url::SegmentEscape(tag);
  }
  auto resp = releaseGet(ctx, address, std::chrono::seconds(4), true);
  if (!resp) return base::Fail(std::move(resp).error());
  if (resp->status != 200) return base::Fail("github api " + std::to_string(resp->status));
  return DecodeRelease(resp->body);
}

}  // namespace pellix::update
