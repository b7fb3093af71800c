// The HTTP side: routes, authentication, body limit, delivery of long answers, the request
// deadline, idle connections and the caps, start and stop, and recording into a real session
// workspace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "support/loopback_dial.h"
#include "support/scoped_env.h"
#include "base/fd.h"
#include "base/http_wire.h"
#include "fixture.h"
#include "vuz_core/recorders.h"
#include "vuz_core/event_log.h"
#include "vuz_core/workspace.h"

namespace talmo::supervisor::evidence_server::testing {
namespace {

namespace json = base::json;

// What the server sends until it closes the connection.
std::string ReadToClose(int fd) {
  std::string out;
  while (base::http_wire::RecvSome(fd, out)) {
  }
  return out;
}

// True once the server has closed `fd` (checked without waiting when `waitMs` is 0).
bool ClosedByServer(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

const std::string kAuthorization = std::string("Authorization: Bearer ") + kToken + "\r\n";

TEST_F(ServerTest, HealthNeedsNoTokenAndOtherPathsAre404) {
  StartServer();
  for (const char* method : {"GET", "POST"}) {
    Answer a = Send(method, "/health", "", "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(a.contentType, "application/json");
  }
  EXPECT_EQ(Send("GET", "/tools/", "").status, 404);
  EXPECT_EQ(Send("GET", "/", "").status, 404);
}

TEST_F(ServerTest, ToolsNeedTheExactBearerToken) {
  StartServer();
  const std::string good = std::string("Bearer ") + kToken;
  for (const std::string& auth : {std::string(""), std::string("bearer ") + kToken, std::string("Bearer  ") + kToken,
                                  std::string("Bearer ") + kToken + "0", std::string("Bearer ") + std::string(kToken).substr(1),
                                  std::string("Bearer "), std::string("Basic ") + kToken, std::string(kToken)}) {
    Answer a = Send("GET", "/tools", "", auth);
    EXPECT_EQ(a.status, 401) << auth;
    EXPECT_EQ(a.body, "unauthorized\n");
  }
  Answer a = Send("GET", "/tools", "", good);
  ASSERT_EQ(a.status, 200);
  auto v = json::Parse(a.body).value();
  std::vector<std::string> names;
  for (const auto& t : v.at("tools")) names.push_back(t.at("name").get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"submit_artifact", "submit_plan", "exec", "git_read", "bd_ready",
                                             "bd_show", "bd_create", "bd_claim", "bd_close"}));
  EXPECT_EQ(json::Marshal(v.at("tools")[0]),
            R"({"name":"submit_artifact","description":"Submit a content-addressed artifact reference to the )"
            R"(active session's evidence log","args":["name","class","hash","size"]})");
}

TEST_F(ServerTest, EmptyTokenAuthenticatesNobody) {
  StartServer({}, "");
  EXPECT_EQ(Send("GET", "/tools", "", "Bearer ").status, 401);
  EXPECT_EQ(Send("GET", "/tools", "", "Bearer  ").status, 401);
  EXPECT_FALSE(server_->authenticate("Bearer "));
}

TEST_F(ServerTest, EveryToolRefusesCallsWithoutTheTokenAndRecordsNothing) {
  StartServer();
  for (const char* tool : {"submit_artifact", "submit_plan", "exec", "git_read", "bd_ready", "bd_show", "bd_create",
                           "bd_claim", "bd_close"}) {
    for (const std::string& auth : {std::string(""), std::string("Bearer wrong")}) {
      Answer a = Send("POST", "/tools/call",
                      std::string(R"({"tool":")") + tool + R"(","args":{"command":"touch x","plan":"p"}})", auth);
      EXPECT_EQ(a.status, 401) << tool;
      EXPECT_EQ(a.body, "unauthorized\n");
    }
  }
  EXPECT_TRUE(recorder_.All().empty());
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "x"));
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(ServerTest, CallIsPostOnlyAfterAuthentication) {
  StartServer();
  Answer a = Send("GET", "/tools/call");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "method not allowed\n");
  EXPECT_EQ(Send("PUT", "/tools/call", "{}").status, 405);
  EXPECT_EQ(Send("GET", "/tools/call", "", "Bearer x").status, 401);
}

TEST_F(ServerTest, BodiesThatAreNotARequestAre400) {
  StartServer();
  for (const char* body : {"[]", "{", "{\"tool\":5}", "{\"tool\":\"exec\",\"args\":[1]}", "\"x\""}) {
    Answer a = Send("POST", "/tools/call", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.contentType, "application/json");
    auto v = json::Parse(a.body);
    ASSERT_TRUE(v.has_value()) << a.body;
    EXPECT_EQ(v->at("error"), "parse request") << body;
    EXPECT_FALSE(v->at("detail").get<std::string>().empty());
  }
  EXPECT_TRUE(recorder_.All().empty());
}

// Evidence is recorded as the agent sent it or not at all: a body with bytes after its object, one
// nested past the depth limit, and strings that would be recorded with U+FFFD in place of what was
// sent are refused with the reason; the same call sent cleanly is recorded byte for byte.
TEST_F(ServerTest, BodiesNotRecordableAsSentAre400) {
  StartServer();
  const std::string call = R"({"tool":"submit_artifact","args":{"name":"a.txt","class":"file","hash":"h","size":1}})";
  const std::string deep = R"({"tool":"bd_create","args":{"title":"t","x":)" + std::string(9990, '[') +
                           std::string(9990, ']') + "}}";
  struct Case {
    std::string body;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {call + R"({"tool":"exec"})", "invalid character '{' after top-level value"},
           {call + "x", "invalid character 'x' after top-level value"},
           {deep, "exceeded max depth"},
           {R"({"tool":"submit_artifact","args":{"name":")" "\xff\xfe" R"(","class":"file","hash":"h"}})",
            "invalid UTF-8 in string at offset 42"},
           {R"({"tool":"submit_plan","args":{"plan":"\udc00"}})", "unpaired surrogate escape in string at offset 38"},
           {R"({"tool":"bd_create","args":{"title":"t","k)" "\xc3" R"(":1}})", "invalid UTF-8 in string at offset 42"},
       }) {
    Answer a = Send("POST", "/tools/call", c.body);
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 80);
    auto v = json::Parse(a.body);
    ASSERT_TRUE(v.has_value()) << a.body;
    EXPECT_EQ(v->at("error"), "parse request");
    EXPECT_EQ(v->at("detail"), c.detail) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(recorder_.All().empty());

  // Within the limit, with white space after the object and characters beyond ASCII, it is recorded.
  const std::string nested = std::string(62, '[') + std::string(62, ']');
  EXPECT_EQ(Send("POST", "/tools/call", R"({"tool":"bd_show","args":{"id":"","x":)" + nested + "}}\r\n").status, 200);
  Answer ok = Send("POST", "/tools/call",
                   R"({"tool":"submit_artifact","args":{"name":"r\u00e9sum\u00e9 \ud83d\ude00 \u00e9t\u00e9.md",)"
                   R"("class":"file","hash":"h","size":1}}  )" "\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  recorder_.WaitFor("artifact.submitted");
  bool found = false;
  for (const Recorded& r : recorder_.All()) {
    if (r.kind == "artifact") {
      EXPECT_EQ(r.type, "r\u00e9sum\u00e9 \U0001F600 \u00e9t\u00e9.md");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ServerTest, BodiesOverTheLimitAre413) {
  Options o;
  o.MaxBodyBytes = 256;
  StartServer(o);
  // A body of exactly the limit is read; one byte more is refused before any tool runs.
  std::string call = R"({"tool":"submit_plan","args":{"plan":"p"}})";
  std::string atLimit = call + std::string(256 - call.size(), ' ');
  Answer ok = Send("POST", "/tools/call", atLimit);
  EXPECT_EQ(ok.status, 200) << ok.body;
  recorder_.WaitFor("plan.submitted");
  Answer big = Send("POST", "/tools/call", atLimit + " ");
  EXPECT_EQ(big.status, 413);
  auto v = json::Parse(big.body);
  ASSERT_TRUE(v.has_value()) << big.body;
  EXPECT_EQ(v->at("error"), "request body too large");
  EXPECT_EQ(recorder_.All().size(), 1u);
  // Without the token the answer is still 401.
  EXPECT_EQ(Send("POST", "/tools/call", atLimit + " ", "").status, 401);
}

// The default limit is 4 MiB: one byte more is refused, the whole body is never kept.
TEST_F(ServerTest, DefaultLimitIsFourMebibytes) {
  StartServer();
  const std::string call = R"({"tool":"submit_plan","args":{"plan":"p"}})";
  Answer big = Send("POST", "/tools/call", call + std::string((4 << 20) + 1 - call.size(), ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(recorder_.All().empty());
  Answer ok = Send("POST", "/tools/call", call + std::string((4 << 20) - call.size(), ' '));
  EXPECT_EQ(ok.status, 200);
}

TEST_F(ServerTest, AnswerOfACallLongerThanTheWriteLimitIsDelivered) {
  Options o;
  o.WriteTimeout = std::chrono::milliseconds(50);
  o.ReadTimeout = std::chrono::milliseconds(50);
  StartServer(o);
  auto v = Call("exec", R"({"command":"sleep 0.5; echo done"})");
  EXPECT_EQ(v.at("success"), true);
  EXPECT_EQ(v.at("result").at("stdout"), "done\n");
}

// Every connection has its own task: calls waiting on a later call do not hold it up, however many.
TEST_F(ServerTest, ManyLongCallsDoNotHoldUpAnother) {
  StartServer();
  constexpr int kWaiting = 24;
  const std::string wait = R"({"tool":"exec","args":{"command":"for i in $(seq 1000); do [ -e go ] && exit 0; )"
                           R"(sleep 0.01; done; exit 1"}})";
  std::vector<Answer> answers(kWaiting);
  std::vector<std::thread> callers;
  for (int i = 0; i < kWaiting; ++i) {
    callers.emplace_back([&, i] { answers[i] = Send("POST", "/tools/call", wait); });
  }
  // Every waiting call has started its command before the releasing call is made.
  recorder_.WaitFor("exec.requested", kWaiting);
  EXPECT_EQ(Call("exec", R"({"command":"touch go"})").at("success"), true);
  for (auto& t : callers) t.join();
  for (const Answer& a : answers) EXPECT_NE(a.body.find(R"("success":true)"), std::string::npos) << a.body;
}

TEST_F(ServerTest, StopEndsRunningCommandsAndServing) {
  StartServer();
  Answer answer;
  std::thread caller([&] { answer = Send("POST", "/tools/call", R"({"tool":"exec","args":{"command":"sleep 60"}})"); });
  recorder_.WaitFor("exec.requested");
  ASSERT_TRUE(server_->Stop().has_value());
  caller.join();
  // The command was ended (-1: killed), and its completion is still recorded.
  recorder_.WaitFor("exec.completed");
  auto all = recorder_.All();
  EXPECT_EQ(all.back().body, R"({"command":"sleep 60","executed":true,"exit_code":-1})");
  EXPECT_EQ(Send("GET", "/health", "", "").status, -1);
  EXPECT_TRUE(server_->Stop().has_value());  // twice is fine
}

// The socket's read time-out starts again with every byte; the request's deadline does not.
TEST_F(ServerTest, RequestTricklingInIsClosedAtItsDeadline) {
  Options o;
  o.ReadTimeout = std::chrono::seconds(60);
  o.RequestTimeout = std::chrono::milliseconds(200);
  StartServer(o);
  base::Fd slow = testsupport::DialLoopback(port_);
  ASSERT_TRUE(base::http_wire::SendAll(slow.get(), "GET /tools HTTP/1.1\r\n" + kAuthorization + "X-Slow: "));
  bool closed = false;
  for (int sent = 0; sent < 2000 && !closed; ++sent) {  // one byte every 50 ms: 100 s at most
    (void)base::http_wire::SendAll(slow.get(), "a");
    closed = ClosedByServer(slow.get(), 50);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(ReadToClose(slow.get()), "");  // no answer
  EXPECT_EQ(Send("GET", "/tools").status, 200);
}

// Threads of this process now.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections that send nothing hold no task and push nobody out: with many more of them open than
// requests served at once, a call is answered, not one of them is closed, and the server's
// threads do not grow with them.
TEST_F(ServerTest, IdleConnectionsCostNoTaskAndKeepNoCallOut) {
  Options o;
  o.RequestTimeout = std::chrono::seconds(60);
  StartServer(o);
  const size_t threads = Threads();
  constexpr size_t kIdle = 300;  // against 64 requests served at once
  std::vector<base::Fd> idle;
  for (size_t i = 0; i < kIdle; ++i) idle.push_back(testsupport::DialLoopback(port_));
  ASSERT_TRUE(base::http_wire::SendAll(idle.back().get(), "POST /tools/call HTTP/1.1\r\n"));  // and one trickling
  for (int waited = 0; server_->WaitingConnections() < kIdle && waited < 60000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server_->WaitingConnections(), kIdle);

  EXPECT_EQ(Call("submit_plan", R"({"plan":"p"})").at("success"), true);
  EXPECT_EQ(Send("GET", "/health", "", "").status, 200);
  EXPECT_LT(Threads(), threads + 8);
  size_t closed = 0;
  for (const base::Fd& c : idle) closed += ClosedByServer(c.get(), 0) ? 1 : 0;
  EXPECT_EQ(closed, 0u);
}

// A connection that sends no head is closed at its own deadline, unanswered; a new connection
// never closes it sooner.
TEST_F(ServerTest, IdleConnectionIsClosedAtItsOwnDeadline) {
  Options o;
  o.MaxConnections = 1;
  // Long enough that the call beside it is answered first on a loaded machine.
  o.RequestTimeout = std::chrono::seconds(3);
  StartServer(o);
  base::Fd idle = testsupport::DialLoopback(port_);
  EXPECT_EQ(Call("submit_plan", R"({"plan":"p"})").at("success"), true);
  EXPECT_FALSE(ClosedByServer(idle.get(), 0));
  EXPECT_TRUE(ClosedByServer(idle.get(), 30000));
  EXPECT_EQ(ReadToClose(idle.get()), "");
  EXPECT_EQ(server_->WaitingConnections(), 0u);
}

// With every task busy a new call waits its turn instead of being closed, and is answered once a
// task is free.
TEST_F(ServerTest, CallWaitsForAFreeTask) {
  Options o;
  o.MaxConnections = 2;
  o.RequestTimeout = std::chrono::seconds(60);
  StartServer(o);
  // Two calls that have shown the token and wait for their bodies take both tasks.
  const std::string body = R"({"tool":"submit_plan","args":{"plan":"q"}})";
  std::vector<base::Fd> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(testsupport::DialLoopback(port_));
    ASSERT_TRUE(base::http_wire::SendAll(busy.back().get(), "POST /tools/call HTTP/1.1\r\n" + kAuthorization +
                                                                "Expect: 100-continue\r\nContent-Length: " +
                                                                std::to_string(body.size()) + "\r\n\r\n"));
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(base::http_wire::RecvSome(busy.back().get(), got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 100 ")) << got;
  }
  EXPECT_EQ(server_->ServedConnections(), 2u);
  base::Fd waiting = testsupport::DialLoopback(port_);
  ASSERT_TRUE(base::http_wire::SendAll(waiting.get(), "GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(ClosedByServer(waiting.get(), 200));
  ASSERT_TRUE(base::http_wire::SendAll(busy[0].get(), body));
  EXPECT_TRUE(ReadToClose(busy[0].get()).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(ReadToClose(waiting.get()).starts_with("HTTP/1.1 200 "));
  ASSERT_TRUE(base::http_wire::SendAll(busy[1].get(), body));
  EXPECT_TRUE(ReadToClose(busy[1].get()).starts_with("HTTP/1.1 200 "));
}

// A connection that has its answer and only drains what its peer may still send holds no task.
TEST_F(ServerTest, AnsweredConnectionsDrainWithoutATask) {
  Options o;
  o.MaxConnections = 1;
  o.RequestTimeout = std::chrono::seconds(60);
  o.DrainTimeout = std::chrono::seconds(60);
  StartServer(o);
  base::Fd answered = testsupport::DialLoopback(port_);
  ASSERT_TRUE(base::http_wire::SendAll(answered.get(), "GET /tools HTTP/1.1\r\n" + kAuthorization + "\r\n"));
  EXPECT_TRUE(ReadToClose(answered.get()).starts_with("HTTP/1.1 200 "));  // its side shut: it drains
  ASSERT_TRUE(base::http_wire::SendAll(answered.get(), "more"));
  EXPECT_EQ(Call("submit_plan", R"({"plan":"p"})").at("success"), true);
  // Still read and dropped: a connection closed by the server would answer the first send with a
  // reset and fail the second.
  EXPECT_TRUE(base::http_wire::SendAll(answered.get(), "more"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(base::http_wire::SendAll(answered.get(), "more"));
}

// Past MaxWaiting, new connections wait in the listening socket's queue and are taken in, and
// answered, once a held connection goes.
TEST_F(ServerTest, ConnectionsPastTheWaitingCapWaitTheirTurn) {
  Options o;
  o.MaxWaiting = 2;
  o.RequestTimeout = std::chrono::milliseconds(500);
  StartServer(o);
  std::vector<base::Fd> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(testsupport::DialLoopback(port_));
  while (server_->WaitingConnections() < 2) std::this_thread::yield();
  Answer a = Send("GET", "/health", "", "");  // answered once the idle ones reach their deadline
  EXPECT_EQ(a.status, 200);
  for (const base::Fd& c : idle) EXPECT_TRUE(ClosedByServer(c.get(), 0));
}

TEST(ServerLifecycleTest, StopWithoutStartAndServerRecordEvent) {
  FakeRecorder rec;
  auto s = New(&rec, kToken);
  EXPECT_TRUE(s->Stop().has_value());
  EXPECT_EQ(s->Addr(), "");
  EXPECT_EQ(s->Token(), kToken);
  ASSERT_TRUE(s->RecordEvent("beads.bd_claim", R"({"id":"b-1"})").has_value());
  ASSERT_EQ(rec.All().size(), 1u);
  EXPECT_EQ(rec.All()[0].type, "beads.bd_claim");
  auto none = New(nullptr, kToken);
  EXPECT_TRUE(none->RecordEvent("x", "{}").has_value());
  // Without a recorder the tools still work.
  CallToolRequest req;
  req.Tool = "submit_plan";
  req.Args = json::Parse(R"({"plan":"p"})").value();
  EXPECT_TRUE(none->executeTool(req).Success);
}

// Calls recorded through the session workspace's recorder land in the session.
class WorkspaceServerTest : public ServerTest {};

TEST_F(WorkspaceServerTest, CallsAreRecordedInTheSession) {
  const auto project = work_.path() / "project";
  std::filesystem::create_directories(project);
  // The fixed clock fixes the session id: the head goes to a state directory of this test's own.
  testsupport::ScopedEnv state("XDG_STATE_HOME", (work_.path() / "state").string());
  auto ws = vuz_core::StartSession(project, "vuz-1", "user-1", "proj-1", nullptr, clock_);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  std::vector<std::string> observed;
  vuz_core::EvidenceServerRecorder inner = vuz_core::NewEvidenceServerRecorder(ws->get());
  inner.EventObserver = [&](std::string_view type, std::string_view) { observed.emplace_back(type); };
  WorkspaceRecorder rec(inner);
  StartServer({}, kToken, &rec);
  const auto before = (*ws)->Status();

  EXPECT_EQ(Call("submit_artifact", R"({"name":"plan.md","class":"plan","hash":"sha256:ab","size":12.9})")
                .at("success"),
            true);
  EXPECT_EQ(Call("submit_plan", R"({"plan":"do it"})").at("success"), true);
  EXPECT_EQ(Call("exec", R"({"command":"  sudo ls"})").at("success"), false);
  EXPECT_EQ(Call("exec", R"({"command":"true"})").at("success"), true);

  const auto after = (*ws)->Status();
  EXPECT_EQ(after.Artifacts, before.Artifacts + 1);
  EXPECT_EQ(after.Decisions, before.Decisions + 1);
  EXPECT_EQ(after.EventCount, before.EventCount + 5);
  EXPECT_EQ(observed, (std::vector<std::string>{"artifact.submitted", "plan.submitted", "decision", "exec.requested",
                                                "exec.completed"}));
  auto events = vuz_core::readEventLog((*ws)->Layout().EventLog).value();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[events.size() - 5].Type, "artifact.submitted");
  EXPECT_EQ(events[events.size() - 5].Payload, R"({"class":"plan","hash":"sha256:ab","name":"plan.md","size":12})");
  EXPECT_EQ(events[events.size() - 3].Type, "exec.evaluated");
}

}  // namespace
}  // namespace talmo::supervisor::evidence_server::testing
