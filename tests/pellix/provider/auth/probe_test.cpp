/*
 * Runs ProbeAPIKey against a fake HTTP server and checks two sides of each outcome: the returned
 * error text and the requests the server recorded. ProbeOptions.base_urls maps a provider id to
 * the server's address, which is how a probe is pointed at the fake. The tests start their own
 * servers, so request counts begin at zero. The list set through SetExtraAPIKeyProviders outlives
 * a call, so the test that fills it also empties it.
 */
#include "pellix/provider/auth/probe.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace pellix::provider::auth {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

// Passes a background context, so a test that wants a time limit sets it through opts.timeout.
base::Result<void> Probe(std::string_view provider, std::string_view key, const ProbeOptions& opts) {
  return ProbeAPIKey(base::Context::Background(), provider, key, opts);
}

TEST(ProbeTest, ProviderList) {
  const auto& ids = APIKeyProviders();
  // Asserted rather than expected, because front() and back() on an empty list are undefined.
  // Adding or removing a provider id means changing this number.
  ASSERT_EQ(ids.size(), 31u);
  EXPECT_EQ(ids.front(), "anthropic");
  EXPECT_EQ(ids.back(), "cloudflare-ai-gateway");
}

TEST(ProbeTest, StatusOutcomes) {
  struct Case {
    int status;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {200, ""}, {204, ""}, {401, "openai rejected the key (http 401)"},
      {403, "openai rejected the key (http 403)"}, {404, "openai http 404"}, {429, "openai http 429"},
      {500, "openai http 500"},
  };
  for (const Case& c : cases) {
    // A fresh server per case makes the count of 1 and Requests()[0] below belong to this status
    // alone.
    auto srv = FakeHttpServer::Start();
    srv->On("GET", "/v1/models", {Reply::Json(c.status, "")});
    auto r = Probe("openai", "sk-1", {.base_urls = {{"openai", srv->url()}}});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.status << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().Text(), c.want);
    }
    // Holds for 429 and 500 too: the probe reports the first answer and does not retry.
    ASSERT_EQ(srv->RequestCount(), 1u);
    EXPECT_EQ(srv->Requests()[0].Header("Authorization"), "Bearer sk-1");
  }
}

TEST(ProbeTest, AuthenticationHeadersAndPaths) {
  auto srv = FakeHttpServer::Start();
  // The three providers share one server, so the recorded requests are told apart by the order of
  // the Probe calls below.
  for (const char* path : {"/v1/models", "/v1beta/models", "/openai/v1/models"}) srv->On("GET", path, {Reply::Json(200, "{}")});
  const ProbeOptions opts{.base_urls = {{"anthropic", srv->url()}, {"google", srv->url()}, {"groq", srv->url()}}};
  ASSERT_TRUE(Probe("anthropic", "ak", opts));
  ASSERT_TRUE(Probe("google", "gk", opts));
  ASSERT_TRUE(Probe("groq", "qk", opts));
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "ak");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  // An absent header reads as "", so this shows the anthropic key travels in x-api-key and not as
  // a bearer token as well.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[1].path, "/v1beta/models");
  EXPECT_EQ(reqs[1].Header("x-goog-api-key"), "gk");
  EXPECT_EQ(reqs[2].path, "/openai/v1/models");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer qk");
}

TEST(ProbeTest, AcceptedOrRefusedWithoutARequest) {
  // Base URLs that nothing listens on: any request would fail.
  const ProbeOptions opts{.base_urls = {{"openai", "http://127.0.0.1:1"}, {"github-copilot", "http://127.0.0.1:1"}}};
  auto empty = Probe("openai", "", opts);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty key");
  EXPECT_FALSE(Probe("github-copilot", "", opts)) << "an empty key is refused whatever the provider";
  // Accepted although its base URL is dead, which proves that no request was made for this
  // provider.
  EXPECT_TRUE(Probe("github-copilot", "anything", opts));
  EXPECT_TRUE(Probe("amazon-bedrock", "anything", opts));
  auto unknown = Probe("my-llm", "k", opts);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(unknown provider "my-llm")");
  // An id registered here is accepted without a request. The call replaces the former list, so
  // passing an empty one below makes "my-llm" unknown again and leaves nothing behind for other
  // tests.
  SetExtraAPIKeyProviders({"my-llm"});
  EXPECT_TRUE(Probe("my-llm", "k", opts));
  SetExtraAPIKeyProviders({});
  EXPECT_FALSE(Probe("my-llm", "k", opts));
}

TEST(ProbeTest, RedirectsStayOnTheEndpointsOrigin) {
  auto srv = FakeHttpServer::Start();
  auto other = FakeHttpServer::Start();
  // A relative Location stays on the same origin, so the probe follows it and sends the key again.
  Reply moved = Reply::Json(302, "");
  moved.headers = {{"Location", "/v2/models"}};
  srv->On("GET", "/v1/models", {moved});
  srv->On("GET", "/v2/models", {Reply::Json(401, "")});
  auto r = Probe("openai", "sk-1", {.base_urls = {{"openai", srv->url()}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "openai rejected the key (http 401)") << "the final answer counts";
  ASSERT_EQ(srv->RequestCount("/v2/models"), 1u);
  EXPECT_EQ(srv->Requests().back().Header("Authorization"), "Bearer sk-1");

  Reply away = Reply::Json(307, "");
  away.headers = {{"Location", other->url() + "/v1/models"}};
  srv->On("GET", "/v1/models", {away});
  // The other server would accept the key, so a probe that followed the redirect would succeed and
  // fail the assertion below.
  other->On("GET", "/v1/models", {Reply::Json(200, "{}")});
  auto cross = Probe("openai", "sk-1", {.base_urls = {{"openai", srv->url()}}});
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().Text(), "probe openai: redirect to another host refused (http 307)");
  EXPECT_EQ(other->RequestCount(), 0u) << "the key never reaches another host";
}

TEST(ProbeTest, UnansweredProbeTimesOut) {
  auto srv = FakeHttpServer::Start();
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  srv->On("GET", "/v1/models", {never});
  auto r = Probe("openai", "k", {.base_urls = {{"openai", srv->url()}}, .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("probe openai: ")) << r.error().Text();
  // The deadline kind must survive the "probe openai: " prefix, so that callers can test the kind
  // instead of the text.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kDeadline)) << r.error().Text();
}

}  // namespace
}  // namespace pellix::provider::auth
