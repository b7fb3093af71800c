// The policy engine client against a fake engine on 127.0.0.1: the exact request, the answers
// that decide, and every way of failing in both fail-open and fail-closed mode.
#include <gtest/gtest.h>

#include "base/json.h"
#include "policyguard/client.h"
#include "support/early_reply_server.h"
#include "support/fake_http_server.h"

namespace talmo::policyguard {
namespace {

using testsupport::FakeHttpServer;
using testsupport::Reply;

// This route holds the policy ID "default", the one Ask uses unless told otherwise. A test that
// asks about another policy has to register that policy's route as well.
constexpr const char* kPath = "/api/guardrail/policies/default/evaluate";

// Builds a client on the libcurl transport. The environment proxy is switched off so that a proxy
// variable on the test machine cannot divert the loopback requests. The total limit is a parameter
// so that a test of a silent engine can end quickly.
Client ClientFor(const std::string& base, bool failOpen, std::chrono::milliseconds total = kEvaluateTimeout) {
  base::http::TransportOptions o;
  o.limits.total = total;
  o.use_environment_proxy = false;
  Client c;
  c.BaseURL = base;
  c.HTTPClient = base::http::NewCurlTransport(o);
  c.FailOpen = failOpen;
  return c;
}

// Fixes the node, the action and the context, so that a test using it varies only the client and
// the policy ID.
Evaluation Ask(const Client& c, std::string_view policy = "default") {
  return c.Evaluate(base::Context::Background(), policy, "cli-local", "shell_exec", {{"command", "ls"}});
}

TEST(PolicyClientTest, SendsTheExactRequest) {
  auto server = FakeHttpServer::Start();
  // The unknown key "extra" has to be skipped without an error, so an engine may add fields to its
  // answer.
  server->On("POST", kPath, {Reply::Json(200, R"({"allowed":true,"reason":"ok","extra":1})")});
  Evaluation e = ClientFor(server->url(), false)
                     .Evaluate(base::Context::Background(), "default", "cli-local", "shell_exec",
                               {{"command", "ls && rm <x>"}, {"cwd", "/w"}});
  EXPECT_FALSE(e.Error.has_value());
  EXPECT_EQ(e.Decision, (Decision{true, "ok"}));
  ASSERT_EQ(server->RequestCount(), 1u);
  const auto req = server->Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_EQ(req.body,
            R"({"action":"shell_exec","context":{"command":"ls \u0026\u0026 rm \u003cx\u003e","cwd":"/w"},"node_id":"cli-local"})");
  EXPECT_EQ(EvaluateRequestBody("cli-local", "shell_exec", {{"command", "ls"}}),
            R"({"action":"shell_exec","context":{"command":"ls"},"node_id":"cli-local"})");
}

// Fail-open is on in every row, which gives the denials their meaning. If "{}" or "null" were
// treated as a failure, the decision would come out allowed, so a denial without an error shows
// that the answer was decoded and used.
TEST(PolicyClientTest, AnswersThatDecide) {
  struct Case {
    std::string body;
    Decision want;
  } cases[] = {
      {"{}", {false, ""}},                                 // empty object: denied, no error
      {R"({"allowed":true})", {true, ""}},
      {R"({"ALLOWED":true,"Reason":"case"})", {true, "case"}},  // keys matched without case
      {R"({"allowed":true,"reason":"first"} {"allowed":false})", {true, "first"}},  // first value only
      {"null", {false, ""}},
  };
  for (const Case& c : cases) {
    auto server = FakeHttpServer::Start();
    server->On("POST", kPath, {Reply::Json(200, c.body)});
    Evaluation e = Ask(ClientFor(server->url(), true));
    // Google Test evaluates the streamed operands only when the expectation fails, so e.Error is
    // dereferenced only when it holds an error.
    EXPECT_FALSE(e.Error.has_value()) << c.body << ": " << e.Error->Text();
    EXPECT_EQ(e.Decision, c.want) << c.body;
  }
}

TEST(PolicyClientTest, FailuresFollowTheMode) {
  auto server = FakeHttpServer::Start();
  // The body says allowed while the status says 503. The status must win, or fail-closed mode
  // would let the action through. Each route here is asked once per mode but has a single reply,
  // so the test relies on the fake server repeating it.
  server->On("POST", kPath, {Reply::Json(503, R"({"allowed":true})")});
  server->On("POST", "/api/guardrail/policies/bad/evaluate", {Reply::Json(200, R"({"allowed":"yes"})")});
  server->On("POST", "/api/guardrail/policies/array/evaluate", {Reply::Json(200, "[]")});
  server->On("POST", "/api/guardrail/policies/empty/evaluate", {Reply::Json(200, "")});

  struct Case {
    std::string policy;
    std::string error;  // full text, or a prefix ending in ": "
  } cases[] = {
      {"default", "policy engine returned status 503"},
      {"bad", "decode evaluate response: field \"allowed\": "},
      {"array", "decode evaluate response: "},
      {"empty", "decode evaluate response: unexpected end of JSON input"},
  };
  for (bool failOpen : {false, true}) {
    for (const Case& c : cases) {
      Evaluation e = Ask(ClientFor(server->url(), failOpen), c.policy);
      ASSERT_TRUE(e.Error.has_value()) << c.policy;
      const std::string text = e.Error->Text();
      // Comparing only the first c.error.size() characters lets a row stop at ": " and leave the
      // decoder's own wording open.
      EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
      EXPECT_EQ(e.Decision.Allowed, failOpen);
      // The reason is the mode's prefix followed by the whole error text, for example "policy
      // engine unreachable, fail-open: policy engine returned status 503". The prefix says
      // "unreachable" even when the engine did answer.
      EXPECT_EQ(e.Decision.Reason, std::string(failOpen ? "policy engine unreachable, fail-open: "
                                                        : "policy engine unreachable, fail-closed: ") +
                                       text);
    }
  }
}

TEST(PolicyClientTest, UnreachableAndSlowEnginesCountAsUnreachable) {
  std::string downURL;
  {
    // The server is destroyed at the end of this block, so downURL keeps the address of a port it
    // no longer listens on.
    auto gone = FakeHttpServer::Start();
    downURL = gone->url();
  }
  Evaluation down = Ask(ClientFor(downURL, true));
  ASSERT_TRUE(down.Error.has_value());
  // rfind with position 0 can match only at the start of the text, so comparing its result with 0
  // is a prefix test.
  EXPECT_EQ(down.Error->Text().rfind("policy engine unreachable: ", 0), 0u) << down.Error->Text();
  EXPECT_TRUE(down.Decision.Allowed);
  EXPECT_EQ(down.Decision.Reason, "policy engine unreachable, fail-open: " + down.Error->Text());

  auto slow = FakeHttpServer::Start();
  Reply never;
  never.mode = Reply::Mode::kNeverAnswer;
  slow->On("POST", kPath, {never});
  // The 200 ms limit replaces kEvaluateTimeout, so the engine that never answers is given up on
  // quickly.
  Evaluation late = Ask(ClientFor(slow->url(), false, std::chrono::milliseconds(200)));
  ASSERT_TRUE(late.Error.has_value());
  EXPECT_EQ(late.Error->Text().rfind("policy engine unreachable: ", 0), 0u) << late.Error->Text();
  // The deadline kind has to survive the wrapping in "policy engine unreachable: ", so that
  // callers can tell a timeout from other failures without reading the text.
  EXPECT_TRUE(late.Error->Is(base::ErrorKind::kDeadline));
  EXPECT_FALSE(late.Decision.Allowed);
}

// The client the commands build: the transport without libcurl, 3 seconds per request.
Client CommandClient(const std::string& base, bool failOpen) {
  Client c;
  c.BaseURL = base;
  c.HTTPClient = NewTransport();
  c.FailOpen = failOpen;
  return c;
}

// The telling part of the command stands at its very end. If the client cut the value anywhere,
// the handler would not see the ending and would answer allowed, so the denial proves that the
// whole value arrived.
TEST(PolicyClientTest, LargeValuesAreSentWhole) {
  auto server = FakeHttpServer::Start();
  server->On("POST", kPath, [](const testsupport::RecordedRequest& req) {
    auto v = base::json::Parse(req.body);
    const bool marked = v && (*v)["context"]["command"].get<std::string>().ends_with("; rm -rf /");
    return Reply::Json(200, marked ? R"({"allowed":false,"reason":"destructive"})" : R"({"allowed":true})");
  });
  // 4u << 20 is 4,194,304 spaces, placed between a harmless start and the ending the handler looks
  // for.
  const std::string command = "true" + std::string(4u << 20, ' ') + "; rm -rf /";
  // The commands' transport, with time for a fake engine under the sanitizers to read megabytes.
  base::http::TransportOptions o;
  o.limits.total = std::chrono::seconds(60);
  o.use_environment_proxy = false;
  Client c = CommandClient(server->url(), true);
  // Replaces the transport CommandClient has just set; the base URL and fail-open mode stay.
  c.HTTPClient = base::http::NewDirectTransport(o);
  Evaluation e = c.Evaluate(base::Context::Background(), "default", "cli-local", "shell_exec", {{"command", command}});
  EXPECT_FALSE(e.Error.has_value()) << e.Error->Text();
  EXPECT_EQ(e.Decision, (Decision{false, "destructive"}));
  ASSERT_EQ(server->RequestCount(), 1u);
  EXPECT_EQ(server->Requests()[0].body, EvaluateRequestBody("cli-local", "shell_exec", {{"command", command}}));
}

// What cannot be put before the engine whole is denied in both modes: fail-open is for an engine
// that cannot be reached, not for a decision on part of an action.
TEST(PolicyClientTest, AnActionNotSentWholeIsDeniedInEitherMode) {
  // The prefix is the same in both modes, and the loop below expects it whatever failOpen is.
  const std::string prefix = "policy engine did not evaluate the whole action, fail-closed: ";
  // The value is 16,777,216 letters plus the ending, large enough that a reply sent early can
  // overtake the sending of the request.
  const ActionContext big{{"command", std::string(16u << 20, 'x') + " rm -rf /"}};
  for (bool failOpen : {false, true}) {
    SCOPED_TRACE(failOpen);
    // A refusal for the size, after the engine read the request...
    for (int status : {413, 431}) {
      auto server = FakeHttpServer::Start();
      // The refusal carries an allowing body on purpose: with status 413 or 431 the body must not
      // count as a decision.
      server->On("POST", kPath, {Reply::Json(status, R"({"allowed":true})")});
      const ActionContext small{{"command", "ls"}};
      Evaluation e = CommandClient(server->url(), failOpen)
                         .Evaluate(base::Context::Background(), "default", "cli-local", "shell_exec", small);
      ASSERT_TRUE(e.Error.has_value());
      // The size reported is that of the JSON body, not of the action alone. For the command "ls"
      // the body has 72 bytes, so the text reads "policy engine refused the request of 72 bytes
      // for its size (status 413)".
      EXPECT_EQ(e.Error->Text(), "policy engine refused the request of " +
                                     std::to_string(EvaluateRequestBody("cli-local", "shell_exec", small).size()) +
                                     " bytes for its size (status " + std::to_string(status) + ")");
      EXPECT_EQ(e.Decision, (Decision{false, prefix + e.Error->Text()}));
    }
    // ... or before it: the reply is read after the connection broke under the sending, or, when
    // none can be read, the request was not sent whole.
    testsupport::EarlyReplyServer early(
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large");
    Evaluation e = CommandClient(early.url(), failOpen)
                       .Evaluate(base::Context::Background(), "default", "cli-local", "shell_exec", big);
    ASSERT_TRUE(e.Error.has_value());
    EXPECT_FALSE(e.Decision.Allowed);
    EXPECT_EQ(e.Decision.Reason, prefix + e.Error->Text());
    // Timing decides which error appears: either the early 413 could still be read, or the
    // connection broke first and the error carries kRequestNotSentCode. Both are accepted, but in
    // both cases the action must be denied.
    EXPECT_TRUE(e.Error->Text().find("status 413") != std::string::npos ||
                e.Error->FindCode(base::http::kRequestNotSentCode) != nullptr)
        << e.Error->Text();
    // An engine that allows before it read the action, whole or cut short, allowed nothing.
    for (const char* allowEarly : {"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"allowed\":true}",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"allowed\":true}"}) {
      SCOPED_TRACE(allowEarly);
      // The first reply is complete, since {"allowed":true} has exactly the 16 bytes announced.
      // The second announces 400 and delivers 16, so its body is cut short. Neither may turn into
      // permission.
      testsupport::EarlyReplyServer allowing(allowEarly);
      Evaluation a = CommandClient(allowing.url(), failOpen)
                         .Evaluate(base::Context::Background(), "default", "cli-local", "shell_exec", big);
      ASSERT_TRUE(a.Error.has_value());
      EXPECT_FALSE(a.Decision.Allowed) << a.Decision.Reason;
      EXPECT_TRUE(a.Decision.Reason.starts_with("policy engine did not evaluate the whole action, fail-closed: "))
          << a.Decision.Reason;
    }

    // A text the JSON writer would alter is never sent.
    auto server = FakeHttpServer::Start();
    server->On("POST", kPath, {Reply::Json(200, R"({"allowed":true})")});
    // The byte 0xff cannot occur in valid UTF-8. A writer that replaced it would have the engine
    // judge a different command from the one asked about. The hex escape ends at the space, which
    // is not a hex digit.
    Evaluation bad = CommandClient(server->url(), failOpen)
                         .Evaluate(base::Context::Background(), "default", "cli-local", "shell_exec",
                                   {{"command", "rm\xff -rf /"}});
    ASSERT_TRUE(bad.Error.has_value());
    EXPECT_EQ(bad.Error->Text(),
              "action context value \"command\" is not valid UTF-8 and cannot be sent to the policy engine whole");
    EXPECT_EQ(bad.Decision, (Decision{false, prefix + bad.Error->Text()}));
    // The server would have allowed the action, so a count of zero shows that the denial was made
    // locally, before any request.
    EXPECT_EQ(server->RequestCount(), 0u);
  }
}

TEST(PolicyClientTest, BaseURLAsGivenAndPolicyIDAsOneSegment) {
  auto server = FakeHttpServer::Start();
  server->On("*", "*", [](const testsupport::RecordedRequest&) { return Reply::Json(200, R"({"allowed":true})"); });
  (void)Ask(ClientFor(server->url() + "/", false));
  (void)Ask(ClientFor(server->url(), false), "../../admin?x=1#f");
  (void)Ask(ClientFor(server->url(), false), "..");
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The base is used as given: its trailing slash is not trimmed, so it meets the leading slash of
  // the route and the path starts with two.
  EXPECT_EQ(reqs[0].target, "//api/guardrail/policies/default/evaluate");
  // Escaping the slash, the question mark and the hash keeps the ID inside its own segment, so it
  // can neither climb to another route nor start a query or fragment.
  EXPECT_EQ(reqs[1].target, "/api/guardrail/policies/..%2F..%2Fadmin%3Fx=1%23f/evaluate");
  // The dots are escaped too, because a bare ".." segment means one step up in a path.
  EXPECT_EQ(reqs[2].target, "/api/guardrail/policies/%2E%2E/evaluate");
}

TEST(PolicyClientTest, OnlyLoopbackMayBePlainHTTP) {
  // Refused before anything is sent: actions never travel in the clear to another host.
  for (const std::string base : {"http://engine.example:8084", "http://10.0.0.1", "ftp://127.0.0.1", "not a url"}) {
    Evaluation e = Ask(ClientFor(base, false));
    ASSERT_TRUE(e.Error.has_value()) << base;
    EXPECT_EQ(e.Error->Text().rfind("build evaluate request: ", 0), 0u) << e.Error->Text();
    EXPECT_FALSE(e.Decision.Allowed);
  }

  // https is checked against the trusted certificates.
  auto tls = FakeHttpServer::StartTLS();
  tls->On("POST", kPath, {Reply::Json(200, R"({"allowed":true})")});
  // The test certificate is not among the default trusted ones, so the connection fails and counts
  // as an unreachable engine, although the server is running and would allow.
  Evaluation untrusted = Ask(ClientFor(tls->url(), false));
  ASSERT_TRUE(untrusted.Error.has_value());
  EXPECT_EQ(untrusted.Error->Text().rfind("policy engine unreachable: ", 0), 0u);

  base::http::TransportOptions o;
  o.ca_pem = tls->ca_pem();
  Client trusted;
  trusted.BaseURL = tls->url();
  trusted.HTTPClient = base::http::NewCurlTransport(o);
  // Server and answer are the same as before; adding its CA certificate is what makes the engine
  // reachable, so the missing error shows that the earlier failure was about trust.
  Evaluation ok = Ask(trusted);
  EXPECT_FALSE(ok.Error.has_value());
  EXPECT_TRUE(ok.Decision.Allowed);
}

}  // namespace
}  // namespace talmo::policyguard
