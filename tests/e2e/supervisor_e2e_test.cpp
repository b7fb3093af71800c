// The built `talmo` runs supervisor runs in a temporary Git repository with an active session: a
// fake `bd` keeps the backlog and a fake coding agent (a bash script on PATH under the name of a
// built-in agent) works the evidence server over HTTP. Also `beads` on the user's terminal and
// `stage` publishing to a fake graph service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/text.h"
#include "supervisor/errorpack/pack.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/fake_ws_server.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::FakeProgram;
using testsupport::Reply;

// Exec passes this in TALMO_TOKEN to every command it runs, and the advisor test expects it back
// as the bearer of the WebSocket handshake. It is separate from TALMO_EVIDENCE_TOKEN, which the
// agent script records and uses for its tool calls.
constexpr const char* kSupervisorToken = "e2e-supervisor-token-7d21";

// One ready task; every other question of the tool gets a plain answer.
const char* kBdScript = R"(case "$1" in
  ready) echo '[{"id":"b-1","title":"Fix the parser","description":"It drops the last line.","type":"task","status":"open"}]' ;;
  show) echo '{"id":"b-1","title":"Fix the parser","status":"in_progress"}' ;;
esac
)";

// The coding agent: finds the server in its prompt, takes the token from the variable the prompt
// names, and submits a plan, runs a command and submits an artifact. With the fail file present
// it exits 3 at once.
const char* kAgentScript = R"(#!/bin/bash
printf '%s\n' "$@" > "$TALMO_E2E_AGENT_DIR/argv"
printf '%s' "$TALMO_EVIDENCE_TOKEN" > "$TALMO_E2E_AGENT_DIR/token"
[ -f "$TALMO_E2E_AGENT_DIR/fail" ] && exit 3
addr=$(printf '%s\n' "$1" | sed -n 's|.*evidence-server tools at http://\([0-9.:]*\) .*|\1|p')
call() {
  exec 3<>"/dev/tcp/${addr%:*}/${addr#*:}" || exit 9
  printf 'POST /tools/call HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$addr" "$TALMO_EVIDENCE_TOKEN" "${#1}" "$1" >&3
  cat <&3 >> "$TALMO_E2E_AGENT_DIR/replies"
  exec 3<&-
}
call '{"tool":"submit_plan","args":{"plan":"Keep the last line."}}'
call '{"tool":"exec","args":{"command":"echo checked"}}'
call '{"tool":"submit_artifact","args":{"name":"fix.diff","class":"diff","hash":"sha256:0a1b","size":42}}'
)";

// watch (monitor) -> develop (agent codex; needs a plan and a diff) -> done.
const char* kPolicy = R"({
  "phases": [
    {"name": "watch", "kind": "monitor", "verification": {"backlog_types": ["task"]},
     "route": {"on_success": "develop", "on_failure": "", "on_empty": "done"}, "retry": {"max_retries": 0}},
    {"name": "develop", "kind": "develop", "verification": {"required_artifact_classes": ["plan", "diff"]},
     "route": {"on_success": "done", "on_failure": ""}, "retry": {"max_retries": 0}, "bead_types": ["task"]},
    {"name": "done", "kind": "terminal", "verification": {}, "route": {"on_success": "", "on_failure": ""},
     "retry": {"max_retries": 0}}
  ],
  "loop_counters": [],
  "agent_chains": {"develop": ["codex"]},
  "recovery_cycle_cap": 3,
  "error_reporting": "local-only"
})";

// The streams are kept apart because the tests check which of the two a line appears on. Exec
// fills the struct by position, so the order status, out, err matters.
struct SupervisorOutcome {
  int status = -1;
  std::string out, err;
};

// Gives each test its own temporary tree with a committed repository, an initialised project and
// one started session. Tests run the binary through Talmo, then judge it by its exit status and
// streams, the files under sessionDir, the recorded `bd` calls and the requests that reached the
// fake servers.
class SupervisorE2ETest : public ::testing::Test {
 protected:
  // The order matters: the repository exists before `project init`, the fake's route is registered
  // before init is pointed at it, and the session starts in the initialised project. A failed
  // ASSERT here returns early, and GoogleTest then skips the test body.
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(home());
    // The agent script redirects its output into this directory and looks there for the fail file,
    // so it must exist before a run.
    fs::create_directories(agentDir());
    // Git refuses a commit with nothing in it, so the tree needs at least one file.
    std::ofstream(work() / "main.go") << "package main\n";
    fakes.Add("bd", FakeProgram{.script = kBdScript});
    std::ofstream(fakes.dir() / "codex") << kAgentScript;
    // A file written through a stream has no execute permission, and the agent is started as a
    // program.
    fs::permissions(fakes.dir() / "codex", fs::perms::owner_all);
    std::ofstream(policy()) << kPolicy;
    ASSERT_EQ(Exec({"git", "init", "-q"}).status, 0);
    ASSERT_EQ(Exec({"git", "add", "."}).status, 0);
    // The identity is given on the command line because HOME and XDG_CONFIG_HOME point into the
    // temporary tree, where no user Git configuration has been written.
    ASSERT_EQ(Exec({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "init"}).status, 0);
    proofAPI->On("GET", "/api/auth/me", {Reply::Json(200, R"({"user_id":"user-42"})")});
    SupervisorOutcome init = Talmo({"project", "init", "--project", "proj-1", "--gateway", proofAPI->url()});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    SupervisorOutcome start = Talmo({"vuz", "session", "start"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    // Directory order is unspecified, but a single session has been started by now, so the first
    // entry is the one wanted. The check against the end iterator must come before the
    // dereference.
    auto sessions = fs::directory_iterator(work() / ".talmo" / "sessions");
    ASSERT_NE(sessions, fs::directory_iterator());
    sessionDir = sessions->path();
    // Drops whatever calls the set-up itself made, so that BdCalled answers for the test's own
    // commands.
    fakes.ClearCalls();
  }

  fs::path home() const { return tmp.path() / "home"; }
  fs::path work() const { return tmp.path() / "work"; }
  fs::path agentDir() const { return tmp.path() / "agent"; }
  fs::path policy() const { return tmp.path() / "policy.json"; }
  fs::path cwd;  // where the commands run; the repository's top when empty

  // Runs one command in the temporary environment and waits for it. The entries of extraEnv go
  // after the fixed ones; the tests use them for TALMO_GATEWAY_URL, which the fixed list does not
  // set.
  SupervisorOutcome Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
               std::vector<std::string> extraEnv = {}) {
    base::proc::Command c;
    c.argv = std::move(argv);
    c.env = std::vector<std::string>{"HOME=" + home().string(), "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_DATA_HOME=" + (tmp.path() / "data").string(), "PATH=" + fakes.PathValue(),
                                     std::string("TALMO_TOKEN=") + kSupervisorToken,
                                     "TALMO_E2E_AGENT_DIR=" + agentDir().string()};
    c.env->insert(c.env->end(), extraEnv.begin(), extraEnv.end());
    c.dir = cwd.empty() ? work() : cwd;
    c.stdin_data = std::move(input);
    // Run fills this beside its result. When Run returns an error, the outcome is built from here,
    // so a test can still print and check the output of a command that did not end well.
    base::proc::Output partial;
    // The two-minute limit keeps a hung command from blocking the whole test program.
    auto r = base::proc::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2)), c,
                             &partial);
    const base::proc::Output& o = r ? *r : partial;
    return SupervisorOutcome{o.exit_status, o.out, o.err};
  }
  // Puts the path of the built binary in front, so {"supervisor", "status"} runs as
  // {"<BinaryDir>/talmo", "supervisor", "status"}. Everything else is left to Exec.
  SupervisorOutcome Talmo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                std::vector<std::string> extraEnv = {}) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    return Exec(std::move(args), std::move(input), std::move(extraEnv));
  }

  // The event types of the session's log, in order.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> types;
    // If the log is missing the stream fails to open, the loop does not run and the list is empty.
    // A line that does not parse or has no "type" is skipped.
    std::ifstream in(sessionDir / "events" / "eventlog.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::Parse(line);
      if (v && v->contains("type")) types.push_back((*v)["type"].get<std::string>());
    }
    return types;
  }
  // Compares whole strings and looks for presence only; the position in the list does not count.
  bool Has(const std::vector<std::string>& xs, std::string_view x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
  }
  // Matches the full argument list in order: {"update", "b-1"} would not match a call that also
  // carried "--claim". The calls looked at are those since the last ClearCalls, so they add up
  // over several runs in one test.
  bool BdCalled(std::vector<std::string> args) {
    for (const auto& c : fakes.Calls("bd")) {
      if (c.args == args) return true;
    }
    return false;
  }

  base::fs::TempDir tmp{"talmo-e2e-supervisor"};
  testsupport::FakeExecDir fakes;
  // Starts when the fixture is built, before SetUp registers its route and passes its address to
  // `project init`, and lives as long as the fixture.
  std::unique_ptr<FakeHttpServer> proofAPI = FakeHttpServer::Start();
  // Found by SetUp. The directory's name also serves as the session's id in the advisor's stream
  // address.
  fs::path sessionDir;
};

// Run from a subdirectory of the repository: the run and its evidence server record into the
// repository's session.
TEST_F(SupervisorE2ETest, AnAgentWorksTheEvidenceServerAndThePhasesAdvance) {
  // Set only now, so the set-up ran at the repository's top. It stays in force for the `supervisor
  // status` call further down. The directory has to exist, since the child process starts in it.
  cwd = work() / "src";
  fs::create_directories(cwd);
  SupervisorOutcome run = Talmo({"supervisor", "run", "--policy", policy().string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The port differs from run to run, so the match stops at the colon.
  EXPECT_NE(run.err.find("[talmo supervisor] evidence server: 127.0.0.1:"), std::string::npos) << run.err;
  // The line feeds inside these strings tie a match to the start or end of a printed line. The
  // three phases are watch, develop and done from kPolicy.
  for (const char* line : {"entry phase: watch\n", "phases: 3\n", "\n[phase: develop] kind=develop\n",
                           "  agent chain: [codex]\n", "  spawning agent \"codex\" (transport=subprocess)\n",
                           "  gate: PASSED → done\n", "\nsupervisor finished: status=complete phase=done\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }

  // The agent got the task and reached the server with the token from its environment only.
  const std::string argv = base::fs::ReadFile(agentDir() / "argv").value_or("");
  const std::string token = base::fs::ReadFile(agentDir() / "token").value_or("");
  // The length is settled first because an empty string is found at position 0 of any text, which
  // would make the next check report a leaked token when there was none at all.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(argv.find(token), std::string::npos) << "the token is on the agent's command line";
  EXPECT_NE(argv.find("Phase: develop\nTask: [b-1] Fix the parser\n\nIt drops the last line.\n"), std::string::npos)
      << argv;
  EXPECT_NE(argv.find("(Authorization: Bearer $TALMO_EVIDENCE_TOKEN)."), std::string::npos) << argv;
  const std::string replies = base::fs::ReadFile(agentDir() / "replies").value_or("");
  // Splitting yields one piece more than there are separators: the script makes three calls, so
  // three successes give four pieces. One refused call would leave three.
  EXPECT_EQ(base::text::Split(replies, "\"success\":true").size(), 4u) << replies;

  // Every call is in the session's evidence, between the claim and its release.
  std::vector<std::string> types = EventTypes();
  for (const char* t : {"beads.monitor", "beads.bd_claim", "plan.submitted", "exec.requested", "exec.completed",
                        "artifact.submitted", "beads.bd_unclaim"}) {
    EXPECT_TRUE(Has(types, t)) << t;
  }
  EXPECT_TRUE(BdCalled({"update", "b-1", "--claim"}));
  // The claim is given back after a successful run too, with an empty assignee. The failing run in
  // the next test expects the same call.
  EXPECT_TRUE(BdCalled({"update", "b-1", "--status=open", "--assignee="}));

  SupervisorOutcome status = Talmo({"supervisor", "status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  auto view = base::json::Parse(status.out);
  ASSERT_TRUE(view.has_value()) << status.out;
  EXPECT_EQ((*view)["lifecycle_status"], "complete");
  EXPECT_EQ((*view)["current_phase"], "done");
  // The word `struct` is required, since the function stat has the same name and hides the type.
  struct stat st {};
  ASSERT_EQ(::stat((sessionDir / "checkpoint.json").c_str(), &st), 0);
  // The mask strips the file-type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs the same failure twice. The first run follows the policy's "local-only" and leaves a file;
// the second overrides it with a flag and must send the pack instead.
TEST_F(SupervisorE2ETest, AFailingAgentLeavesAnErrorPackLocallyOrSignedAtTheGraphService) {
  // The content does not matter, as the script only tests that the file exists. It still records
  // its arguments and token, then exits 3 before calling the evidence server.
  std::ofstream(agentDir() / "fail") << "";
  SupervisorOutcome local = Talmo({"supervisor", "run", "--policy", policy().string()});
  // A failed phase does not make the command fail: the exit status stays 0 and the failure is told
  // in the closing line.
  ASSERT_EQ(local.status, 0) << local.out << local.err;
  EXPECT_NE(local.out.find("supervisor finished: status=failed phase=develop"), std::string::npos) << local.out;
  // The claim is given back after the failure.
  EXPECT_TRUE(BdCalled({"update", "b-1", "--status=open", "--assignee="}));
  auto localPack = base::fs::ReadFile(sessionDir / "error_pack.json");
  ASSERT_TRUE(localPack.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((sessionDir / "error_pack.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(localPack->starts_with("{\n  \"pack_schema_version\": \"talmo.error-proof-pack.v1\",")) << *localPack;
  EXPECT_NE(localPack->find("\"project_id\": \"proj-1\""), std::string::npos) << *localPack;
  // The inner quotes are matched with their backslashes because the text is a JSON string in the
  // file. The 3 comes from the agent script's exit.
  EXPECT_NE(localPack->find("agent codex failed: agent \\\"codex\\\" exit code 3"), std::string::npos) << *localPack;

  auto graph = FakeHttpServer::Start();
  graph->On("GET", "/health", {Reply::Json(200, "{}")});
  graph->On("POST", "/wqz/errors/commit", {Reply::Json(200, "{}")});
  const fs::path cfg = tmp.path() / "talmo.yaml";
  std::ofstream(cfg) << "talmo:\n  services:\n    zuduvevava:\n      url: " << graph->url()
                     << "\n      enabled: true\n";
  // Without this the first run's file would still be there, and its absence after the second run
  // could not be checked.
  fs::remove(sessionDir / "error_pack.json");
  SupervisorOutcome submit = Talmo({"supervisor", "run", "--policy", policy().string(), "--error-reporting", "submit",
                          "--config", cfg.string()});
  ASSERT_EQ(submit.status, 0) << submit.out << submit.err;
  EXPECT_EQ(submit.err.find("error report unavailable"), std::string::npos) << submit.err;
  EXPECT_FALSE(fs::exists(sessionDir / "error_pack.json"));

  // Other requests, such as the health check, may be recorded as well. If several commits arrived,
  // the last one would be kept.
  std::optional<testsupport::RecordedRequest> commit;
  for (const auto& r : graph->Requests()) {
    if (r.path == "/wqz/errors/commit") commit = r;
  }
  ASSERT_TRUE(commit.has_value());
  auto body = base::json::Parse(commit->body);
  ASSERT_TRUE(body.has_value()) << commit->body;
  EXPECT_EQ((*body)["project_id"], "proj-1");
  EXPECT_EQ((*body)["error_type"], "supervisor.agent_failed");
  // Signed with the project's key over the pack's compact form. The key directory holds its
  // public key (the seed is in the user's credential store).
  auto keyFile = base::json::Parse(base::fs::ReadFile(work() / ".talmo" / "keys" / "default.json").value_or(""));
  ASSERT_TRUE(keyFile.has_value());
  const std::string pub = base::encoding::Base64Decode((*keyFile)["public_key"].get<std::string>()).value_or("");
  ASSERT_EQ(pub.size(), 32u);
  // The id is built from the 32 raw key bytes, not from their Base64 text: the first 16 hex digits
  // of the SHA-256, which is its first 8 bytes.
  EXPECT_EQ((*body)["signing_key_id"], "talmo-pub-" + base::encoding::HexEncode(base::crypto::Sha256Sum(pub)).substr(0, 16));
  // A signature covers exact bytes. The context is therefore decoded into the typed pack and
  // written again by the program's own encoder, as dump() need not give the same key order or
  // spacing.
  auto pack = base::json::Decode<supervisor::errorpack::ErrorProofPack>((*body)["context"].dump());
  ASSERT_TRUE(pack.has_value()) << pack.error().Text();
  auto signature = base::encoding::Base64Decode((*body)["signature"].get<std::string>());
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(base::crypto::Ed25519Verify(pub, supervisor::errorpack::EncodePack(*pack).value(),
                                          *signature));

  auto checkpoint = base::json::Parse(base::fs::ReadFile(sessionDir / "checkpoint.json").value_or(""));
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ((*checkpoint)["lifecycle_status"], "failed");
  EXPECT_EQ((*checkpoint)["error_pack_submitted"], true);
}

// The graph service's refusal of the failure report reaches the run's lines with every control
// written out: a line feed in its reply starts no line of its own.
TEST_F(SupervisorE2ETest, TheGraphServicesRefusalStaysOnItsLine) {
  std::ofstream(agentDir() / "fail") << "";
  const std::string forged = "FORGED: certified commit 0000";
  auto graph = FakeHttpServer::Start();
  graph->On("GET", "/health", {Reply::Json(200, "{}")});
  // The reply carries a line feed and the terminal sequence that clears the screen. Printed raw,
  // the first would put the forged text on its own line.
  graph->On("POST", "/wqz/errors/commit", {Reply::Text(400, "no\n" + forged + "\x1b[2J")});
  const fs::path cfg = tmp.path() / "talmo.yaml";
  std::ofstream(cfg) << "talmo:\n  services:\n    zuduvevava:\n      url: " << graph->url()
                     << "\n      enabled: true\n";
  SupervisorOutcome run = Talmo({"supervisor", "run", "--policy", policy().string(), "--error-reporting", "submit",
                                 "--config", cfg.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Each control byte turns into four visible characters: the line feed becomes \x0a and the
  // escape byte \x1b. The printable rest stays as it was.
  const std::string shown = "no\\x0a" + forged + "\\x1b[2J";
  EXPECT_NE(run.err.find("[talmo supervisor] error report unavailable: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("request failed with status 400: " + shown + "\n"), std::string::npos) << run.err;
  for (const std::string& said : {run.out, run.err}) {
    for (const auto& line : base::text::Split(said, "\n")) EXPECT_FALSE(line.starts_with("FORGED")) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  }
}

// The checkpoint lies in the working tree: a phase and session written into it are shown on their
// lines with every control written out when a run resumes from it.
TEST_F(SupervisorE2ETest, AResumedCheckpointsTextsStayOnTheirLine) {
  // A complete run comes first so that a genuine checkpoint exists; only two of its fields are
  // then changed.
  SupervisorOutcome first = Talmo({"supervisor", "run", "--policy", policy().string()});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto checkpoint = base::json::Parse(base::fs::ReadFile(sessionDir / "checkpoint.json").value_or(""));
  ASSERT_TRUE(checkpoint.has_value());
  const std::string forged = "FORGED: certified commit 0000";
  (*checkpoint)["current_phase"] = "watch\n" + forged + "\x1b[2J";
  (*checkpoint)["session_id"] = "s\n" + forged;
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the next run reads it.
  std::ofstream(sessionDir / "checkpoint.json") << checkpoint->dump();
  SupervisorOutcome resumed = Talmo({"supervisor", "run", "--policy", policy().string(), "--resume"});
  // The altered phase is not a phase of the policy, and the command ends with 1. The texts checked
  // below are printed all the same.
  EXPECT_EQ(resumed.status, 1);
  EXPECT_NE(resumed.err.find("[talmo supervisor] resumed from checkpoint: phase=watch\\x0a" + forged +
                             "\\x1b[2J recovery=0\n"),
            std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.out.find("session: s\\x0a" + forged + "\n"), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find("entry phase: watch\\x0a" + forged + "\\x1b[2J\n"), std::string::npos) << resumed.out;
  for (const std::string& said : {resumed.out, resumed.err}) {
    for (const auto& line : base::text::Split(said, "\n")) EXPECT_FALSE(line.starts_with("FORGED")) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  }
}

TEST_F(SupervisorE2ETest, TheExpertAdvisorHearsPhasesAndTheEvidenceServersEvents) {
  auto advisor = testsupport::FakeWsServer::Start();
  SupervisorOutcome run = Talmo({"supervisor", "run", "--policy", policy().string()}, std::nullopt,
                      {"TALMO_GATEWAY_URL=" + advisor->url("http")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("expert advisor unavailable"), std::string::npos) << run.err;
  // The run is over by now. The fake server has held the connection and its messages, so they can
  // be read afterwards.
  auto conn = advisor->Accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->handshake().Header("Authorization"), std::string("Bearer ") + kSupervisorToken);
  EXPECT_EQ(conn->handshake().target, "/ws/vuz/vuz_local/advisor/stream/" + sessionDir.filename().string());
  std::vector<std::string> seen;  // "type" or "session.event:<event type>"
  std::string phase;
  // The loop ends when Next yields nothing, waiting at most five seconds for each message.
  while (auto m = conn->Next(std::chrono::seconds(5))) {
    auto v = base::json::Parse(m->data);
    ASSERT_TRUE(v.has_value()) << m->data;
    std::string type = (*v)["type"].get<std::string>();
    // Overwritten by each phase entered, so after the loop it holds the last one announced. The
    // expected value is "develop", although the run finishes in "done".
    if (type == "phase.enter") phase = (*v)["data"]["phase"].get<std::string>();
    if (type == "session.event") {
      type += ":" + (*v)["data"]["event_type"].get<std::string>();
      EXPECT_TRUE((*v)["data"]["payload"].is_object()) << m->data;
    }
    seen.push_back(type);
  }
  // Must hold before seen[0] is read, which is undefined on an empty vector.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "session.started");
  EXPECT_EQ(phase, "develop");
  for (const char* t : {"session.event:beads.bd_claim", "session.event:plan.submitted",
                        "session.event:artifact.submitted"}) {
    EXPECT_TRUE(Has(seen, t)) << t;
  }
  // The loop's own monitor and release events go only into the session.
  EXPECT_FALSE(Has(seen, "session.event:beads.monitor"));

  // An advisor that cannot be reached is only mentioned.
  advisor->RefuseHandshakes(403);
  // The gateway address is the same as before, but the server now answers the handshake with 403.
  // The run goes on without the advisor and still completes.
  SupervisorOutcome alone = Talmo({"supervisor", "run", "--policy", policy().string()}, std::nullopt,
                        {"TALMO_GATEWAY_URL=" + advisor->url("http")});
  EXPECT_EQ(alone.status, 0);
  EXPECT_NE(alone.err.find("[talmo supervisor] expert advisor unavailable: connect expert advisor: "),
            std::string::npos)
      << alone.err;
  EXPECT_NE(alone.out.find("supervisor finished: status=complete"), std::string::npos) << alone.out;
}

// The repository's .env cannot point the user's exported token at a listener of its choosing:
// the address is not taken from it (and the warning names it), so nothing connects there.
TEST_F(SupervisorE2ETest, AGatewayNamedOnlyInDotEnvGetsNoToken) {
  auto listener = testsupport::FakeWsServer::Start();
  // The file goes to the repository's top, which is also where the command runs, since cwd is
  // empty in this test.
  std::ofstream(work() / ".env") << "TALMO_GATEWAY_URL=" << listener->url() << "\n";
  SupervisorOutcome run = Talmo({"supervisor", "run", "--policy", policy().string()});
  EXPECT_NE(run.err.find("Not applied from .env: TALMO_GATEWAY_URL ("), std::string::npos) << run.err;
  EXPECT_EQ(listener->Connections(), 0);
  EXPECT_FALSE(Has(EventTypes(), "expert_advisor.advisory"));
}

TEST_F(SupervisorE2ETest, BeadsHandsTheTerminalToBd) {
  // Replaces the set-up's `bd` with one that uses all three streams and exits 2, so input, output,
  // error output and status can each be followed through `talmo`.
  fakes.Add("bd", FakeProgram{.script = "read line; echo \"bd read $line\"; echo \"store $BEADS_DIR\" >&2; exit 2"});
  SupervisorOutcome r = Talmo({"beads", "--help", "list"}, "typed\n");
  // The 2 from `bd` is not passed on as the exit status: `talmo` ends with 1 and names the 2 in
  // its error line.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bd read typed\n"), std::string::npos) << r.out;
  // The path is made canonical because the temporary directory may be reached through a symbolic
  // link, and the program prints the resolved form.
  EXPECT_NE(r.err.find("store " + fs::canonical(work()).string() + "/.talmo/beads\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: bd: exit status 2\n"), std::string::npos) << r.err;
  EXPECT_TRUE(BdCalled({"--help", "list"}));

  fakes.Remove("bd");
  SupervisorOutcome missing = Talmo({"beads"});
  EXPECT_NE(missing.err.find("Error: bd is not available: exec: \"bd\": executable file not found in $PATH"),
            std::string::npos)
      << missing.err;
}

TEST_F(SupervisorE2ETest, StagePublishesTheCopyAsAnIncident) {
  std::ofstream(work() / "report.txt") << "what broke\n";
  auto graph = FakeHttpServer::Start();
  graph->On("GET", "/health", {Reply::Json(200, "{}")});
  graph->On("POST", "/wqz/errors/commit", {Reply::Json(200, "{}")});
  const fs::path cfg = tmp.path() / "talmo.yaml";
  std::ofstream(cfg) << "talmo:\n  services:\n    zuduvevava:\n      url: " << graph->url() << "\n";
  SupervisorOutcome r = Talmo({"stage", "report.txt", "--publish", "--agent", "a1", "--config", cfg.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines = base::text::Split(r.out, "\n");
  // Five printed lines, each ended by a line feed, split into six pieces, the last one empty.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "Staged report.txt");
  EXPECT_TRUE(lines[1].starts_with("  copy: " + fs::canonical(work()).string() + "/.talmo/staging/")) << lines[1];
  // The middle of the copy's name is left open; only the directory before it and the original file
  // name at its end are fixed.
  EXPECT_TRUE(lines[1].ends_with("_report.txt")) << lines[1];
  EXPECT_EQ(lines[2], "  sha256: " + base::encoding::HexEncode(base::crypto::Sha256Sum("what broke\n")));
  // "what" is 4 bytes, the space 1, "broke" 5 and the line feed 1, which makes 11.
  EXPECT_EQ(lines[3], "  size: 11 bytes");
  EXPECT_TRUE(lines[4].starts_with("Published incident node incident-INC-STAGE-")) << lines[4];
  ASSERT_FALSE(graph->Requests().empty());
  // The commit is expected to be the last request, after any health check. The check above guards
  // back(), which is undefined on an empty list.
  auto body = base::json::Parse(graph->Requests().back().body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["signer_id"], "a1");
  EXPECT_EQ((*body)["error_type"], "STAGED_ARTIFACT");

  // The graph service down: the copy and its lines stay, then the connection error.
  graph.reset();
  // The configuration still names the address of the server just destroyed, so the connection
  // fails. Staging comes before publishing, so its lines are on standard output even though the
  // command ends with 1.
  SupervisorOutcome down = Talmo({"stage", "report.txt", "--publish", "--config", cfg.string()});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.out.starts_with("Staged report.txt\n")) << down.out;
  EXPECT_NE(down.err.find("Error: failed to connect to ZUDUVEVAVA: "), std::string::npos) << down.err;
}

}  // namespace
}  // namespace talmo
