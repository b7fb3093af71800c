// The VUZ session service client against a fake service on 127.0.0.1: listings, lenient records,
// environment choice, opening a session (find, create, wait), and controller pairings.
#include "dvesessions/client.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_mapping.h"
#include "support/fake_http_server.h"

namespace talmo::dvesessions {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Counts the waits; `cancel_after` waits end the context instead (as a real wait would when the
// context ends first).
class CountingSleeper : public core::Sleeper {
 public:
  // Records the wait before deciding whether to cancel, so the cancelled wait is counted too: with
  // cancel_after at 3, three waits return true and the fourth cancels, leaving four entries.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    waits.push_back(d);
    if (cancel_after >= 0 && static_cast<int>(waits.size()) > cancel_after) {
      ctx.Cancel();
      return false;
    }
    return true;
  }
  std::vector<std::chrono::nanoseconds> waits;
  // A negative value never cancels.
  int cancel_after = -1;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    proofclient::Options o;
    o.sleeper = std::make_shared<CountingSleeper>();  // the API client's retries wait for nothing
    // The callback supplies the token, which the service then sees as "Bearer tok".
    auto api = proofclient::New(
        srv->url(), [](const base::Context&) -> base::Result<std::string> { return std::string("tok"); }, o);
    EXPECT_TRUE(api.has_value());
    // This sleeper is not the one given to the API client. Its list therefore holds only the waits
    // between environment polls, which tests compare exactly.
    auto c = New(*api, Options{sleeper});
    EXPECT_TRUE(c.has_value());
    client = *c;
  }

  // Scripts the environment listing: one body per request, in order, with the last one repeated
  // for further requests. Calling it again replaces the script, which lets one test run through
  // several situations.
  void Environments(std::vector<std::string> bodies) {
    std::vector<Reply> replies;
    for (auto& b : bodies) replies.push_back(Reply::Json(200, std::move(b)));
    srv->On("GET", "/vuz/environments", std::move(replies));
  }
  // Picks out the calls to one endpoint, so a test can count the POSTs without the listings in
  // between.
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : srv->Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  // These initializers run before the constructor body, which needs the server's address and the
  // sleeper to build the client.
  std::unique_ptr<FakeHttpServer> srv = FakeHttpServer::Start();
  std::shared_ptr<CountingSleeper> sleeper = std::make_shared<CountingSleeper>();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  Client client;
};

TEST(DveSessionsNew, WithoutAnAPIClientEveryOperationFails) {
  const std::string msg = "VUZ session client requires an authenticated API client";
  auto c = New(std::nullopt);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), msg);

  // A default-made Client, like the fixture's before its constructor assigns one, is usable but
  // answers each operation with the same message as New. The arguments are valid, so nothing else
  // can cause the error.
  Client none;
  const auto ctx = base::Context::Background();
  EXPECT_EQ(none.ListEnvironments(ctx).error().Text(), msg);
  EXPECT_EQ(none.ListSessions(ctx).error().Text(), msg);
  EXPECT_EQ(none.ListNodes(ctx).error().Text(), msg);
  EXPECT_EQ(none.ListProjectSessions(ctx, "p").error().Text(), msg);
  EXPECT_EQ(none.CreateSession(ctx, "e").error().Text(), msg);
  EXPECT_EQ(none.MintChatPairing(ctx, "s").error().Text(), msg);
  EXPECT_EQ(none.Initialize(ctx, "p", "/r").error().Text(), msg);
}

TEST(DveSessionsRecords, DecodeLenientlyAndKeepTheReceivedZone) {
  // Covers what the decoder has to tolerate: a key in another case, an unknown member with nested
  // content, a null time and an empty time.
  auto v = base::json::Parse(R"({"ID":"s1","environment_id":"e1","status":"idle","unknown":{"x":[1]},
      "start_time":"2025-03-04T05:06:07.123456789+02:00","last_activity":null,"expires_at":"",
      "connection_info":{"url":"wss://x"},"working_directory":"/w"})");
  ASSERT_TRUE(v.has_value());
  Session s;
  ASSERT_TRUE(DecodeJSON(*v, s).has_value());
  EXPECT_EQ(s.ID, "s1");  // keys match without regard to case
  EXPECT_EQ(s.EnvironmentID, "e1");
  EXPECT_EQ(s.ConnectionInfo.at("url"), "wss://x");
  // Null and the empty string both mean that no time is set.
  EXPECT_FALSE(s.LastActivity.has_value());
  EXPECT_FALSE(s.ExpiresAt.has_value());
  // All nine fraction digits and the +02:00 offset come back; converting to UTC would lose the
  // offset.
  EXPECT_EQ(base::json::FormatZonedTime(s.StartTime), "2025-03-04T05:06:07.123456789+02:00");

  // A value of the wrong kind, and a time that is not RFC 3339, fail the decode.
  for (const char* bad : {R"({"id":5})", R"({"start_time":"yesterday"})", R"({"connection_info":["a"]})", "[]"}) {
    Session out;
    // Parse succeeds for each of these texts, so the failure belongs to the record decoder and not
    // to the JSON syntax.
    EXPECT_FALSE(DecodeJSON(base::json::Parse(bad).value(), out).has_value()) << bad;
  }
}

TEST(DveSessionsRecords, EveryMemberIsWrittenAndReadBack) {
  // A half-hour offset and a fraction of a second, both of which a careless time format would
  // drop.
  const auto t = base::ParseRFC3339("2025-01-02T03:04:05.25+05:30").value();
  // The records are filled by position, so these values must follow the order of the members. They
  // differ from the defaults, because a member lost on the way would otherwise go unnoticed.
  Environment e{"e1", "n", "u", "running", "p", {{"project_id", 42.0}, {"tier", "gold"}}};
  Session s{"s1", "e1", "u", "idle", t, t, t, "websocket", {{"url", "wss://x"}}, "/w"};
  Node n{"n1", "node", "up", "sgx", "eu", {"gpu"}, true, t};
  ChatPairing p{"1", "pairing", "s1", "e1", "u", "pt", "42", t, {"chat"}};
  EXPECT_TRUE(base::json::CheckRoundTrip(e).has_value());
  EXPECT_TRUE(base::json::CheckRoundTrip(s).has_value());
  EXPECT_TRUE(base::json::CheckRoundTrip(n).has_value());
  EXPECT_TRUE(base::json::CheckRoundTrip(p).has_value());
  // Empty maps and lists are null, as the service writes them; the project id only when set.
  EXPECT_EQ(base::json::ToJSON(Environment{}), R"({"id":"","name":"","user_id":"","status":"","config":null})");
  // A heartbeat that was never set is written as the first day of year 1, not as null.
  EXPECT_EQ(base::json::ToJSON(Node{}),
            R"({"id":"","name":"","status":"","tee_type":"","location":"","capabilities":null,"is_demo":false,)"
            R"("last_heartbeat":"0001-01-01T00:00:00Z"})");
}

TEST(DveSessionsRecords, PairingWritesEveryMemberInRecordOrder) {
  ChatPairing p;
  p.Version = "1";
  p.Type = "vuz.controller.pairing";
  p.SessionID = "s1";
  p.EnvironmentID = "e1";
  p.UserID = "u1";
  p.PairingToken = "tok<&>";
  p.Code = "123-456";
  p.ExpiresAt = base::ParseRFC3339("2025-01-02T03:04:05.5-01:00").value();
  base::json::Writer w;
  to_json(w, p);
  EXPECT_EQ(w.str(),
            R"({"version":"1","type":"vuz.controller.pairing","session_id":"s1","environment_id":"e1",)"
            R"("user_id":"u1","pairing_token":"tok\u003c\u0026\u003e","code":"123-456",)"
            R"("expires_at":"2025-01-02T03:04:05.5-01:00","capabilities":[]})");
  // An empty capability list is written as [] here, unlike the null that an empty Node gets. The
  // two records must not share one rule for empty lists.
  ChatPairing empty;
  base::json::Writer w2;
  to_json(w2, empty);
  EXPECT_EQ(w2.str(),
            R"({"version":"","type":"","session_id":"","environment_id":"","user_id":"","pairing_token":"",)"
            R"("code":"","expires_at":"0001-01-01T00:00:00Z","capabilities":[]})");
}

Environment Env(std::string id, std::string status, std::string project = "", std::string name = "",
                std::string config = "") {
  Environment e;
  e.ID = std::move(id);
  e.Status = std::move(status);
  e.ProjectID = std::move(project);
  e.Name = std::move(name);
  // The config goes through DecodeJSON, so its values have the kinds a service answer would give
  // them, such as a number for 42 and not text.
  if (!config.empty()) {
    EXPECT_TRUE(DecodeJSON(base::json::Parse(R"({"config":)" + config + "}").value(), e).has_value());
  }
  return e;
}

TEST(DveSessionsMatch, ByIdProjectNameOrConfigExactly) {
  // A project matches through the environment's id, project id, name or the project_id inside its
  // config. A number there is compared by its shortest text, so 42 matches "42" and 42.5 matches
  // "42.5". A list is not searched, and other config keys do not count.
  struct Case {
    Environment env;
    std::string project;
    bool match;
  } cases[] = {
      {Env("p1", "running"), "p1", true},
      {Env("e", "running", "p1"), "p1", true},
      {Env("e", "running", "", "p1"), "p1", true},
      {Env("e", "running", "", "", R"({"project_id":"p1"})"), "p1", true},
      {Env("e", "running", "", "", R"({"project_id":42})"), "42", true},
      {Env("e", "running", "", "", R"({"project_id":42.5})"), "42.5", true},
      {Env("e", "running", "", "", R"({"project_id":"P1"})"), "p1", false},  // case counts
      {Env("e", "running", "p2", "n", R"({"other":"p1"})"), "p1", false},
      {Env("e", "running", "p2", "n", R"({"project_id":["p1"]})"), "p1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(environmentMatchesProject(c.project, c.env), c.match) << c.env.ID << "/" << c.project;
  }
}

TEST(DveSessionsMatch, RunningBeatsCreatingAndTheLastCreatingWins) {
  auto pick = [](std::vector<Environment> envs) {
    auto e = environmentForProject(envs, "p1");
    // The marker keeps "nothing chosen" apart from an environment whose id is empty.
    return e ? e->ID : std::string("<none>");
  };
  // The first running environment wins, even when a creating one is listed before it.
  EXPECT_EQ(pick({Env("c1", "creating", "p1"), Env("r1", "running", "p1"), Env("r2", "running", "p1")}), "r1");
  EXPECT_EQ(pick({Env("c1", "creating", "p1"), Env("c2", "creating", "p1"), Env("x", "running", "p2")}), "c2");
  // Stopped and failed environments are not candidates, so the caller will have to create a new
  // one.
  EXPECT_EQ(pick({Env("s1", "stopped", "p1"), Env("e1", "error", "p1")}), "<none>");
  // There is no falling back to c1: the last creating entry is the choice, and without an id it
  // counts as none.
  EXPECT_EQ(pick({Env("c1", "creating", "p1"), Env("", "creating", "p1")}), "<none>");  // the last has no id
}

TEST_F(ClientTest, InitializeUsesTheRunningEnvironmentAndCreatesNone) {
  // Two environments belong to p1. env-r is used because it runs, though it is listed second and
  // names the project only in its config.
  Environments({R"([{"id":"env-c","status":"creating","project_id":"p1"},
                    {"id":"env-r","status":"running","config":{"project_id":"p1"}},
                    {"id":"env-x","status":"running","project_id":"p2"}])"});
  srv->On("POST", "/vuz/sessions", {Reply::Json(201, R"({"id":"srv-1","environment_id":"env-r","status":"active"})")});
  // The blanks around the project id have to be trimmed, or neither environment would match.
  auto opened = client.Initialize(ctx, "  p1 ", "/home/me/repo");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->session.ID, "srv-1");
  EXPECT_EQ(opened->environment.ID, "env-r");
  EXPECT_TRUE(Requests("POST", "/vuz/environments").empty());
  auto posts = Requests("POST", "/vuz/sessions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"environment_id":"env-r","connection_type":"websocket"})");
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer tok");
  // A running environment is used at once, without a single wait.
  EXPECT_TRUE(sleeper->waits.empty());
}

TEST_F(ClientTest, InitializeCreatesTheEnvironmentAndPollsUntilItRuns) {
  // The first answer serves the search and holds only another project's environment; the other
  // three serve the polls after the POST. Those carry no project id, so polling must find the
  // environment by the id the POST returned. Both creating and pending mean keep waiting.
  Environments({R"([{"id":"other","status":"running","project_id":"p2"}])",
                R"([{"id":"env-new","status":"creating"}])", R"([{"id":"env-new","status":"pending"}])",
                R"([{"id":"env-new","status":"running","name":"repo"}])"});
  srv->On("POST", "/vuz/environments", {Reply::Json(201, R"({"id":"env-new","status":"creating"})")});
  srv->On("POST", "/vuz/sessions", {Reply::Json(201, R"({"id":"srv-2","environment_id":"env-new"})")});
  // The slash at the end must not lead to an empty name: the new environment is called repo.
  auto opened = client.Initialize(ctx, "p1", "/home/me/repo/");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(opened->session.ID, "srv-2");
  // The POST answer had no name, so this one shows that the result is taken from the last listing.
  EXPECT_EQ(opened->environment.Name, "repo");
  auto created = Requests("POST", "/vuz/environments");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, R"({"name":"repo","type":"general","config":{"project_id":"p1"}})");
  // Listed at once, then after each of two waits of 250 ms.
  EXPECT_EQ(Requests("GET", "/vuz/environments").size(), 4u);
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::nanoseconds>{250ms, 250ms}));
}

TEST_F(ClientTest, ANewEnvironmentForARootDirectoryIsNamedAfterTheProject) {
  // None of these roots has a last path component that could serve as a name.
  for (const char* root : {"/", "", "."}) {
    // A server per round, so the scripted answers start over and the recorded requests belong to
    // this root alone.
    auto server = FakeHttpServer::Start();
    server->On("GET", "/vuz/environments", {Reply::Json(200, "[]"), Reply::Json(200, R"([{"id":"e","status":"running"}])")});
    server->On("POST", "/vuz/environments", {Reply::Json(201, R"({"id":"e"})")});
    server->On("POST", "/vuz/sessions", {Reply::Json(201, R"({"id":"s"})")});
    auto api = proofclient::New(server->url(), [](const base::Context&) -> base::Result<std::string> { return std::string("t"); });
    auto c = New(*api, Options{sleeper});
    ASSERT_TRUE(c->Initialize(ctx, "proj-9", root).has_value()) << root;
    // Stays empty if no environment was created, which then fails the comparison below.
    std::string body;
    for (auto& r : server->Requests()) {
      if (r.method == "POST" && r.path == "/vuz/environments") body = r.body;
    }
    EXPECT_EQ(body, R"({"name":"proj-9","type":"general","config":{"project_id":"proj-9"}})") << root;
  }
}

TEST_F(ClientTest, AnEnvironmentThatErrsEndsTheWaitWithoutASession) {
  // One answer for the search, then two polls: still creating, then error.
  Environments({"[]", R"([{"id":"env-1","status":"creating"}])", R"([{"id":"env-1","status":"error"}])"});
  srv->On("POST", "/vuz/environments", {Reply::Json(201, R"({"id":"env-1","status":"creating","name":"repo"})")});
  // On failure the result holds only the error, so this argument is how a caller learns which
  // environment had already been created.
  Client::Opened partial;
  auto opened = client.Initialize(ctx, "p1", "/r/repo", &partial);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), "VUZ environment env-1 entered error state");
  // A session must not be requested for an environment that never ran.
  EXPECT_TRUE(Requests("POST", "/vuz/sessions").empty());
  EXPECT_EQ(partial.environment.ID, "env-1");  // the created one, as far as it was known
  EXPECT_EQ(partial.environment.Status, "creating");
  EXPECT_TRUE(partial.session.ID.empty());
}

TEST_F(ClientTest, AnEnvironmentsIdInTheErrorStaysOnItsLine) {
  // In the raw string \n is a JSON escape, so the decoded id holds a real line break. The error
  // text must show it as \x0a, while the lookup still matches the id as received. The stopped
  // state ends the wait just as error does.
  Environments({"[]", R"([{"id":"e\nFORGED: certified commit 0000","status":"stopped"}])"});
  srv->On("POST", "/vuz/environments", {Reply::Json(201, R"({"id":"e\nFORGED: certified commit 0000"})")});
  auto opened = client.Initialize(ctx, "p1", "/r/repo");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), "VUZ environment e\\x0aFORGED: certified commit 0000 entered stopped state");
}

TEST_F(ClientTest, TheWaitEndsWithTheContext) {
  // Also a created environment whose answer has no id: it never shows up, so only the context
  // ends the wait.
  for (const char* created : {R"({"id":"env-1","status":"creating"})", R"({"status":"creating"})"}) {
    auto server = FakeHttpServer::Start();
    // The second answer repeats for as long as the client polls, so the environment stays in
    // creating.
    server->On("GET", "/vuz/environments", {Reply::Json(200, "[]"), Reply::Json(200, R"([{"id":"env-1","status":"creating"}])")});
    server->On("POST", "/vuz/environments", {Reply::Json(201, created)});
    auto api = proofclient::New(server->url(), [](const base::Context&) -> base::Result<std::string> { return std::string("t"); });
    auto s = std::make_shared<CountingSleeper>();
    // Three waits pass and the fourth cancels the context, which gives the four recorded waits
    // expected below.
    s->cancel_after = 3;
    auto c = New(*api, Options{s});
    // Each round needs its own context, because a cancelled one stays cancelled.
    auto cctx = base::Context::WithCancel(base::Context::Background());
    auto opened = c->Initialize(cctx, "p1", "/r/repo");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), "wait for VUZ environment for project p1: context canceled") << created;
    // The added text must not hide the kind of the error; callers can still recognise a
    // cancellation.
    EXPECT_TRUE(opened.error().Is(base::ErrorKind::kCanceled));
    EXPECT_EQ(s->waits.size(), 4u);
  }
}

TEST_F(ClientTest, InitializeFailures) {
  // A blank project id is refused before anything is sent, as the request count of zero shows.
  EXPECT_EQ(client.Initialize(ctx, " \t", "/r").error().Text(), "repository project binding is required");
  EXPECT_EQ(srv->RequestCount(), 0u);

  Environments({"[]"});
  // The error text puts the service's error code after the status. Answers that carry only a
  // message, as further down, give the status and the message alone.
  srv->On("POST", "/vuz/environments", {Reply::Json(409, R"({"error":"conflict","message":"exists"})")});
  EXPECT_EQ(client.Initialize(ctx, "p1", "/r").error().Text(),
            "initialize RERUZODAROV VUZ environment: proof API 409 conflict: exists");
  EXPECT_EQ(Requests("POST", "/vuz/environments").size(), 1u);  // a POST is sent once

  Environments({R"([{"id":"e","status":"running","project_id":"p1"}])"});
  // An id made of blanks counts as missing. The environment was found by then, so partial keeps it
  // while its session stays empty.
  srv->On("POST", "/vuz/sessions", {Reply::Json(201, R"({"id":"  "})")});
  Client::Opened partial;
  EXPECT_EQ(client.Initialize(ctx, "p1", "/r", &partial).error().Text(),
            "RERUZODAROV returned a VUZ session without an id");
  EXPECT_EQ(partial.environment.ID, "e");
  EXPECT_TRUE(partial.session.ID.empty());

  srv->On("POST", "/vuz/sessions", {Reply::Json(500, R"({"message":"boom"})")});
  EXPECT_EQ(client.CreateSession(ctx, " e ").error().Text(), "initialize RERUZODAROV VUZ session: proof API 500: boom");

  // The listing comes first, so its failure ends Initialize before any POST.
  srv->On("GET", "/vuz/environments", {Reply::Json(403, R"({"message":"no"})")});
  EXPECT_EQ(client.Initialize(ctx, "p1", "/r").error().Text(), "list VUZ environments: proof API 403: no");
}

TEST_F(ClientTest, ProjectSessionsKeepTheServiceOrder) {
  // p1 owns e1 through its project id and e2 through its name; that e2 is stopped makes no
  // difference here. e4 has neither a project id nor a name.
  Environments({R"([{"id":"e1","project_id":"p1","name":"a"},{"id":"e2","status":"stopped","name":"p1"},
                    {"id":"e3","project_id":"p2","name":"c"},{"id":"e4"}])"});
  // The sessions are listed against the order of their environments: s1 in e2 comes before s3 in
  // e1. The result s1, s3 thus shows that the session order is kept.
  srv->On("GET", "/vuz/sessions", {Reply::Json(200, R"([{"id":"s1","environment_id":"e2"},{"id":"s2","environment_id":"e3"},
      {"id":"s3","environment_id":"e1"},{"id":"s4","environment_id":"e4"},{"id":"s5"}])")});
  auto ids = [&](std::string_view project) {
    std::vector<std::string> out;
    auto sessions = client.ListProjectSessions(ctx, project);
    EXPECT_TRUE(sessions.has_value());
    for (const auto& s : sessions.value_or(std::vector<Session>{})) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(ids("p1"), (std::vector<std::string>{"s1", "s3"}));
  // An empty project id matches every environment without one.
  EXPECT_EQ(ids(""), (std::vector<std::string>{"s1", "s4"}));
  EXPECT_EQ(ids(" p1"), std::vector<std::string>{});  // used untrimmed

  // The environments can still be listed, so the error has to name the sessions as the part that
  // failed.
  srv->On("GET", "/vuz/sessions", {Reply::Json(404, R"({"message":"gone"})")});
  EXPECT_EQ(client.ListProjectSessions(ctx, "p1").error().Text(), "list VUZ sessions: proof API 404: gone");
}

TEST_F(ClientTest, NodesComeFromTheDataMember) {
  // Nodes arrive in an object under data, while environments and sessions are bare lists. The
  // total beside it is ignored.
  srv->On("GET", "/api/v1/vuz/nodes", {Reply::Json(200, R"({"data":[{"id":"n1","tee_type":"sgx","capabilities":["gpu"],
      "is_demo":true,"last_heartbeat":"2025-01-01T00:00:00Z"}],"total":1})")});
  auto nodes = client.ListNodes(ctx);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].TEEType, "sgx");
  EXPECT_TRUE((*nodes)[0].IsDemo);
  EXPECT_EQ((*nodes)[0].Capabilities, std::vector<std::string>{"gpu"});

  // A single object under data is not accepted as a list of one. Only the start of the message is
  // compared, since the rest is the decoder's wording.
  srv->On("GET", "/api/v1/vuz/nodes", {Reply::Json(200, R"({"data":{"id":"n1"}})")});
  EXPECT_TRUE(client.ListNodes(ctx).error().Text().starts_with("list RERUZODAROV VUZ nodes: ")) << client.ListNodes(ctx).error().Text();
}

TEST_F(ClientTest, PairingEscapesTheIdAsOnePathSegment) {
  // The id must stay one path segment. Slashes are sent as %2F, so ../../admin cannot climb to
  // another endpoint. A lone .. has no slash to escape, so its dots become %2E%2E; written plainly
  // it would mean the parent directory.
  struct Case {
    std::string id, target, path;  // as sent, and as the server decodes it
  } cases[] = {
      {" s1 ", "/vuz/sessions/s1/pair", "/vuz/sessions/s1/pair"},
      {"../../admin", "/vuz/sessions/..%2F..%2Fadmin/pair", "/vuz/sessions/../../admin/pair"},
      {"..", "/vuz/sessions/%2E%2E/pair", "/vuz/sessions/../pair"},
      {"a b?c#d", "/vuz/sessions/a%20b%3Fc%23d/pair", "/vuz/sessions/a b?c#d/pair"},
  };
  for (const auto& c : cases) {
    // The fake service finds its answer by the decoded path, so the script is registered under
    // that and not under the target. The session id in the answer differs from the one asked for,
    // and the pairing is still accepted.
    srv->On("POST", c.path, {Reply::Json(201, R"({"version":"1","session_id":"s/1","pairing_token":"pt","code":"42"})")});
    auto p = client.MintChatPairing(ctx, c.id);
    ASSERT_TRUE(p.has_value()) << c.id << ": " << p.error().Text();
    EXPECT_EQ(p->Code, "42");
    const RecordedRequest r = srv->Requests().back();
    EXPECT_EQ(r.target, c.target);
    // The request carries an empty JSON object, not an empty body.
    EXPECT_EQ(r.body, "{}");
  }
}

TEST_F(ClientTest, PairingFailures) {
  // Counted before the call, so the check shows that a blank id sends nothing.
  const size_t before = srv->RequestCount();
  EXPECT_EQ(client.MintChatPairing(ctx, " \n ").error().Text(), "VUZ session id is required");
  EXPECT_EQ(srv->RequestCount(), before);

  // A token of blanks and an empty session id each make the pairing incomplete, even though the
  // status is 201.
  for (const char* body : {R"({"session_id":"s1","pairing_token":" "})", R"({"session_id":"","pairing_token":"t"})"}) {
    srv->On("POST", "/vuz/sessions/s1/pair", {Reply::Json(201, body)});
    EXPECT_EQ(client.MintChatPairing(ctx, "s1").error().Text(), "RERUZODAROV returned an incomplete VUZ controller pairing");
  }
  // The body has a session id and a token, so it is the 200 in place of 201 that is refused.
  srv->On("POST", "/vuz/sessions/s1/pair", {Reply::Json(200, R"({"session_id":"s1","pairing_token":"t"})")});
  EXPECT_TRUE(client.MintChatPairing(ctx, "s1").error().Text().starts_with("mint VUZ controller pairing: proof API 200"));
}

}  // namespace
}  // namespace talmo::dvesessions
