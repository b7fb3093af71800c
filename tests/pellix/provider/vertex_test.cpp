#include "pellix/provider/vertex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend_events.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "pellix/provider/catalog.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace pellix::provider {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::RecordedRequest;
using talmo::testsupport::Reply;
using talmo::testsupport::ScopedEnv;
using testing_events::Drain;
namespace json = talmo::base::json;
namespace encoding = talmo::base::encoding;
namespace fs = std::filesystem;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

std::string Pkcs8Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The traditional "RSA PRIVATE KEY" form of an RSA key.
std::string Pkcs1Pem(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);
  std::string b64 = encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return "-----BEGIN RSA PRIVATE KEY-----\n" + b64 + "\n-----END RSA PRIVATE KEY-----\n";
}

bool VerifyRS256(EVP_PKEY* k, std::string_view input, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

std::string FormValue(std::string_view body, std::string_view key) {
  for (std::string_view rest = body; !rest.empty();) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == rest.npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.substr(0, key.size() + 1) == std::string(key) + "=") {
      std::string v(pair.substr(key.size() + 1));
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(v[i] == '+' ? ' ' : v[i]);
        }
      }
      return out;
    }
  }
  return "";
}

class VertexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rsa_.reset(EVP_RSA_gen(2048));
    ASSERT_NE(rsa_, nullptr);
    dir_ = fs::temp_directory_path() / ("vertex-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("GOOGLE_CLOUD_PROJECT", "proj");
    env_.Unset("GOOGLE_CLOUD_LOCATION");
    env_.Unset("GOOGLE_CLOUD_API_KEY");
    env_.Unset("GOOGLE_APPLICATION_CREDENTIALS");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteCreds(const json::Value& v, std::string name = "creds.json") {
    const fs::path p = dir_ / name;
    EXPECT_TRUE(talmo::base::fs::WriteFile(p, v.dump()).has_value());
    return p.string();
  }

  Key rsa_;
  fs::path dir_;
  ScopedEnv env_;
};

TEST_F(VertexTest, Configuration) {
  {
    auto c = LoadVertexConfig();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(),
              "vertex: no auth — set GOOGLE_CLOUD_API_KEY or GOOGLE_APPLICATION_CREDENTIALS");
  }
  // The application-default file of the Cloud SDK is used when no path is set.
  fs::create_directories(dir_ / "config" / "gcloud");
  ASSERT_TRUE(talmo::base::fs::WriteFile(
      dir_ / "config" / "gcloud" / "application_default_credentials.json",
      R"({"type":"authorized_user","client_id":"cid","client_secret":"cs","refresh_token":"rt"})"));
  {
    auto c = LoadVertexConfig();
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(c->user_client_id, "cid");
    EXPECT_EQ(c->user_token_uri, DefaultVertexSettings().token_uri);
    EXPECT_EQ(c->location, "us-central1");
    EXPECT_EQ(c->CacheKey(), "user:cid");
  }

  Key ec(EVP_EC_gen("P-256"));
  struct Case {
    json::Value file;
    std::string want;  // error text, or "" for success
  } cases[] = {
      {{{"type", "authorized_user"}, {"client_id", "c"}, {"refresh_token", "r"}},
       "vertex: authorized_user JSON missing client_id/client_secret/refresh_token"},
      {{{"type", "service_account"}, {"client_email", "sa@x"}},
       "vertex: service_account JSON missing client_email or private_key"},
      {{{"type", "service_account"}, {"client_email", "sa@x"}, {"private_key", "raw"}},
       "vertex: private_key is not PEM-encoded"},
      {{{"type", "service_account"}, {"client_email", "sa@x"}, {"private_key", Pkcs8Pem(ec.get())}},
       "vertex: private_key is not RSA"},
      {{{"type", "service_account"}, {"client_email", "sa@x"}, {"private_key", Pkcs1Pem(rsa_.get())}},
       ""},
      {{{"type", "service_account"}, {"client_email", "sa@x"}, {"private_key", Pkcs8Pem(rsa_.get())}},
       ""},
      {{{"type", "external_account"}},
       "vertex: unsupported credentials type \"external_account\" (expected service_account or "
       "authorized_user)"},
  };
  for (const Case& c : cases) {
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", WriteCreds(c.file));
    auto cfg = LoadVertexConfig();
    if (c.want.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
      EXPECT_NE(cfg->sa_private_key, nullptr);
      EXPECT_EQ(cfg->CacheKey(), "sa:sa@x");
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.want;
      EXPECT_EQ(cfg.error().Text(), c.want);
    }
  }

  // With an API key no file is read (the one named here is broken).
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (dir_ / "missing.json").string());
  env_.Set("GOOGLE_CLOUD_API_KEY", "gk");
  EXPECT_EQ(LoadVertexConfig()->api_key, "gk");
  env_.Unset("GOOGLE_CLOUD_PROJECT");
  EXPECT_EQ(LoadVertexConfig().error().Text(), "vertex: GOOGLE_CLOUD_PROJECT not set");
  auto client = NewVertex("", "");
  EXPECT_EQ(client->Name(), "google-vertex");
  auto fail = client->Stream(talmo::base::Context::Background(), Request{});
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().Text(),
            "provider \"google-vertex\" not yet implemented: vertex: GOOGLE_CLOUD_PROJECT not set");
}

TEST_F(VertexTest, ServiceAccountTokenMintedAndCached) {
  auto srv = FakeHttpServer::Start();
  const std::string token_uri = srv->url() + "/token";
  std::mutex mu;
  std::vector<std::string> problems;
  EVP_PKEY* pub = rsa_.get();
  srv->On("POST", "/token", [&](const RecordedRequest& r) {
    std::lock_guard lk(mu);
    auto bad = [&](std::string why) {
      problems.push_back(why);
      return Reply::Json(400, R"({"error":"invalid_grant"})");
    };
    if (r.Header("Content-Type") != "application/x-www-form-urlencoded") return bad("type");
    if (FormValue(r.body, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return bad("grant " + r.body);
    }
    const std::string jwt = FormValue(r.body, "assertion");
    const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
    if (d1 == d2) return bad("shape");
    auto sig = encoding::Base64Decode(jwt.substr(d2 + 1), encoding::kRawURLBase64);
    if (!sig || !VerifyRS256(pub, jwt.substr(0, d2), *sig)) return bad("signature");
    auto head = encoding::Base64Decode(jwt.substr(0, d1), encoding::kRawURLBase64);
    auto claims = encoding::Base64Decode(jwt.substr(d1 + 1, d2 - d1 - 1), encoding::kRawURLBase64);
    if (*head != R"({"alg":"RS256","typ":"JWT"})") return bad("header " + *head);
    auto c = json::Parse(*claims);
    if (!c || (*c)["iss"] != "sa@x" || (*c)["aud"] != token_uri ||
        (*c)["scope"] != "https://www.googleapis.com/auth/cloud-platform" ||
        (*c)["exp"].get<int64_t>() - (*c)["iat"].get<int64_t>() != 3600 ||
        claims->find("\"aud\"") > claims->find("\"scope\"")) {
      return bad("claims " + *claims);
    }
    return Reply::Json(200, R"({"access_token":"tok-)" + std::to_string(srv->RequestCount()) +
                                R"(","expires_in":3600})");
  });
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS",
           WriteCreds({{"type", "service_account"},
                       {"client_email", "sa@x"},
                       {"private_key", Pkcs8Pem(rsa_.get())},
                       {"token_uri", token_uri}}));
  auto cfg = LoadVertexConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();

  talmo::base::FakeClock clock(talmo::base::SysTime(std::chrono::seconds(1'700'000'000)));
  VertexTokenCache cache(http::NewCurlTransport(), &clock);
  const auto ctx = talmo::base::Context::Background();
  EXPECT_EQ(cache.Get(ctx, *cfg).value_or("error"), "tok-1");
  clock.Advance(std::chrono::minutes(58) + std::chrono::seconds(59));
  EXPECT_EQ(cache.Get(ctx, *cfg).value_or("error"), "tok-1");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.Get(ctx, *cfg).value_or("error"), "tok-2");
  std::lock_guard lk(mu);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// Stands for the Vertex AI host: records what it was sent and streams a canned reply.
class RecordingTransport : public http::Transport {
 public:
  explicit RecordingTransport(std::string sse) : sse_(std::move(sse)) {}
  base::Result<http::Response> RoundTrip(const base::Context&, const http::Request& req) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    http::Headers h;
    h.Set("Content-Type", "text/event-stream");
    if (req.on_head) req.on_head(200, h);
    if (req.on_body) {
      req.on_body(sse_);
      return http::Response{200, h, ""};
    }
    return http::Response{200, h, sse_};
  }
  std::vector<http::Request> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::string sse_;
  std::mutex mu_;
  std::vector<http::Request> seen_;
};

TEST_F(VertexTest, TransportRewritesAndAuthenticates) {
  auto tokens = FakeHttpServer::Start();
  tokens->On("POST", "/token", {Reply::Json(200, R"({"access_token":"user-tok","expires_in":3600})")});
  auto inner = std::make_shared<RecordingTransport>(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]},"
      "\"finishReason\":\"STOP\"}]}\n\n");
  VertexTokenCache cache(http::NewCurlTransport());
  Request req;
  req.model = "gemini-x";
  req.messages = {Message{"user", Blocks{TextBlock{"q"}}, {}, {}}};

  VertexConfig key_cfg{.project = "proj", .api_key = "gk"};
  auto c1 = NewVertexWith(key_cfg, inner, cache);
  auto q = c1->Stream(talmo::base::Context::Background(), req);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  std::vector<std::string> evs = Drain(*q);
  EXPECT_EQ(evs.front(), "start gemini-x google");
  EXPECT_EQ(evs.back(), "done end err=none [(text hi)] assistant");

  VertexConfig user_cfg{.project = "proj",
                        .location = "global",
                        .user_client_id = "cid",
                        .user_client_secret = "cs",
                        .user_refresh_token = "rt",
                        .user_token_uri = tokens->url() + "/token"};
  auto c2 = NewVertexWith(user_cfg, inner, cache);
  ASSERT_TRUE(c2->Stream(talmo::base::Context::Background(), req).has_value());

  auto seen = inner->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url,
            "https://us-central1-aiplatform.googleapis.com/v1/projects/proj/locations/us-central1/"
            "publishers/google/models/gemini-x:streamGenerateContent?alt=sse");
  EXPECT_EQ(seen[0].headers.Get("x-goog-api-key").value_or(""), "gk");
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  EXPECT_EQ(seen[1].url,
            "https://aiplatform.googleapis.com/v1/projects/proj/locations/global/"
            "publishers/google/models/gemini-x:streamGenerateContent?alt=sse");
  EXPECT_FALSE(seen[1].headers.Has("x-goog-api-key"));
  EXPECT_EQ(seen[1].headers.Get("Authorization").value_or(""), "Bearer user-tok");
  EXPECT_EQ(tokens->Requests()[0].body,
            "client_id=cid&client_secret=cs&grant_type=refresh_token&refresh_token=rt");

  // Paths that are not a Gemini model call are refused.
  auto mw = VertexTransport(key_cfg, cache);
  http::Request odd;
  odd.url = "https://x/v1beta/models/gemini-x";
  EXPECT_EQ(mw(talmo::base::Context::Background(), odd, *inner).error().Text(),
            "vertex: malformed request path \"/v1beta/models/gemini-x\"");
  odd.url = "https://x/v1/other";
  EXPECT_EQ(mw(talmo::base::Context::Background(), odd, *inner).error().Text(),
            "vertex: unexpected request path \"/v1/other\"");
}

}  // namespace
}  // namespace pellix::provider
