/*
 * Tests the two loopback HTTP servers that take part in a login, by sending them requests on the
 * port they report and comparing the page with the result handed to the program. Server takes a
 * pasted API key or an OAuth callback, passes a key to an injected probe and queues outcomes on a
 * channel; CallbackServer waits for one OAuth redirect and hands on its first result. Key posts
 * need the form token, so tests first fetch the form and read the token out of it. The form
 * decoding and escaping helpers that the pages rest on are checked directly.
 */
#include "pellix/provider/auth/callback_server.h"
#include "pellix/provider/auth/login_server.h"
#include "pellix/provider/auth/pages.h"
#include "pellix/provider/auth/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "login_http_client.h"

namespace pellix::provider::auth {
namespace {

using testing::Get;
using testing::HiddenField;
using testing::PostForm;
using testing::RawReply;
using testing::Request;

// Compared verbatim with the refusal message, so order, spelling and the ", " separators all
// count. Ids added through SetExtraAPIKeyProviders do not belong here.
const std::string kAllIds =
    "anthropic, openai, kimi, deepseek, google, moonshotai, moonshotai-cn, groq, cerebras, xai, together, "
    "huggingface, openrouter, mistral, zai, xiaomi, xiaomi-token-plan-ams, xiaomi-token-plan-cn, "
    "xiaomi-token-plan-sgp, minimax, minimax-cn, fireworks, vercel-ai-gateway, opencode, opencode-go, "
    "amazon-bedrock, google-vertex, azure-openai-responses, github-copilot, cloudflare-workers-ai, "
    "cloudflare-ai-gateway";

// The login web server with a probe that accepts "good-key" and records every call.
class LoginServerTest : public ::testing::Test {
 protected:
  LoginServerTest() {
    // The probe may run while the test thread is reading probes_, so both sides take mu_. The key
    // is recorded before it is judged, which makes refused keys count in Probes() too.
    auto s = Server::NewServer([this](const base::Context&, std::string_view provider, std::string_view key) -> base::Result<void> {
      std::lock_guard lk(mu_);
      probes_.emplace_back(provider, key);
      if (key == "good-key") return {};
      return base::Fail(std::string(provider) + " rejected the key (http 401)");
    });
    // A constructor cannot use ASSERT_TRUE, because the fatal macros return from the function they
    // stand in.
    EXPECT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    port_ = server_->Port();
  }
  // The extra ids are set through a free function and are not part of server_, so an id set by one
  // test would otherwise still be accepted in the next.
  ~LoginServerTest() override { SetExtraAPIKeyProviders({}); }

  // Reads the token from the hidden field of a freshly served form. One token serves several
  // posts: the tests below fetch it once and reuse it.
  std::string Token() { return HiddenField(Get(port_, "/apikey?provider=groq").body, "form_token"); }
  size_t Probes() {
    std::lock_guard lk(mu_);
    return probes_.size();
  }
  // Does not wait: an empty optional means nothing is queued. Tests call it right after a reply
  // arrives, so they rely on the server queueing the result before it answers.
  std::optional<LoginResult> TakeResult() { return server_->Result()->TryReceive(); }

  // Declared before server_ on purpose. Members are destroyed in reverse order, so the server goes
  // first, while the mutex and vector its probe writes to still exist.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> probes_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(LoginServerTest, Routes) {
  SetExtraAPIKeyProviders({"my-llm"});
  EXPECT_EQ(server_->URL(), "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(server_->BuildRedirectURI(), server_->URL() + "/callback");
  EXPECT_EQ(apiKeyProviderMessage(), "provider must be one of: " + kAllIds);

  struct Case {
    std::string method, target;
    int status;
    std::string body_has;
  } cases[] = {
      {"GET", "/", 200, "/apikey?provider=google"},
      {"GET", "/nope", 404, "404 page not found"},
      {"GET", "/apikey/", 404, "404 page not found"},
      {"PUT", "/apikey", 405, "method not allowed"},
      {"GET", "/apikey", 400, "provider must be one of: " + kAllIds + "\n"},
      {"GET", "/apikey?provider=openai-codex", 400, "provider must be one of: " + kAllIds + "\n"},
      {"GET", "/apikey?provider=Groq", 400, "provider must be one of: "},
      {"GET", "/apikey?provider=groq", 200, "name=\"api_key\""},
      {"GET", "/apikey?provider=my-llm", 200, "value=\"my-llm\""},
      {"GET", "/success?provider=%3Cb%3E&method=api+key", 200, "logged in to &lt;b&gt;"},
      {"GET", "/error?message=a%22b", 400, "a&quot;b"},
  };
  // Bodies are matched by substring. The rows also fix that ids are case-sensitive (Groq is
  // refused), that a trailing slash is a different path, and that query text is escaped on output:
  // %3Cb%3E decodes to <b> and must come back as &lt;b&gt;.
  for (const Case& c : cases) {
    RawReply r = Request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.target << ": " << r.body;
  }
  // The extra id is accepted but never named in the refusal.
  EXPECT_EQ(Get(port_, "/apikey?provider=nope").body.find("my-llm"), std::string::npos);

  RawReply page = Get(port_, "/apikey?provider=groq");
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "a page loads nothing from elsewhere";
  // The wrong-token case further down uses 64 characters as well, so that it fails on content and
  // not on length.
  EXPECT_EQ(HiddenField(page.body, "form_token").size(), 64u);

  RawReply logo = Get(port_, "/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.headers["content-type"], "image/png");
  EXPECT_EQ(logo.headers["cache-control"], "public, max-age=86400");
  EXPECT_TRUE(logo.body.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(logo.body, std::string(LogoPNG()));
}

TEST_F(LoginServerTest, AKeyPostFromTheServersOwnPageIsProbedAndQueued) {
  const std::string token = Token();
  // Decodes to " groq " and " good-key" plus a newline. The probe compares the key exactly, so
  // success proves that both fields were trimmed before it ran.
  RawReply ok = PostForm(port_, "/apikey", "provider=+groq+&api_key=%20good-key%0A&form_token=" + token);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("logged in to groq"), std::string::npos);
  EXPECT_NE(ok.body.find("method: api key"), std::string::npos);
  auto r = TakeResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Provider, "groq");
  // The result carries the identifier "apikey", while the page shows the readable "api key".
  EXPECT_EQ(r->Method, "apikey");
  EXPECT_EQ(r->APIKey, "good-key");
  EXPECT_FALSE(r->Err);

  RawReply bad = PostForm(port_, "/apikey", "provider=groq&api_key=bad&form_token=" + token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("groq rejected the key (http 401)"), std::string::npos);
  // A rejected key is queued as well, so whoever waits on the channel learns of the failure. The
  // result holds the error and leaves APIKey empty.
  r = TakeResult();
  ASSERT_TRUE(r && r->Err);
  EXPECT_EQ(r->Err->Text(), "groq rejected the key (http 401)");
  EXPECT_EQ(r->APIKey, "");

  // Blank fields: refused before the probe, nothing queued. A localhost page may post too.
  for (std::string body : {"provider=groq&api_key=+++", "api_key=good-key"}) {
    // The key "+++" decodes to three spaces and is empty once trimmed, so it counts as missing
    // just like the absent provider in the second body.
    RawReply blank = PostForm(port_, "/apikey", body + "&form_token=" + token,
                              "http://localhost:" + std::to_string(port_));
    EXPECT_EQ(blank.status, 400) << body;
    EXPECT_NE(blank.body.find("missing provider or api key"), std::string::npos);
  }
  // A body that is no form is answered with the decoder's text.
  RawReply garbled = PostForm(port_, "/apikey", "provider=groq&api_key=%zz&form_token=" + token);
  EXPECT_EQ(garbled.status, 400);
  EXPECT_EQ(garbled.body, "invalid URL escape \"%zz\"\n");
  // The two probes are the good and the bad key above; neither the blank posts nor the garbled one
  // got that far.
  EXPECT_EQ(Probes(), 2u);
  EXPECT_FALSE(TakeResult());
}

// Shutdown waits for a running request until its own deadline, then cancels the context given to
// the probe. This probe returns on nothing but that cancellation, so without it browser.join()
// would hang.
TEST(LoginServer, ShutdownStopsAProbeThatOutlastsTheGrace) {
  base::Channel<int> entered(1);
  auto s = Server::NewServer([&](const base::Context& ctx, std::string_view, std::string_view) -> base::Result<void> {
    entered.Send(1);
    ctx.Wait();
    return base::Fail(*ctx.Err());
  });
  ASSERT_TRUE(s);
  const int port = (*s)->Port();
  const std::string token = HiddenField(Get(port, "/apikey?provider=groq").body, "form_token");
  RawReply reply;
  std::thread browser([&] { reply = PostForm(port, "/apikey", "provider=groq&api_key=k&form_token=" + token); });
  // Waits until the probe is running, so that Shutdown is certain to meet a request in flight and
  // not an idle server.
  ASSERT_TRUE(entered.Receive());
  auto r = (*s)->Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50)));
  // Joined before reply is read, since the browser thread writes it, and before the next ASSERT,
  // whose early return would destroy a thread that is still joinable.
  browser.join();
  ASSERT_FALSE(r);
  // Shutdown reports the missed deadline although the request was wound up afterwards: the browser
  // still gets its 400 and the result queue is closed.
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE((*s)->Result()->Closed());
}

TEST_F(LoginServerTest, APostWithoutTheServersTokenOrFromAnotherSiteIsRefused) {
  const std::string token = Token();
  const std::string port = std::to_string(port_);
  // The origin "default" is a marker that the loop replaces with the server's own address. "null"
  // is sent literally, as browsers do for an opaque origin.
  struct Case {
    std::string name, body, origin, host;
    int status;
  } cases[] = {
      {"no token", "provider=groq&api_key=good-key", "default", "", 403},
      {"wrong token", "provider=groq&api_key=good-key&form_token=" + std::string(64, 'a'), "default", "", 403},
      {"token of the query", "provider=groq&api_key=good-key", "default", "", 403},
      {"another site", "provider=groq&api_key=good-key&form_token=" + token, "https://evil.example", "", 403},
      {"opaque origin", "provider=groq&api_key=good-key&form_token=" + token, "null", "", 403},
      {"rebound name", "provider=groq&api_key=good-key&form_token=" + token, "http://evil.example:" + port,
       "evil.example:" + port, 403},
  };
  for (const Case& c : cases) {
    // This case sends the correct token, but in the query string. It must be refused, because the
    // token counts in the body alone.
    std::string target = c.name == "token of the query" ? "/apikey?form_token=" + token : "/apikey";
    std::string headers = "Content-Type: application/x-www-form-urlencoded\r\n";
    std::string origin = c.origin == "default" ? "http://127.0.0.1:" + port : c.origin;
    headers += "Origin: " + origin + "\r\n";
    // In the rebound case Origin and Host agree with each other, so comparing the two would let it
    // through. The refusal has to come from the host name not being one of the server's own.
    RawReply r = Request(port_, "POST", target, headers, c.body, c.host);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_FALSE(TakeResult()) << c.name;
  }
  // Zero probes shows that the checks run before the probe, so a refused post cannot cause a key
  // to be tried.
  EXPECT_EQ(Probes(), 0u);
  EXPECT_FALSE(TakeResult());

  // A page under a rebound name cannot read the form (and its token) either.
  EXPECT_EQ(Request(port_, "GET", "/apikey?provider=groq", "", "", "evil.example:" + port).status, 403);
  // The right address without the port is refused too: the Host header has to carry both.
  EXPECT_EQ(Request(port_, "GET", "/", "", "", "127.0.0.1").status, 403);

  // Without Origin (not a browser) the token alone is enough.
  RawReply plain = PostForm(port_, "/apikey", "provider=groq&api_key=good-key&form_token=" + token, "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(Probes(), 1u);
}

TEST_F(LoginServerTest, CallbackRouteQueuesOAuthResults) {
  struct Case {
    std::string query;
    int status;
    std::string provider, code, state, err;
  } cases[] = {
      {"?provider=x&error=access_denied&error_description=no+way", 400, "x", "", "", "access_denied: no way"},
      {"?state=anthropic:abc&code=C1", 200, "anthropic", "C1", "anthropic:abc", ""},
      {"?state=:abc&code=C2", 200, "", "C2", ":abc", ""},
      {"?provider=openai", 400, "openai", "", "", "missing code"},
  };
  // Without a provider parameter the provider is the part of state before the colon:
  // "anthropic:abc" gives "anthropic", and ":abc" gives an empty one that is still accepted. State
  // itself is handed on whole. Failures are queued like successes, with the message in Err.
  for (const Case& c : cases) {
    RawReply r = Get(port_, "/callback" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    auto res = TakeResult();
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->Method, "oauth");
    EXPECT_EQ(res->Provider, c.provider);
    EXPECT_EQ(res->Code, c.code);
    EXPECT_EQ(res->State, c.state);
    EXPECT_EQ(res->APIKey, "");
    EXPECT_EQ(res->Err ? res->Err->Text() : "", c.err);
  }
  EXPECT_NE(Get(port_, "/callback?error=e&error_description=d").body.find("e: d"), std::string::npos);
  // The page words the method as "subscription", whereas the queued result says "oauth".
  EXPECT_NE(Get(port_, "/callback?code=c&provider=p").body.find("method: subscription"), std::string::npos);
}

TEST_F(LoginServerTest, ShutdownOnceThenTheQueueIsClosed) {
  ASSERT_TRUE(server_->Shutdown(base::Context::Background()));
  EXPECT_TRUE(server_->Result()->Closed());
  // A second Shutdown succeeds and does nothing harmful, so callers need not track whether one has
  // already happened.
  EXPECT_TRUE(server_->Shutdown(base::Context::Background()));
  EXPECT_EQ(Get(port_, "/").status, 0);
}

TEST(FormDecoding, GoForms) {
  auto f = ParseForm("a=1&b=x+y%21&a=2&&c&d=");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Get("a"), "1");
  EXPECT_EQ(f->Get("b"), "x y!");
  EXPECT_EQ(f->Get("c"), "");
  // The five items are a, b, a, c and d: the empty piece between the two ampersands is skipped, a
  // repeated name is kept twice, and Get("a") returns the first value.
  EXPECT_EQ(f->items.size(), 5u);
  auto bad = ParseForm("a=%zz&b=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseForm("a=%4").error().Text(), "invalid URL escape \"%4\"");
  EXPECT_EQ(ParseForm("a=1;b=2").error().Text(), "invalid semicolon separator in query");
  // ParseQuery is lenient where ParseForm is strict: it passes over the pair it cannot decode and
  // keeps the rest, so b is still found.
  EXPECT_EQ(ParseQuery("a=%zz&b=1").Get("b"), "1");
  EXPECT_EQ(decodeStateProvider("anthropic:xyz"), "anthropic");
  EXPECT_EQ(decodeStateProvider(":xyz"), "");
  // Without a colon there is no provider part, so the result is empty and not the whole string.
  EXPECT_EQ(decodeStateProvider("xyz"), "");
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
}

// Port 0 lets the system choose a free port, so the tests do not depend on the record's fixed one;
// Port() tells which it became. The name is given in mixed case, while the page tests expect
// "openai".
OAuthProvider LoopbackRecord() {
  OAuthProvider p = OpenAIOAuthProvider();
  p.Name = "OpenAI";
  p.RedirectHost = "127.0.0.1";
  p.RedirectPort = 0;
  return p;
}

TEST(CallbackServer, ASuccessfulRedirectIsHandedOn) {
  auto s = CallbackServer::NewCallbackServer("st4te", LoopbackRecord());
  ASSERT_TRUE(s) << s.error().Text();
  auto& l = **s;
  EXPECT_EQ(l.URL(), "http://127.0.0.1:" + std::to_string(l.Port()) + "/auth/callback");
  // The escaped slash tells the two fields apart: Code holds the decoded "c/1", while RawPath
  // keeps the request target exactly as sent.
  RawReply r = Get(l.Port(), "/auth/callback?code=c%2F1&state=st4te");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("logged in to openai"), std::string::npos);
  // Only the first result counts; the second redirect still gets its page.
  EXPECT_EQ(Get(l.Port(), "/auth/callback?code=other&state=st4te").status, 200);
  auto res = l.Result(base::Context::Background());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Code, "c/1");
  EXPECT_EQ(res->State, "st4te");
  EXPECT_EQ(res->RawPath, "/auth/callback?code=c%2F1&state=st4te");
  EXPECT_FALSE(res->Err);
  // The first result has been taken, so another call would have to wait. With a context that is
  // already cancelled it fails at once, which also shows that the second redirect left nothing
  // behind.
  const base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  EXPECT_FALSE(l.Result(done));

  EXPECT_EQ(Get(l.Port(), "/other").status, 404);
  RawReply logo = Get(l.Port(), "/logo.png");
  EXPECT_EQ(logo.headers["cache-control"], "public, max-age=86400");
  EXPECT_EQ(logo.body, std::string(LogoPNG()));
  l.Shutdown();
  l.Shutdown();
  EXPECT_EQ(Get(l.Port(), "/auth/callback?code=c").status, 0);
}

TEST(CallbackServer, RefusedRedirects) {
  struct Case {
    std::string expected, query;
    int status;
    std::string err, page_has;
  } cases[] = {
      {"good", "code=c&state=bad", 400, "state mismatch", "state mismatch"},
      {"good", "code=c", 400, "state mismatch", "state mismatch"},
      {"good", "state=good", 400, "missing code", "missing authorization code"},
      {"good", "error=<x>&error_description=y&code=c", 400, "<x>: y", "&lt;x&gt;: y"},
      {"", "code=c&state=anything", 200, "", "logged in to openai"},
  };
  // The error row carries no state and yet reports "<x>: y", so a provider's error is looked at
  // before the state check, and its code is dropped. An empty expected state switches the check
  // off, as the last row shows. Page and result may word a failure differently, as for the missing
  // code.
  for (const Case& c : cases) {
    auto s = CallbackServer::NewCallbackServer(c.expected, LoopbackRecord());
    ASSERT_TRUE(s) << s.error().Text();
    RawReply r = Get((*s)->Port(), "/auth/callback?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_NE(r.body.find(c.page_has), std::string::npos) << c.query << ": " << r.body;
    // The background context has no deadline, so this returns just because refused redirects
    // deliver a result too; otherwise the test would hang.
    auto res = (*s)->Result(base::Context::Background());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Err ? res->Err->Text() : "", c.err) << c.query;
    if (res->Err) {
      EXPECT_EQ(res->Code, "");
    }
  }
}

TEST(CallbackServer, LocalhostIsServedOnItsIPv4Address) {
  OAuthProvider rec = LoopbackRecord();
  rec.RedirectHost = "localhost";
  auto s = CallbackServer::NewCallbackServer("s", rec);
  ASSERT_TRUE(s) << s.error().Text();
  // The URL keeps the configured name localhost and does not swap in the address, with the port
  // chosen by the system filled in.
  EXPECT_EQ((*s)->URL(), "http://localhost:" + std::to_string((*s)->Port()) + "/auth/callback");
  EXPECT_EQ(Get((*s)->Port(), "/auth/callback?code=c&state=s").status, 200);
}

TEST(CallbackServer, ABusyPortNamesAnotherLogin) {
  auto first = CallbackServer::NewCallbackServer("s", LoopbackRecord());
  ASSERT_TRUE(first);
  OAuthProvider rec = LoopbackRecord();
  // Takes the port that first is holding. first has to stay alive until the second attempt, or the
  // port would be free again.
  rec.RedirectPort = (*first)->Port();
  auto second = CallbackServer::NewCallbackServer("s", rec);
  ASSERT_FALSE(second);
  const std::string want = "bind 127.0.0.1:" + std::to_string(rec.RedirectPort) + ": ";
  // Only the start and the end of the message are compared, because the system's own error text
  // stands between them and differs by platform.
  EXPECT_TRUE(second.error().Text().starts_with(want)) << second.error().Text();
  EXPECT_TRUE(second.error().Text().ends_with("(is another pellix/claude-code/codex login already running?)"));
}

}  // namespace
}  // namespace pellix::provider::auth
