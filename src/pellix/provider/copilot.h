// GitHub Copilot: the user's GitHub token never goes to the chat API. It is exchanged at GitHub
// for a short-lived Copilot token, cached per GitHub token for the whole process, and every chat
// request carries that token with the editor identification headers, sent to the API host the
// token names when that host is under the Copilot domain.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/provider/http_client.h"

namespace pellix::provider {

struct CopilotEndpoints {
  std::string github_api = "https://api.github.com";
  // Where chat goes when the token names no host.
  std::string copilot_api = "https://api.individual.githubcopilot.com";
  // The only domain a token may move requests to (the host itself or one under it).
  std::string copilot_domain = "githubcopilot.com";
};

// The editor identification headers, sent on the exchange and on every chat request.
const std::vector<std::pair<std::string, std::string>>& CopilotHeaders();

struct CopilotToken {
  std::string value;
  base::SysTime expires_at;  // already moved early
  std::string base_url;
};

// The API root a Copilot token names in its "proxy-ep=" field ("proxy." dropped, "api." put in
// front), or "" when it names none or the host is not `domain` or under it.
std::string ParseCopilotProxyEndpoint(std::string_view token, std::string_view domain);

// The token in an exchange reply's body, its expiry moved early at `now` (five minutes before
// "expires_at"; 25 minutes from now when that is missing, zero or past) and the API root it
// names (else `ep.copilot_api`).
base::Result<CopilotToken> ParseCopilotTokenReply(std::string_view body, base::SysTime now,
                                                  const CopilotEndpoints& ep);

class CopilotTokenCache {
 public:
  // `client` is used only for the exchange (each exchange is limited to 30 seconds).
  CopilotTokenCache(HTTPClient client, CopilotEndpoints ep, base::Clock& clock);

  // The cached token while it has not expired, else a fresh one (stored on success; a failure
  // leaves the old entry).
  base::Result<CopilotToken> Get(const base::Context& ctx, const std::string& github_token);
  // Always asks GitHub.
  base::Result<CopilotToken> Exchange(const base::Context& ctx, const std::string& github_token);

 private:
  HTTPClient client_;
  CopilotEndpoints ep_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, CopilotToken> tokens_;  // guarded by mu_; never evicted
};

// The process-wide cache every Copilot client shares; exchanges go through TokenHTTPClient.
CopilotTokenCache& CopilotCache();

// The decoration of a Copilot chat client's transport: the Copilot token in place of the GitHub
// token, the editor headers, and the host the token names.
http::Middleware CopilotRefreshTransport(std::string github_token,
                                         CopilotTokenCache& cache = CopilotCache());

}  // namespace pellix::provider
