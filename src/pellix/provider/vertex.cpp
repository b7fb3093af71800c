/*
 * Lets the Gemini client talk to Vertex AI by rewriting each request on its way out.
 * LoadVertexConfig gathers the project, location and credentials, and NewVertexWith wraps a
 * GeminiClient whose decoration, VertexTransport, replaces host and path and puts in the
 * credentials. Without an API key the transport asks VertexTokenCache for an access token, which
 * is obtained with a signed service-account assertion or a user's refresh token and reused until
 * shortly before it expires. The cache is shared between requests and guarded by a mutex.
 */
#include "pellix/provider/vertex.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "pellix/provider/auth/device.h"
#include "pellix/provider/wrappers.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;
namespace encoding = talmo::base::encoding;

// Owns one reference to the OpenSSL key and frees it on destruction. Copying is disabled because
// two owners of the same pointer would free it twice; configs share the key through a shared_ptr
// instead.
struct VertexRSAKey {
  EVP_PKEY* pkey = nullptr;
  explicit VertexRSAKey(EVP_PKEY* k) : pkey(k) {}
  ~VertexRSAKey() { EVP_PKEY_free(pkey); }
  VertexRSAKey(const VertexRSAKey&) = delete;
  VertexRSAKey& operator=(const VertexRSAKey&) = delete;
};

namespace {

constexpr std::string_view kModelsPrefix = "/v1beta/models/";
constexpr std::chrono::seconds kTokenTimeout{30};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A missing key, a value of another type and a non-object all give an empty string, so callers
// need just one emptiness check for a required field.
std::string Str(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The bytes of the first PEM block in `pem`, or nullopt when there is none.
std::optional<std::string> PemBlockBytes(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t b = pem.find(kBegin);
  if (b == pem.npos) return std::nullopt;
  // The search starts behind "BEGIN ", so it finds the dashes that close the header line. The
  // label between them is not examined, which is why ParseRSAKey has to find out the encoding by
  // trying.
  size_t head_end = pem.find("-----", b + kBegin.size());
  if (head_end == pem.npos) return std::nullopt;
  size_t body = head_end + 5;
  size_t e = pem.find("-----END ", body);
  if (e == pem.npos) return std::nullopt;
  std::string b64;
  for (char c : pem.substr(body, e - body)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  base::Result<std::string> der = encoding::Base64Decode(b64);
  if (!der) return std::nullopt;
  return *der;
}

// Tries the DER bytes as PKCS#8 first, the form whose header reads "BEGIN PRIVATE KEY", then as a
// traditional RSA key ("BEGIN RSA PRIVATE KEY"). Failure of both is reported as a PKCS#8 error.
base::Result<std::shared_ptr<const VertexRSAKey>> ParseRSAKey(std::string_view pem) {
  std::optional<std::string> der = PemBlockBytes(pem);
  if (!der) return base::Fail("vertex: private_key is not PEM-encoded");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (info != nullptr) {
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k != nullptr) {
      // PKCS#8 can carry other algorithms, such as an EC key, but the JWT is signed with RS256. No
      // VertexRSAKey owns the key yet, so it must be freed by hand before returning.
      if (EVP_PKEY_base_id(k) != EVP_PKEY_RSA) {
        EVP_PKEY_free(k);
        return base::Fail("vertex: private_key is not RSA");
      }
      return std::make_shared<const VertexRSAKey>(k);
    }
  }
  // A successful d2i call moves its pointer past what it read, so the second attempt has to start
  // again from the first byte.
  p = reinterpret_cast<const unsigned char*>(der->data());
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()))) {
    return std::make_shared<const VertexRSAKey>(k);
  }
  return base::Fail("vertex: parse private_key: pkcs8: not a valid private key");
}

std::string FormEncode(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += talmo::base::url::QueryEscape(k) + "=" + talmo::base::url::QueryEscape(v);
  }
  return out;
}

}  // namespace

const VertexSettings& DefaultVertexSettings() {
  static const VertexSettings s;
  return s;
}

// The prefix keeps a service account and a user login apart in the token cache even if their
// identifiers were equal.
std::string VertexConfig::CacheKey() const {
  return sa_email.empty() ? "user:" + user_client_id : "sa:" + sa_email;
}

// Checks run in a fixed order: the project is required in every case, an API key then settles the
// matter, and only without one is a credentials file looked for and read.
base::Result<VertexConfig> LoadVertexConfig(const VertexSettings& s) {
  VertexConfig c;
  c.project = Env("GOOGLE_CLOUD_PROJECT");
  if (std::string loc = Env("GOOGLE_CLOUD_LOCATION"); !loc.empty()) c.location = loc;
  c.api_key = Env("GOOGLE_CLOUD_API_KEY");
  if (c.project.empty()) return base::Fail("vertex: GOOGLE_CLOUD_PROJECT not set");
  // With an API key no file is touched, and the service-account and user fields stay unset;
  // VertexTransport then never asks for a token.
  if (!c.api_key.empty()) return c;

  std::string path = Env("GOOGLE_APPLICATION_CREDENTIALS");
  if (path.empty()) {
    if (auto adc = auth::GoogleApplicationDefaultCredentialsPath()) {
      std::error_code ec;
      // The default file is taken only if it exists, so its absence ends in the "no auth" message.
      // A path set in the environment is not tested here and fails at the read below, with the
      // path in the error. The error_code overload keeps a filesystem error from throwing.
      if (std::filesystem::exists(*adc, ec)) path = adc->string();
    }
  }
  if (path.empty()) {
    return base::Fail("vertex: no auth — set GOOGLE_CLOUD_API_KEY or GOOGLE_APPLICATION_CREDENTIALS");
  }
  base::Result<std::string> data = talmo::base::fs::ReadFile(path);
  if (!data) {
    return base::Fail(base::Wrap("vertex: read credentials " + text::Quote(path),
                                 std::move(data).error()));
  }
  base::Result<json::Value> f = json::Parse(*data);
  if (!f) return base::Fail(base::Wrap("vertex: parse credentials", std::move(f).error()));
  if (!f->is_object()) return base::Fail("vertex: parse credentials: not a JSON object");
  const std::string type = Str(*f, "type");
  if (type == "authorized_user") {
    c.user_client_id = Str(*f, "client_id");
    c.user_client_secret = Str(*f, "client_secret");
    c.user_refresh_token = Str(*f, "refresh_token");
    if (c.user_client_id.empty() || c.user_client_secret.empty() || c.user_refresh_token.empty()) {
      return base::Fail(
          "vertex: authorized_user JSON missing client_id/client_secret/refresh_token");
    }
    c.user_token_uri = Str(*f, "token_uri");
    if (c.user_token_uri.empty()) c.user_token_uri = s.token_uri;
  } else if (type == "service_account") {
    c.sa_email = Str(*f, "client_email");
    const std::string key = Str(*f, "private_key");
    if (c.sa_email.empty() || key.empty()) {
      return base::Fail("vertex: service_account JSON missing client_email or private_key");
    }
    // Parsing the key while loading makes a malformed one fail here, not at the first token
    // request.
    auto parsed = ParseRSAKey(key);
    if (!parsed) return base::Fail(std::move(parsed).error());
    c.sa_private_key = std::move(*parsed);
    c.sa_token_uri = Str(*f, "token_uri");
    if (c.sa_token_uri.empty()) c.sa_token_uri = s.token_uri;
  } else {
    return base::Fail("vertex: unsupported credentials type " + text::Quote(type) +
                      " (expected service_account or authorized_user)");
  }
  return c;
}

// Builds header.claims.signature, each part in unpadded URL-safe base64. The signature covers the
// encoded text of the first two parts, so exactly that text must also go into the result. With a
// clock at 1000 seconds, iat is 1000 and exp is 4600, an hour later.
base::Result<std::string> SignServiceAccountJWT(const VertexConfig& cfg, talmo::base::SysTime now,
                                                const VertexSettings& s) {
  if (!cfg.sa_private_key) return base::Fail("no service-account key");
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Writer claims;
  claims.BeginObject()
      .Member("aud", cfg.sa_token_uri)
      .Key("exp").Int(iat + 3600)
      .Key("iat").Int(iat)
      .Member("iss", cfg.sa_email)
      .Member("scope", s.scope)
      .EndObject();
  base::Result<std::string> claims_text = std::move(claims).Finish();
  if (!claims_text) return base::Fail(std::move(claims_text).error());
  const std::string input =
      encoding::Base64Encode(R"({"alg":"RS256","typ":"JWT"})", encoding::kRawURLBase64) + "." +
      encoding::Base64Encode(*claims_text, encoding::kRawURLBase64);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return base::Fail("rs256: out of memory");
  size_t len = 0;
  std::string sig;
  // Signing takes two calls: with a null buffer EVP_DigestSign just reports the largest possible
  // size, and the second call writes the signature and sets the real length, to which the string
  // is then cut.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, cfg.sa_private_key->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  // Success and failure both pass through here, so the context is freed once on either way out.
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail("rs256: signing failed");
  return input + "." + encoding::Base64Encode(sig, encoding::kRawURLBase64);
}

// Returns the cached token while it is still valid, else exchanges credentials for a new one. The
// mutex is not held during the HTTP call, so a slow exchange does not block other callers; two
// that miss together both fetch, and the later store stays. A failed exchange leaves the cache as
// it was.
base::Result<std::string> VertexTokenCache::Get(const base::Context& ctx, const VertexConfig& cfg) {
  const std::string key = cfg.CacheKey();
  {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(key);
    if (it != tokens_.end() && it->second.expires_at > clock_->Now()) return it->second.value;
  }
  std::map<std::string, std::string> form;
  std::string uri;
  if (cfg.sa_private_key) {
    base::Result<std::string> jwt = SignServiceAccountJWT(cfg, clock_->Now(), settings_);
    if (!jwt) return base::Fail(base::Wrap("vertex: sign jwt", std::move(jwt).error()));
    form = {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *jwt}};
    uri = cfg.sa_token_uri;
  } else if (!cfg.user_refresh_token.empty()) {
    form = {{"grant_type", "refresh_token"},
            {"client_id", cfg.user_client_id},
            {"client_secret", cfg.user_client_secret},
            {"refresh_token", cfg.user_refresh_token}};
    uri = cfg.user_token_uri;
  } else {
    return base::Fail("vertex: no usable auth (need service_account or authorized_user creds)");
  }
  http::Request req;
  req.method = "POST";
  req.url = uri;
  req.body = FormEncode(form);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The exchange gets limits of its own, 30 seconds in total and a 1 MiB reply.
  http::Limits limits;
  limits.total = kTokenTimeout;
  limits.max_body_bytes = 1 << 20;
  req.limits = limits;
  HTTPClient client = client_ ? client_ : TokenHTTPClient();
  base::Result<http::Response> resp = client->RoundTrip(ctx, req);
  if (!resp) return base::Fail(base::Wrap("vertex: token exchange", std::move(resp).error()));
  if (resp->status != 200) {
    return base::Fail("vertex: token exchange http " + std::to_string(resp->status) + ": " +
                      talmo::base::term::ShowTerminalControls(text::TrimSpace(resp->body)));
  }
  base::Result<json::Value> v = json::Parse(resp->body);
  if (!v) return base::Fail(base::Wrap("vertex: parse token", std::move(v).error()));
  if (!v->is_object()) return base::Fail("vertex: parse token: not a JSON object");
  const std::string token = Str(*v, "access_token");
  if (token.empty()) return base::Fail("vertex: empty access token");
  int64_t expires_in = 0;
  if (auto it = v->find("expires_in"); it != v->end() && it->is_number_integer()) {
    expires_in = it->get<int64_t>();
  }
  std::lock_guard lk(mu_);
  // Expiry is recorded 60 seconds early so that a token does not run out while a request is using
  // it: 3600 gives 3540 seconds of reuse. Without an integer expires_in the entry is already
  // expired when stored, so this token serves the current call and the next Get fetches again.
  tokens_[key] = Token{token, clock_->Now() + std::chrono::seconds(expires_in - 60)};
  return token;
}

VertexTokenCache& VertexCache() {
  static VertexTokenCache cache;
  return cache;
}

// A region becomes a prefix, so "us-central1" gives "us-central1-" followed by the configured
// host, while "global" uses that host as it is.
std::string VertexHost(std::string_view location, const VertexSettings& s) {
  return location == "global" ? s.host : std::string(location) + "-" + s.host;
}

// The config and settings are moved into the closure, but the cache is captured by reference and
// must outlive every client using this middleware; the static in VertexCache does.
http::Middleware VertexTransport(VertexConfig cfg, VertexTokenCache& cache, VertexSettings s) {
  return [cfg = std::move(cfg), &cache, s = std::move(s)](
             const base::Context& ctx, const http::Request& req,
             http::Transport& next) -> base::Result<http::Response> {
    base::Result<talmo::base::url::URL> u = talmo::base::url::Parse(req.url);
    if (!u) return base::Fail(std::move(u).error());
    if (u->path.substr(0, kModelsPrefix.size()) != kModelsPrefix) {
      return base::Fail("vertex: unexpected request path " + text::Quote(u->path));
    }
    // For "/v1beta/models/gemini-x:generateContent" the rest is "gemini-x:generateContent". The
    // colon parts model from method and must be present; both then follow the new project and
    // location path unchanged.
    const std::string rest = u->path.substr(kModelsPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == rest.npos) {
      return base::Fail("vertex: malformed request path " + text::Quote(u->path));
    }
    http::Request out = req;
    u->scheme = s.scheme;
    u->host = VertexHost(cfg.location, s);
    u->path = "/v1/projects/" + talmo::base::url::SegmentEscape(cfg.project) + "/locations/" +
              talmo::base::url::SegmentEscape(cfg.location) + "/publishers/google/models/" +
              rest.substr(0, colon) + rest.substr(colon);
    out.url = u->String();
    // The key the inner client put in is removed first, so the bearer branch sends no API key
    // header.
    out.headers.Remove("x-goog-api-key");
    if (!cfg.api_key.empty()) {
      out.headers.Set("x-goog-api-key", cfg.api_key);
    } else {
      base::Result<std::string> token = cache.Get(ctx, cfg);
      if (!token) return base::Fail(std::move(token).error());
      out.headers.Set("Authorization", "Bearer " + *token);
    }
    return next.RoundTrip(ctx, out);
  };
}

std::shared_ptr<Client> NewVertexWith(base::Result<VertexConfig> cfg, HTTPClient base,
                                      VertexTokenCache& cache, const VertexSettings& s) {
  // A config error still yields a client, one that carries the error text, so callers get a
  // non-null pointer either way.
  if (!cfg) return std::make_shared<UnimplementedClient>("google-vertex", cfg.error().Text());
  auto gem = std::make_shared<GeminiClient>(s.placeholder_key,
                                            s.scheme + "://" + VertexHost(cfg->location, s),
                                            std::move(base));
  // The config is moved away here, so the base URL above has to be built from its location first.
  gem->AddDecoration(VertexTransport(std::move(*cfg), cache, s));
  return std::make_shared<RenamedClient>(std::move(gem), "google-vertex");
}

// Both arguments are ignored; project, location and credentials come from the environment and the
// file it leads to.
std::shared_ptr<Client> NewVertex(const std::string& /*credential*/,
                                  const std::string& /*base_url*/) {
  return NewVertexWith(LoadVertexConfig(), NewHTTPClient(false), VertexCache());
}

}  // namespace pellix::provider
