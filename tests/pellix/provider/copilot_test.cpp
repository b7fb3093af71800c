/*
 * Follows a GitHub token through its exchange for a short-lived Copilot token, the caching of that
 * token and its use on chat requests. A fake server plays the exchange endpoint and a fake clock
 * drives expiry, so counting exchanges shows whether the cache answered by itself. Later tests put
 * the refreshing transport over a recorder to see the rewritten request, then run a whole chat
 * stream through a client. Queued replies are served in order and the last one repeats, so the
 * order of calls decides which token each caller gets.
 */
#include "pellix/provider/copilot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pellix/provider/openai.h"
#include "stream_events_show.h"
#include "support/fake_http_server.h"

namespace pellix::provider {
namespace {

using namespace testing_show;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kStart = 1'800'000'000;  // Unix seconds

// Member order matters: initializers run from top to bottom, and the cache needs the server's
// address and the clock. The cache reads this same clock, so advancing it ages the stored tokens.
struct CacheFixture {
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  talmo::base::FakeClock clock{talmo::base::SysTime{} + seconds(kStart)};
  CopilotTokenCache cache{http::NewCurlTransport(),
                          CopilotEndpoints{.github_api = srv->url(),
                                           .copilot_api = "https://api.default.example.test",
                                           .copilot_domain = "example.test"},
                          clock};
  talmo::base::Context ctx = talmo::base::Context::Background();

  // The token is pasted into the JSON unescaped, so it must hold no quotes or backslashes. Passing
  // nullopt omits expires_at altogether, which differs from sending zero.
  static Reply Token(std::string token, std::optional<int64_t> expires_at) {
    std::string body = R"({"token":")" + token + "\"";
    if (expires_at) body += ",\"expires_at\":" + std::to_string(*expires_at);
    return Reply::Json(200, body + ",\"refresh_in\":1500}");
  }
  size_t Exchanges() const { return srv->RequestCount("/copilot_internal/v2/token"); }
};

TEST(CopilotTokenCache, ExpiryMovedEarly) {
  // A usable expires_at is moved five minutes earlier: 600 seconds ahead gives 600 - 300 = 300
  // seconds of use, even though the reply also says refresh_in 1500. A missing, zero or past value
  // gives 25 minutes from now.
  struct Case {
    std::optional<int64_t> expires_at;  // relative to the start
    minutes used_for;                   // how long the cache keeps the token
  };
  const std::vector<Case> cases = {
      {600, minutes(5)},         // ten minutes ahead: used for five
      {std::nullopt, minutes(25)},
      {0 - kStart, minutes(25)},  // zero
      {-60, minutes(25)},         // already past
  };
  for (const Case& c : cases) {
    CacheFixture f;
    std::optional<int64_t> at;
    // The zero case works out as kStart + (0 - kStart) = 0 on the wire.
    if (c.expires_at) at = kStart + *c.expires_at;
    f.srv->On("GET", "/copilot_internal/v2/token", {CacheFixture::Token("t1", at)});
    auto first = f.cache.Get(f.ctx, "gh-1");
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(first->value, "t1");
    EXPECT_EQ(first->base_url, "https://api.default.example.test");
    EXPECT_EQ(first->expires_at, f.clock.Now() + c.used_for);
    // Checks both sides of the limit: one second before it the stored token is still served, and
    // at the exact moment of expiry a new exchange is made.
    f.clock.Advance(c.used_for - seconds(1));
    ASSERT_TRUE(f.cache.Get(f.ctx, "gh-1").has_value());
    EXPECT_EQ(f.Exchanges(), 1u);
    f.clock.Advance(seconds(1));
    ASSERT_TRUE(f.cache.Get(f.ctx, "gh-1").has_value());
    EXPECT_EQ(f.Exchanges(), 2u);
  }
}

TEST(CopilotTokenCache, ShortLivedTokenIsExchangedEveryTime) {
  CacheFixture f;
  // 180 - 300 puts the stored expiry 120 seconds in the past, so no entry is ever fresh, yet each
  // call still returns the token it just got. The 25 minute fallback does not apply, because
  // expires_at itself is still ahead.
  f.srv->On("GET", "/copilot_internal/v2/token", {CacheFixture::Token("t", kStart + 180)});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.cache.Get(f.ctx, "gh").has_value());
  EXPECT_EQ(f.Exchanges(), 3u);
}

TEST(CopilotTokenCache, SeparateEntriesAndExchangeRequest) {
  CacheFixture f;
  f.srv->On("GET", "/copilot_internal/v2/token", [](const talmo::testsupport::RecordedRequest& r) {
    // Skips the seven characters of "Bearer ", so each reply names the GitHub token that asked for
    // it.
    return CacheFixture::Token("for-" + r.Header("authorization").substr(7), kStart + 3600);
  });
  EXPECT_EQ(f.cache.Get(f.ctx, "gh-a")->value, "for-gh-a");
  EXPECT_EQ(f.cache.Get(f.ctx, "gh-b")->value, "for-gh-b");
  // Answered from the entry for gh-a, which the exchange for gh-b did not displace; hence two
  // requests for three calls.
  EXPECT_EQ(f.cache.Get(f.ctx, "gh-a")->value, "for-gh-a");
  auto reqs = f.srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "GitHubCopilotChat/0.35.0");
  EXPECT_EQ(reqs[0].Header("editor-version"), "vscode/1.107.0");
  EXPECT_EQ(reqs[0].Header("editor-plugin-version"), "copilot-chat/0.35.0");
  EXPECT_EQ(reqs[0].Header("copilot-integration-id"), "vscode-chat");
}

TEST(CopilotTokenCache, ExchangeFailures) {
  struct Case {
    Reply reply;
    std::string want;  // the error's beginning
  };
  const std::vector<Case> cases = {
      {Reply::Json(401, " {\"message\":\"Bad credentials\"}\n"),
       R"(copilot token exchange: http 401: {"message":"Bad credentials"})"},
      {Reply::Json(200, R"({"token":"","expires_at":1})"), "copilot token: empty"},
      {Reply::Json(200, "not json"), "copilot token: parse: "},
  };
  for (const Case& c : cases) {
    CacheFixture f;
    // The failing reply comes first and a good one second, so the repeat call can succeed only by
    // asking the server again.
    f.srv->On("GET", "/copilot_internal/v2/token", {c.reply, CacheFixture::Token("ok", 0)});
    auto got = f.cache.Get(f.ctx, "gh");
    ASSERT_FALSE(got.has_value());
    // Only the beginning is compared, because the parse case goes on with the parser's own
    // message. The 401 case also shows that the space before the body is trimmed.
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    // Nothing was stored: the next call asks again.
    EXPECT_EQ(f.cache.Get(f.ctx, "gh")->value, "ok");
  }
}

TEST(CopilotProxyEndpoint, OnlyHostsUnderTheDomain) {
  // The host must end in a dot plus the domain, so "evilgithubcopilot.com" does not count. The
  // ending alone is not enough: "evil.example/x.githubcopilot.com" has it, but in a URL the host
  // stops at the slash. Hosts containing "/", "#", "@" or a port therefore give an empty result,
  // as does a token without proxy-ep.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tid=1;proxy-ep=proxy.individual.githubcopilot.com;exp=2",
       "https://api.individual.githubcopilot.com"},
      {"proxy-ep=enterprise.githubcopilot.com", "https://api.enterprise.githubcopilot.com"},
      {"tid=1;exp=2", ""},
      // Host names compare without case; only the exact "proxy." is dropped.
      {"proxy-ep=Proxy.corp.GithubCopilot.COM", "https://api.Proxy.corp.GithubCopilot.COM"},
      // A token naming another host keeps requests on the default endpoint.
      {"proxy-ep=proxy.evil.example", ""},
      {"proxy-ep=proxy.evilgithubcopilot.com", ""},
      {"proxy-ep=proxy.githubcopilot.com.evil.example", ""},
      {"proxy-ep=proxy.x.githubcopilot.com@evil.example", ""},
      {"proxy-ep=evil.example/x.githubcopilot.com", ""},
      {"proxy-ep=proxy.x.githubcopilot.com:8443", ""},
      {"proxy-ep=evil.example#.githubcopilot.com", ""},
  };
  for (const auto& [token, want] : cases) {
    EXPECT_EQ(ParseCopilotProxyEndpoint(token, "githubcopilot.com"), want) << token;
  }
}

// The transport below the decoration: records what reached it.
struct Recorder : http::Transport {
  // Holds copies, so the checks see each request as it was when it arrived.
  std::vector<http::Request> seen;
  base::Result<http::Response> RoundTrip(const base::Context&, const http::Request& r) override {
    seen.push_back(r);
    return http::Response{.status = 200};
  }
};

TEST(CopilotRefreshTransport, TokenHeadersAndHost) {
  CacheFixture f;
  // Served in this order to gh-1, gh-2 and gh-3, which each need their own exchange because the
  // cache keeps entries per GitHub token.
  f.srv->On("GET", "/copilot_internal/v2/token",
            {CacheFixture::Token("tid=1;proxy-ep=proxy.corp.example.test", kStart + 3600),
             CacheFixture::Token("tid=2;proxy-ep=proxy.elsewhere.invalid", kStart + 3600),
             Reply::Json(500, "down")});
  auto rec = std::make_shared<Recorder>();
  http::Request req;
  req.method = "POST";
  req.url = "https://api.default.example.test/chat/completions?x=1";
  // Both headers are set beforehand to show that the decoration replaces them; the checks with
  // Values would reveal a second value added beside the first.
  req.headers.Set("Authorization", "Bearer gh-1");
  req.headers.Set("User-Agent", "mine");

  auto moved = http::Decorate(rec, CopilotRefreshTransport("gh-1", f.cache));
  ASSERT_TRUE(moved->RoundTrip(f.ctx, req).has_value());
  auto kept = http::Decorate(rec, CopilotRefreshTransport("gh-2", f.cache));
  ASSERT_TRUE(kept->RoundTrip(f.ctx, req).has_value());
  auto failing = http::Decorate(rec, CopilotRefreshTransport("gh-3", f.cache));
  auto failed = failing->RoundTrip(f.ctx, req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "copilot token exchange: http 500: down");

  ASSERT_EQ(rec->seen.size(), 2u);  // the failed exchange sent nothing
  // Refers into the vector, so no further round trip may be recorded while it is in use.
  const http::Request& a = rec->seen[0];
  // Only the host changes: "proxy." gives way to "api.", while path and query stay as the caller
  // wrote them.
  EXPECT_EQ(a.url, "https://api.corp.example.test/chat/completions?x=1");
  EXPECT_EQ(a.headers.Values("authorization"),
            std::vector<std::string>{"Bearer tid=1;proxy-ep=proxy.corp.example.test"});
  EXPECT_EQ(a.headers.Values("user-agent"), std::vector<std::string>{"GitHubCopilotChat/0.35.0"});
  EXPECT_EQ(a.headers.Get("editor-version"), "vscode/1.107.0");
  EXPECT_EQ(a.headers.Get("x-initiator"), "agent");
  EXPECT_EQ(a.headers.Get("openai-intent"), "conversation-edits");
  EXPECT_EQ(rec->seen[1].url, req.url);  // a host outside the domain is not followed
  EXPECT_EQ(req.headers.Get("authorization"), "Bearer gh-1");  // the caller's request is unchanged
}

TEST(CopilotChat, ThroughTheFakeEndpoints) {
  CacheFixture f;
  f.srv->On("GET", "/copilot_internal/v2/token", {CacheFixture::Token("cop-tok", kStart + 3600)});
  auto chat = FakeHttpServer::Start();
  chat->On("POST", "/chat/completions",
           {SSE({Data(R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})"),
                 Data("[DONE]")})});
  OpenAIEndpoints ep;
  // The trailing slash must not double up, since the fake answers at exactly /chat/completions.
  ep.copilot = chat->url() + "/";
  // A token naming no host keeps requests on the default endpoint: here the fake one.
  CopilotTokenCache cache(http::NewCurlTransport(),
                          CopilotEndpoints{.github_api = f.srv->url(), .copilot_api = chat->url()},
                          f.clock);
  auto client = NewGithubCopilotClient("gh-secret", ep, &cache);
  client->SetHTTPClient(http::NewCurlTransport());  // the decoration stays over a new base
  Request req;
  req.model = "some-model";
  req.messages = {Msg(kRoleUser, {TextBlock{"q"}})};
  auto q = client->Stream(f.ctx, req);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(Drain(*q).back(), "done end err=none [(text hi)] assistant");
  auto reqs = chat->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer cop-tok");
  EXPECT_EQ(reqs[0].Header("copilot-integration-id"), "vscode-chat");
  // The client's own Accept header passes through the decoration, unlike authorization, which is
  // replaced.
  EXPECT_EQ(reqs[0].Header("accept"), "text/event-stream");
  // The GitHub token goes to the exchange, while the chat endpoint sees the exchanged one.
  EXPECT_EQ(f.srv->Requests()[0].Header("authorization"), "Bearer gh-secret");
}

}  // namespace
}  // namespace pellix::provider
