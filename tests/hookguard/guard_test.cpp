// One hook event from input to answer: what is asked of the engine, what is recorded and the
// exact answer bytes, for allowed, denied, observed, unguarded and degraded events.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/json_mapping.h"
#include "hookguard/claude_code.h"
#include "hookguard/guard.h"
#include "hookguard/session_sink.h"
#include "support/fake_http_server.h"
#include "vuz_core/digest.h"
#include "vuz_core/workspace.h"

namespace talmo::hookguard {
namespace {

struct FakePolicy : PolicyClient {
  policyguard::Evaluation answer;
  std::vector<std::string> asked;  // "policy|node|action|context..."
  policyguard::Evaluation Evaluate(const base::Context&, std::string_view policyID, std::string_view nodeID,
                                   std::string_view action, const policyguard::ActionContext& context) override {
    std::string line = std::string(policyID) + "|" + std::string(nodeID) + "|" + std::string(action);
    for (const auto& [k, v] : context) line += "|" + k + "=" + v;
    asked.push_back(line);
    return answer;
  }
};

struct Recorded {
  std::string id, timestamp, eventType, action, input, reason, approver, resources;
  bool allowed = false;
  bool operator==(const Recorded&) const = default;
};

struct FakeSink : EvidenceSink {
  std::vector<Recorded> decisions;
  bool fail = false;
  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approver, bool allowed, std::string_view resources) override {
    decisions.push_back({std::string(id), std::string(timestamp), std::string(eventType), std::string(action),
                         std::string(input), std::string(reason), std::string(approver), std::string(resources),
                         allowed});
    if (fail) return base::Fail("disk full");
    return {};
  }
  base::Result<void> RecordEvent(std::string_view, std::string_view) override { return base::Fail("not used"); }
};

class GuardTest : public ::testing::Test {
 protected:
  struct Outcome {
    base::Result<Verdict> verdict;
    std::string out;
  };
  Outcome RunEvent(const std::string& event, EvidenceSink* s) {
    std::istringstream in(event);
    return RunStream(in, s);
  }
  Outcome RunStream(std::istream& in, EvidenceSink* s) {
    std::ostringstream out;
    RunEnv env{&clock, [this] { return "u" + std::to_string(++ids); }};
    auto v = hookguard::Run(base::Context::Background(), in, out, ClaudeCodeAdapter{}, policy, "default", "cli-local", s,
                 [this](const base::Error& e) { warnings.push_back(e.Text()); }, env);
    return {std::move(v), out.str()};
  }

  base::FakeClock clock{base::SysTime(std::chrono::seconds(1767323045))};  // 2026-01-02T03:04:05Z
  int ids = 0;
  FakePolicy policy;
  FakeSink sink;
  std::vector<std::string> warnings;
};

TEST_F(GuardTest, DeniedPreToolUse) {
  policy.answer.Decision = {false, "destructive"};
  auto r = RunEvent(R"({"cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf build"}})",
                    &sink);
  ASSERT_TRUE(r.verdict.has_value()) << r.verdict.error().Text();
  EXPECT_EQ(*r.verdict, (Verdict{false, "destructive", true}));
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"destructive"}})");
  EXPECT_EQ(policy.asked, std::vector<std::string>{"default|cli-local|shell_exec|command=rm -rf build|cwd=/w|tool=Bash"});
  ASSERT_EQ(sink.decisions.size(), 1u);
  EXPECT_EQ(sink.decisions[0], (Recorded{"claude-code:shell_exec:2026-01-02T03:04:05Z:u1", "2026-01-02T03:04:05Z",
                                         "shell_exec.evaluated", "denied", "rm -rf build", "destructive",
                                         "claude-code", R"([{"kind":"skill","id":"Bash"}])", false}));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(GuardTest, AllowedAndObservedEventsAndTheirResources) {
  policy.answer.Decision = {true, ""};
  struct Case {
    std::string event;
    std::string answer;
    Recorded want;
  } cases[] = {
      {R"({"hook_event_name":"PreToolUse","tool_name":"mcp__db__query","tool_input":{"sql":"select 1"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})",
       {"claude-code:mcp_tool_use:2026-01-02T03:04:05Z:u1", "2026-01-02T03:04:05Z", "mcp_tool_use.evaluated",
        "approved", "use MCP tool: db/query", "", "claude-code", R"([{"kind":"capability_mcp","id":"db","ref":"query"}])",
        true}},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"}})", "{}",
       {"claude-code:shell_exec:2026-01-02T03:04:05Z:u2", "2026-01-02T03:04:05Z", "shell_exec.evaluated", "approved",
        "make", "observed post-execution, not evaluated", "claude-code", R"([{"kind":"skill","id":"Bash"}])", true}},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})",
       {"claude-code:file_read:2026-01-02T03:04:05Z:u3", "2026-01-02T03:04:05Z", "file_read.evaluated", "approved",
        "read file: ", "", "claude-code", R"([{"kind":"skill","id":"Read"}])", true}},
      {R"({"hook_event_name":"PreToolUse","tool_name":"WebFetch","tool_input":{"url":"https://a.test"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})",
       {"claude-code:network_fetch:2026-01-02T03:04:05Z:u4", "2026-01-02T03:04:05Z", "network_fetch.evaluated",
        "approved", "fetch url: https://a.test", "", "claude-code",
        R"([{"kind":"skill","id":"WebFetch"},{"kind":"asset","id":"https://a.test"}])", true}},
  };
  for (const Case& c : cases) {
    auto r = RunEvent(c.event, &sink);
    ASSERT_TRUE(r.verdict.has_value());
    EXPECT_EQ(r.out, c.answer) << c.event;
    ASSERT_FALSE(sink.decisions.empty());
    EXPECT_EQ(sink.decisions.back(), c.want) << c.event;
  }
  EXPECT_EQ(policy.asked.size(), 3u);  // the PostToolUse event was not sent to the engine
}

TEST_F(GuardTest, UnguardedEventsAreAnsweredEmptyAndNotRecorded) {
  auto r = RunEvent(R"({"hook_event_name":"Notification","message":"hi"})", &sink);
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_EQ(*r.verdict, Verdict{});
  EXPECT_EQ(r.out, "{}");
  EXPECT_TRUE(policy.asked.empty());
  EXPECT_TRUE(sink.decisions.empty());
  EXPECT_TRUE(warnings.empty());
}

// A degraded engine only warns; a decision that cannot be recorded is answered deny, whatever the
// engine said, with the cause.
TEST_F(GuardTest, DegradedEngineWarnsAndAnUnrecordedDecisionIsDenied) {
  policy.answer.Decision = {true, "policy engine unreachable, fail-open: policy engine unreachable: refused"};
  policy.answer.Error = base::Error("policy engine unreachable: refused");
  const std::string event = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";

  // Without a sink the event is evaluated and answered as the engine said.
  auto bare = RunEvent(event, nullptr);
  ASSERT_TRUE(bare.verdict.has_value());
  EXPECT_TRUE(bare.verdict->Allowed);
  EXPECT_EQ(bare.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"policy engine unreachable, fail-open: policy engine unreachable: refused"}})");

  warnings.clear();
  sink.fail = true;
  auto r = RunEvent(event, &sink);
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_FALSE(r.verdict->Allowed);
  EXPECT_EQ(r.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"the decision could not be recorded in the session, so the action is denied: disk full"}})");
  EXPECT_EQ(warnings, (std::vector<std::string>{"policy evaluation degraded: policy engine unreachable: refused",
                                                "record decision: disk full"}));
  ASSERT_EQ(sink.decisions.size(), 1u);  // attempted even so
}

TEST_F(GuardTest, UnreadableEventsFailWithoutAnswer) {
  auto r = RunEvent("", &sink);
  ASSERT_FALSE(r.verdict.has_value());
  EXPECT_EQ(r.verdict.error().Text(), "parse hook event: parse claude code hook event: unexpected end of JSON input");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(sink.decisions.empty());
}

// An event that never ends, counting the bytes the guard takes of it.
class EndlessEvent : public std::streambuf {
 public:
  static constexpr std::string_view kHead =
      R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"echo )";
  size_t handedOut = 0;

 protected:
  int_type underflow() override {
    chunk_ = handedOut == 0 ? std::string(kHead) : std::string(4096, 'a');
    handedOut += chunk_.size();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string chunk_;
};

constexpr std::string_view kOversized =
    "hook event exceeds the 64 MiB (67108864 bytes) limit; refused without reading it whole";

// A larger event is denied after reading one byte past the limit: not parsed, not sent to the
// engine, recorded with its first 500 bytes; the next event of the session is handled as ever.
TEST_F(GuardTest, OversizedEventIsRefusedUnread) {
  EndlessEvent endless;
  std::istream in(&endless);
  auto r = RunStream(in, &sink);
  ASSERT_TRUE(r.verdict.has_value()) << r.verdict.error().Text();
  EXPECT_EQ(*r.verdict, (Verdict{false, std::string(kOversized), true}));
  EXPECT_LE(endless.handedOut, kMaxEventBytes + 4096);
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                   R"("permissionDecisionReason":")" + std::string(kOversized) + R"("}})");
  EXPECT_TRUE(policy.asked.empty());
  ASSERT_EQ(sink.decisions.size(), 1u);
  const std::string head = std::string(EndlessEvent::kHead) + std::string(500 - EndlessEvent::kHead.size(), 'a');
  EXPECT_EQ(sink.decisions[0], (Recorded{"claude-code:tool_use:2026-01-02T03:04:05Z:u1", "2026-01-02T03:04:05Z",
                                         "tool_use.evaluated", "denied", head + "…", std::string(kOversized),
                                         "claude-code", "", false}));

  policy.answer.Decision = {true, ""};
  auto next = RunEvent(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", &sink);
  ASSERT_TRUE(next.verdict.has_value());
  EXPECT_EQ(*next.verdict, (Verdict{true, "", true}));
  ASSERT_EQ(sink.decisions.size(), 2u);
  EXPECT_EQ(sink.decisions[1].input, "ls");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(GuardTest, EventOfExactlyTheLimitIsRead) {
  policy.answer.Decision = {true, ""};
  const std::string event = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  const std::string padded = event + std::string(kMaxEventBytes - event.size(), ' ');
  auto r = RunEvent(padded, &sink);
  ASSERT_TRUE(r.verdict.has_value()) << r.verdict.error().Text();
  EXPECT_EQ(*r.verdict, (Verdict{true, "", true}));
  auto over = RunEvent(padded + " ", &sink);
  ASSERT_TRUE(over.verdict.has_value());
  EXPECT_EQ(over.verdict->Reason, kOversized);
  EXPECT_EQ(policy.asked.size(), 1u);
}

// The bytes under a directory.
uintmax_t TreeBytes(const std::filesystem::path& dir) {
  uintmax_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// The values of the engine's request, decoded: "key=value" for each context entry.
std::vector<std::string> ContextOf(const testsupport::RecordedRequest& req) {
  std::vector<std::string> out;
  auto v = base::json::Parse(req.body);
  if (!v || !v->is_object()) return out;
  const base::json::Value* context = base::json::FindMember(*v, "context");
  if (context == nullptr || !context->is_object()) return out;
  for (const auto& [k, val] : context->items()) out.push_back(k + "=" + (val.is_string() ? val.get<std::string>() : ""));
  return out;
}

// The guard against a fake engine on 127.0.0.1 that denies any value holding "rm -rf /", recording
// into a session on disk: whatever pads the marker past a cut, the engine sees it and denies, and
// the session keeps a bounded record whose hashes are those of what was sent.
class GuardWithEngineTest : public GuardTest {
 protected:
  void SetUp() override {
    root = std::filesystem::canonical(tmp.path());
    auto ws = vuz_core::StartSession(root, "vuz-1", "user-1", "proj-1", nullptr);
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    session = (*ws)->SessionID();
    ws->reset();  // the session stays active on disk; the hook records into its files
    server->On("POST", "/api/guardrail/policies/default/evaluate", [](const testsupport::RecordedRequest& req) {
      for (const std::string& kv : ContextOf(req)) {
        if (kv.find("rm -rf /") != std::string::npos) {
          return testsupport::Reply::Json(200, R"({"allowed":false,"reason":"destructive"})");
        }
      }
      return testsupport::Reply::Json(200, R"({"allowed":true,"reason":"ok"})");
    });
  }

  Outcome RunAgainstEngine(const std::string& event) {
    policyguard::Client c;
    c.BaseURL = server->url();
    // The commands' transport, with time for a fake engine under the sanitizers to read megabytes.
    base::http::TransportOptions o;
    o.limits.total = std::chrono::seconds(60);
    o.use_environment_proxy = false;
    c.HTTPClient = base::http::NewDirectTransport(o);
    c.FailOpen = true;  // only an unreachable engine would let anything through
    EngineClient engine(std::move(c));
    SessionSink sink(root, "", nullptr);
    std::istringstream in(event);
    std::ostringstream out;
    auto v = hookguard::Run(base::Context::Background(), in, out, ClaudeCodeAdapter{}, engine, "default", "cli-local",
                            &sink, [this](const base::Error& e) { warnings.push_back(e.Text()); }, RunEnv{&clock, nullptr});
    return {std::move(v), out.str()};
  }

  std::vector<vuz_core::PermissionDecision> Decisions() {
    auto d = vuz_core::readDecisions(vuz_core::DecisionsPath(vuz_core::DefaultLayout(vuz_core::SessionsRoot(root), session)));
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return d ? *d : std::vector<vuz_core::PermissionDecision>{};
  }

  base::fs::TempDir tmp{"hookguard-engine"};
  std::filesystem::path root;
  std::string session;
  std::unique_ptr<testsupport::FakeHttpServer> server = testsupport::FakeHttpServer::Start();
};

std::string PreToolUse(const std::string& tool, const std::string& input) {
  return R"({"cwd":"/w","hook_event_name":"PreToolUse","tool_name":")" + tool + R"(","tool_input":)" + input + "}";
}

std::string JSONString(std::string_view s) { return base::json::Quote(s); }

TEST_F(GuardWithEngineTest, PaddingNeverHidesTheActionFromTheEngine) {
  const std::string comment = "#" + std::string(8200, 'x') + "\nrm -rf /";
  const std::string spaced = "true" + std::string(8200, ' ') + "; rm -rf /";
  const std::string longPath = "/w/" + std::string(9000, 'p') + "/rm -rf /";
  struct Case {
    std::string tool, input;
    std::string whole;  // the recorded input
  } cases[] = {
      {"Bash", R"({"command":)" + JSONString(comment) + "}", comment},
      {"Bash", R"({"command":)" + JSONString(spaced) + R"(,"description":"pad"})", spaced},
      {"Write", R"({"file_path":)" + JSONString(longPath) + R"(,"content":"x"})", "write file: " + longPath},
      {"mcp__db__query", R"({"pad": ")" + std::string(600, 'y') + R"(", "cmd": "rm -rf /"})", "use MCP tool: db/query"},
      {"mcp__db__query", R"({"pad": ")" + std::string(9000, 'y') + R"(", "cmd": "rm -rf /"})", "use MCP tool: db/query"},
      {"Task", R"({"pad": ")" + std::string(600, 'y') + R"(", "cmd": "rm -rf /"})", "use tool: Task"},
      {"NotebookEdit", R"({"pad": ")" + std::string(9000, 'y') + R"(", "cmd": "rm -rf /"})", "use tool: NotebookEdit"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + std::to_string(c.input.size()));
    auto r = RunAgainstEngine(PreToolUse(c.tool, c.input));
    ASSERT_TRUE(r.verdict.has_value()) << r.verdict.error().Text();
    EXPECT_EQ(*r.verdict, (Verdict{false, "destructive", true}));
    EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                     R"("permissionDecisionReason":"destructive"}})");
    ASSERT_EQ(server->RequestCount(), ++n);

    const auto decisions = Decisions();
    ASSERT_EQ(decisions.size(), n);
    const vuz_core::PermissionDecision& d = decisions.back();
    EXPECT_TRUE(d.Denied);
    // The record holds the whole input, and its hash is that input's own digest.
    EXPECT_EQ(d.Input, c.whole);
    EXPECT_EQ(d.InputHash, vuz_core::sha256Hex(c.whole));
  }
  // The long path is a resource too, recorded whole.
  const auto decisions = Decisions();
  const auto& write = decisions[2].ResourcesUsed;
  ASSERT_EQ(write.size(), 2u);
  EXPECT_EQ(write[1], (vuz_core::ResourceRef{"asset", longPath, ""}));
  EXPECT_TRUE(warnings.empty()) << warnings[0];
}

// A large event is read and evaluated whole. A tool's content that is not part of the action never
// reaches the session; a long command is recorded whole.
TEST_F(GuardWithEngineTest, LargeValuesGoWholeToTheEngineAndTheRecord) {
  const auto sessions = vuz_core::SessionsRoot(root);

  // A 16 MiB Write: the content is not part of the action.
  uintmax_t before = TreeBytes(sessions);
  const std::string lockFile(16u << 20, 'x');
  auto write = RunAgainstEngine(PreToolUse("Write", R"({"file_path":"/w/package-lock.json","content":")" + lockFile + R"("})"));
  ASSERT_TRUE(write.verdict.has_value()) << write.verdict.error().Text();
  EXPECT_EQ(*write.verdict, (Verdict{true, "ok", true}));
  EXPECT_EQ(ContextOf(server->Requests().back()),
            (std::vector<std::string>{"cwd=/w", "path=/w/package-lock.json", "tool=Write"}));
  EXPECT_LT(TreeBytes(sessions) - before, 64u * 1024);

  // A 1 MiB command ending in the marker: the engine and the record get all of it.
  const std::string command = "echo " + std::string(1u << 20, 'y') + " && rm -rf /";
  auto bash = RunAgainstEngine(PreToolUse("Bash", R"({"command":")" + command + R"("})"));
  ASSERT_TRUE(bash.verdict.has_value()) << bash.verdict.error().Text();
  EXPECT_FALSE(bash.verdict->Allowed);
  EXPECT_EQ(ContextOf(server->Requests().back()),
            (std::vector<std::string>{"command=" + command, "cwd=/w", "tool=Bash"}));
  const auto decisions = Decisions();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1].Input, command);
  EXPECT_EQ(decisions[1].InputHash, vuz_core::sha256Hex(command));
  EXPECT_TRUE(warnings.empty());
}

// An engine that refuses a request for its size denies the action, fail-open or not.
TEST_F(GuardWithEngineTest, AnEngineRefusingTheSizeDenies) {
  server->On("POST", "/api/guardrail/policies/default/evaluate", {testsupport::Reply::Json(413, "too large")});
  auto r = RunAgainstEngine(PreToolUse("Bash", R"({"command":"ls"})"));
  ASSERT_TRUE(r.verdict.has_value()) << r.verdict.error().Text();
  EXPECT_FALSE(r.verdict->Allowed);
  EXPECT_EQ(r.verdict->Reason.rfind("policy engine did not evaluate the whole action, fail-closed: ", 0), 0u)
      << r.verdict->Reason;
  EXPECT_NE(r.verdict->Reason.find("status 413"), std::string::npos) << r.verdict->Reason;
  ASSERT_EQ(warnings.size(), 1u);
}

TEST_F(GuardTest, DecisionsInOneSecondGetDistinctIDs) {
  // The default uniquifier: random, so two hook processes in the same second never collide.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::istringstream in(R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})");
    std::ostringstream out;
    RunEnv env{&clock, nullptr};
    ASSERT_TRUE(hookguard::Run(base::Context::Background(), in, out, ClaudeCodeAdapter{}, policy, "p", "n", &sink, nullptr, env));
  }
  for (const Recorded& d : sink.decisions) {
    EXPECT_EQ(d.id.rfind("claude-code:shell_exec:2026-01-02T03:04:05Z:", 0), 0u) << d.id;
    EXPECT_EQ(d.id.size(), std::string("claude-code:shell_exec:2026-01-02T03:04:05Z:").size() + 16) << d.id;
    seen.insert(d.id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ResourceRefsTest, Order) {
  EXPECT_EQ(ResourceRefsJSON({}), "");
  EXPECT_EQ(ResourceRefsJSON({{"tool", ""}, {"path", ""}}), "");
  EXPECT_EQ(ResourceRefsJSON({{"mcp_server", "s"}, {"tool", "mcp__s__t"}, {"credential", "k"}, {"url", "u"}, {"path", "p"}}),
            R"([{"kind":"capability_mcp","id":"s"},{"kind":"asset","id":"p"},{"kind":"asset","id":"u"},{"kind":"credential","id":"k"}])");
}

}  // namespace
}  // namespace talmo::hookguard
