// The Vertex AI route to Gemini models: the Gemini client unchanged, under a transport that moves
// each request to the project's Vertex AI endpoint and authenticates it with a Google Cloud API
// key, a service account's signed assertion (RS256 JWT bearer grant) or an authorized user's
// refresh token. Access tokens are cached process-wide.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/provider/gemini.h"
#include "pellix/provider/http_client.h"
#include "pellix/provider/message.h"

namespace pellix::provider {

// Where Vertex AI and Google's token endpoint are, and what a service account asks for.
struct VertexSettings {
  std::string host = "aiplatform.googleapis.com";  // "<location>-" in front for a region
  std::string scheme = "https";
  std::string token_uri = "https://oauth2.googleapis.com/token";
  std::string scope = "https://www.googleapis.com/auth/cloud-platform";
  std::string placeholder_key = "vertex-transport-sets-auth";  // removed by the transport
};
const VertexSettings& DefaultVertexSettings();

// A parsed service-account private key (RSA).
struct VertexRSAKey;

struct VertexConfig {
  std::string project;
  std::string location = "us-central1";
  std::string api_key;
  std::string sa_email;
  std::shared_ptr<const VertexRSAKey> sa_private_key;
  std::string sa_token_uri;
  std::string user_client_id;
  std::string user_client_secret;
  std::string user_refresh_token;
  std::string user_token_uri;

  std::string CacheKey() const;
};

// From GOOGLE_CLOUD_PROJECT, GOOGLE_CLOUD_LOCATION, GOOGLE_CLOUD_API_KEY and the credentials file
// (GOOGLE_APPLICATION_CREDENTIALS, else the Cloud SDK's application-default file).
base::Result<VertexConfig> LoadVertexConfig(const VertexSettings& s = DefaultVertexSettings());

// The signed RS256 assertion for the service account, issued at `now`.
base::Result<std::string> SignServiceAccountJWT(const VertexConfig& cfg, talmo::base::SysTime now,
                                                const VertexSettings& s = DefaultVertexSettings());

// Access tokens by service account or OAuth client, each replaced a minute before it expires.
class VertexTokenCache {
 public:
  explicit VertexTokenCache(HTTPClient client = nullptr,
                            talmo::base::Clock* clock = &talmo::base::RealClock(),
                            VertexSettings settings = DefaultVertexSettings())
      : client_(std::move(client)), clock_(clock), settings_(std::move(settings)) {}
  base::Result<std::string> Get(const base::Context& ctx, const VertexConfig& cfg);

 private:
  struct Token {
    std::string value;
    talmo::base::SysTime expires_at;
  };
  std::mutex mu_;
  std::map<std::string, Token> tokens_;  // guarded by mu_
  HTTPClient client_;                    // null: the token client with a 30-second limit
  talmo::base::Clock* clock_;
  VertexSettings settings_;
};
VertexTokenCache& VertexCache();

// The host requests for `location` go to.
std::string VertexHost(std::string_view location, const VertexSettings& s = DefaultVertexSettings());

// The decoration that rewrites a Gemini request for Vertex AI and authenticates it.
http::Middleware VertexTransport(VertexConfig cfg, VertexTokenCache& cache,
                                 VertexSettings s = DefaultVertexSettings());

// The "google-vertex" client over `base`; a configuration error gives an unimplemented client.
std::shared_ptr<Client> NewVertexWith(base::Result<VertexConfig> cfg, HTTPClient base,
                                      VertexTokenCache& cache,
                                      const VertexSettings& s = DefaultVertexSettings());
// The credential and base URL are not used: everything comes from the environment.
std::shared_ptr<Client> NewVertex(const std::string& credential, const std::string& base_url);

}  // namespace pellix::provider
