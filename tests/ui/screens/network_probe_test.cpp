// The health probe of a network endpoint against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_http_server.h"
#include "ui/screens/network_select.h"

namespace talmo::screens {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Gives the requests as "METHOD path" in the order the server recorded them, so a test can check
// both which paths were asked and when the probe stopped.
std::vector<std::string> Paths(const FakeHttpServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Requests()) out.push_back(r.method + " " + r.path);
  return out;
}

TEST(CheckNetworkHealthTest, AFailingPathIsPassedForTheNextThatAnswers) {
  auto s = FakeHttpServer::Start();
  s->On("GET", "/health", {Reply::Json(404, "{}")});
  s->On("GET", "/api/health", {Reply::Json(200, R"({"status":"ok"})")});
  // Trailing "/" and surrounding blanks do not make a "//" path.
  auto r = CheckNetworkHealth(base::Context::Background(), " " + s->url() + "/ ");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The probe stops at the first healthy answer: the two later paths are not asked.
  EXPECT_EQ(Paths(*s), (std::vector<std::string>{"GET /health", "GET /api/health"}));
  EXPECT_EQ(s->Requests()[0].Header("Accept"), "application/json");
}

TEST(CheckNetworkHealthTest, RedirectStatusesCountAsHealthy) {
  auto s = FakeHttpServer::Start();
  // The reply is scripted without a Location, so the 304 status itself is what gets judged.
  Reply moved = Reply::Json(304, "");
  s->On("GET", "/health", {moved});
  EXPECT_TRUE(CheckNetworkHealth(base::Context::Background(), s->url()).has_value());
}

TEST(CheckNetworkHealthTest, EveryPathFailingNamesEachInOrder) {
  auto s = FakeHttpServer::Start();
  // Only two of the four paths are scripted. The server answers the others with 404, which is why
  // the expected text shows that status for them.
  s->On("GET", "/api/health", {Reply::Json(500, "boom")});
  s->On("GET", "/gateway/health", {Reply::Json(403, "")});
  auto r = CheckNetworkHealth(base::Context::Background(), s->url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "network " + s->url() +
                                  " is not healthy (/health: status 404; /api/health: status 500; "
                                  "/oracle/v3/health: status 404; /gateway/health: status 403)");

  // The screen shows the error and invites another choice.
  NetworkSelectModel m("dark", "", {}, {});
  m.probe = [](const base::Context& ctx, const std::string& e) { return CheckNetworkHealth(ctx, e); };
  m.choices[3].Endpoint = s->url();
  m.selected = 2;
  m.choices[2].Endpoint = s->url();
  tuiapp::Cmd c = m.Update(tuiapp::KeyMsg{pellix::tui::Key{.Kind = pellix::tui::KeyEnter}}).Cmd;
  ASSERT_TRUE(static_cast<bool>(c));
  // Runs the command by hand and feeds its message back, as the program loop would.
  m.Update(c(base::Context::Background()));
  EXPECT_EQ(m.errText, r.error().Text());
  EXPECT_EQ(m.status, "Network health check failed. Select another network or retry.");
  EXPECT_FALSE(m.checking);
}

TEST(CheckNetworkHealthTest, APathSlowerThanItsLimitFailsAndTheNextIsAsked) {
  auto s = FakeHttpServer::Start();
  Reply silent;
  silent.mode = Reply::Mode::kNeverAnswer;
  s->On("GET", "/health", {silent});
  s->On("GET", "/api/health", {Reply::Json(200, "{}")});
  // With 60 s overall, only the 200 ms limit can end the wait on /health, and ample time is left
  // for the next path.
  auto r = CheckNetworkHealth(base::Context::Background(), s->url(), {.perPath = 200ms, .overall = 60s});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Paths(*s), (std::vector<std::string>{"GET /health", "GET /api/health"}));

  // Past the overall limit every remaining path fails at once with the deadline.
  s->On("GET", "/api/health", {silent});
  // The limits are swapped: 60 s per path cannot run out first, so the 300 ms overall limit ends
  // the probe.
  auto all = CheckNetworkHealth(base::Context::Background(), s->url(), {.perPath = 60s, .overall = 300ms});
  ASSERT_FALSE(all.has_value());
  // The last path is still named in the error, although the time was used up before its turn.
  EXPECT_NE(all.error().Text().find("/gateway/health: "), std::string::npos) << all.error().Text();
}

TEST(CheckNetworkHealthTest, CancellingTheContextEndsTheProbe) {
  auto s = FakeHttpServer::Start();
  const auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelling inside the handler guarantees that the request has arrived and the probe is waiting
  // for its answer.
  s->On("GET", "/health", [ctx](const RecordedRequest&) {
    ctx.Cancel();
    Reply r;
    r.mode = Reply::Mode::kNeverAnswer;
    return r;
  });
  // Both limits are far off, so a quick end can only come from the cancel.
  auto r = CheckNetworkHealth(ctx, s->url(), {.perPath = 60s, .overall = 60s});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("/health: context canceled"), std::string::npos) << r.error().Text();
  EXPECT_EQ(s->Requests().size(), 1u) << "no path is asked after the cancel";
}

}  // namespace
}  // namespace talmo::screens
