// The harness's releases: its version rules and the release API of its source host. Every
// request carries the API's accept and version headers and, when GITHUB_TOKEN is set, the token;
// redirects are followed here rather than by the transport so the token never reaches a host
// other than the one it was sent to.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace pellix::update {

namespace base = talmo::base;

// Where the releases live. Tests point both at a fake server on 127.0.0.1.
struct ReleaseEndpoints {
  // The repository's API base; "/releases/latest" and "/releases/tags/<tag>" are appended.
  std::string api_base;
  // The repository's releases page, named in the development-build error.
  std::string releases_page;
};
const ReleaseEndpoints& DefaultReleaseEndpoints();

// Version rules. A version text is "1.2.3", "v1.2.3", optionally followed by build details after
// a blank or "(".
std::vector<int> splitVersion(std::string_view v);
bool versionLess(std::string_view a, std::string_view b);
std::string versionOnly(std::string_view v);
std::string semverOnly(std::string_view v);
// Empty, "dev" or "0.0.0": a build not made from a release tag.
bool isDevVersion(std::string_view v);
// The text without one leading "v".
std::string stripV(std::string_view v);

// One release as the API describes it; only these members are read.
struct Release {
  std::string TagName;
  std::string HTMLURL;
  std::string Body;
};
// Decodes a release reply ("tag_name", "html_url", "body").
base::Result<Release> DecodeRelease(std::string_view body);

// The API's limit on a reply body this client keeps.
inline constexpr int64_t kMaxReleaseReplyBytes = int64_t{4} << 20;

// GET `url` with the release API's headers, following at most 10 redirects; `authorization`
// false sends only the token (asset downloads). The token is dropped once a redirect leaves the
// origin of the first request. `on_body`, when set, receives the final reply's body in chunks.
struct ReleaseResponse {
  int status = 0;
  std::string body;
};
base::Result<ReleaseResponse> releaseGet(const base::Context& ctx, const std::string& url,
                                         std::chrono::milliseconds timeout, bool api_headers,
                                         const std::function<base::Result<void>(std::string_view)>& on_body = {});

// The latest release: its tag as given and its page. A status other than 200 fails with
// "github api <status>".
struct LatestRelease {
  std::string Tag;
  std::string URL;
};
base::Result<LatestRelease> fetchLatestRelease(const base::Context& ctx,
                                               const ReleaseEndpoints& ep = DefaultReleaseEndpoints());
// The release of `tag` (empty: the latest), with its notes.
base::Result<Release> fetchRelease(const base::Context& ctx, std::string_view tag,
                                   const ReleaseEndpoints& ep = DefaultReleaseEndpoints());

}  // namespace pellix::update
