#include "base/url_mask.h"

#include "base/text.h"
#include "base/url.h"

namespace talmo::base::url {

std::string MaskSecrets(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) {
    // Not a URL we can take apart: whatever follows a "?" may still be a token.
    const auto q = raw.find('?');
    return q == std::string_view::npos ? std::string(raw) : std::string(raw.substr(0, q)) + "?xxxxx";
  }
  const bool password = u->has_userinfo && u->userinfo.find(':') != std::string::npos;
  if (!password && u->query.empty()) return std::string(raw);
  if (password) u->userinfo = u->userinfo.substr(0, u->userinfo.find(':')) + ":xxxxx";
  std::string q;
  for (const std::string& part : text::Split(u->query, "&")) {
    if (!q.empty()) q += '&';
    const auto eq = part.find('=');
    q += eq == std::string::npos ? part : part.substr(0, eq) + "=xxxxx";
  }
  u->query = std::move(q);
  return u->String();
}

}  // namespace talmo::base::url
