// The JSON forms of the update package: the release API's reply as read, and the update cache.
#include "base/json_mapping.h"
#include "pellix/update/release.h"
#include "pellix/update/update_check.h"

namespace pellix::update {

namespace json = talmo::base::json;

template <class IO>
void mapping(IO& io, Release& r) {
  io.record("agent.release", json::read_only);
  io.member("tag_name", r.TagName);
  io.member("html_url", r.HTMLURL);
  io.member("body", r.Body);
}

template <class IO>
void mapping(IO& io, updateCache& c) {
  io.record("agent.updateCache");
  io.member("checked_at", c.CheckedAt, json::rfc3339);
  io.member("current_at", c.CurrentAt);
  io.member("latest", c.Latest);
  io.member("url", c.URL);
}

base::Result<Release> DecodeRelease(std::string_view body) { return json::Decode<Release>(body); }

std::string EncodeUpdateCache(const updateCache& c) { return json::ToJSON(c, "  "); }

base::Result<updateCache> DecodeUpdateCache(std::string_view text) { return json::Decode<updateCache>(text); }

}  // namespace pellix::update
