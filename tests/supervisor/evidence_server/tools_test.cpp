// The tools over HTTP: their answers and exactly what each records.
#include <set>

#include "fixture.h"
#include "base/git.h"
#include "base/text.h"
#include "policyguard/client.h"
#include "supervisor/evidence_server/limit_writer.h"
#include "support/fake_http_server.h"

namespace talmo::supervisor::evidence_server::testing {
namespace {

namespace json = base::json;
using testsupport::FakeProgram;

// The resources column of a shell decision, compared byte for byte at the end of both the denied
// and the approved record.
constexpr const char* kExecResources = R"([{"kind":"skill","id":"exec"}])";

std::string Compact(const json::Value& v) { return json::Marshal(v); }

// The deny-list is a prefix match made after leading blanks are skipped. "sudo" needs nothing
// after it, so "sudoku" is denied too, while "su" and "nc" do not match inside a longer word: "su
// root" and "nc -l 1" are denied, "sus" and "ncdu" pass. A listed word further along the line, as
// in "echo sudo", does not count.
TEST_F(ServerTest, ExecDenyListChecksTheTrimmedPrefix) {
  StartServer();
  struct Case {
    const char* command;
    bool denied;
  };
  for (const Case& c : {Case{"  sudo ls", true}, Case{"sudoku", true}, Case{"\tgit push origin", true},
                        Case{"su root", true}, Case{"nc -l 1", true}, Case{"docker ps", true},
                        Case{"echo sudo", false}, Case{"sus", false}, Case{"ncdu", false}, Case{"git status", false}}) {
    // The allowed commands really go to the shell, and some of them, such as "sus", may not exist
    // on the machine. For these the test just rules out the deny-list error and makes no claim
    // about success.
    auto v = Call("exec", json::Marshal(json::Value{{"command", c.command}}));
    if (c.denied) {
      EXPECT_EQ(v.at("success"), false) << c.command;
      // The answer quotes the command as it was sent: "  sudo ls" keeps the two leading blanks
      // that the matching skipped.
      EXPECT_EQ(v.at("error"), std::string("command is on the static deny-list: ") + c.command);
      EXPECT_FALSE(v.contains("event_id"));
      EXPECT_FALSE(v.contains("result"));
    } else {
      EXPECT_NE(v.value("error", ""), std::string("command is on the static deny-list: ") + c.command);
    }
  }
  auto all = recorder_.All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].kind, "decision");
  // The id carries the guards' random suffix: decisions within one second stay apart.
  const std::string prefix = std::string("evidence-server:exec:") + kCallTime + ":";
  std::set<std::string> ids;
  for (const Recorded& r : all) {
    // The allowed commands leave their request and completion events in the same recorder, so
    // other kinds are skipped here.
    if (r.kind != "decision") continue;
    EXPECT_TRUE(r.type.starts_with(prefix)) << r.type;
    // The size check fixes the suffix at 16 characters, and the search that starts at the end of
    // the prefix limits them to lowercase hex digits.
    EXPECT_EQ(r.type.size(), prefix.size() + 16) << r.type;
    EXPECT_EQ(r.type.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << r.type;
    ids.insert(r.type);
  }
  EXPECT_EQ(ids.size(), 6u);  // one for each denied command, all in the same second
  // The first case is a denied one, so the first record is its decision. Its columns are time,
  // type, verdict, command, reason, the server's name, a flag that is false here and true on an
  // approval, and the resources. The command is recorded with its leading blanks.
  EXPECT_EQ(all[0].body, std::string(kCallTime) + "|exec.evaluated|denied|  sudo ls|command on static deny-list|" +
                             "evidence-server|false|" + kExecResources);
}

// A run leaves two events, exec.requested and then exec.completed. The two runs here make four
// events, and the call without a usable command adds none.
TEST_F(ServerTest, ExecRunsTheCommandAndRecordsItsRun) {
  StartServer();
  auto v = Call("exec", R"({"command":"echo hello"})");
  EXPECT_EQ(Compact(v.at("result")), R"({"exit_code":0,"stderr":"","stdout":"hello\n"})");
  EXPECT_EQ(v.at("success"), true);
  const std::string id = v.at("event_id").get<std::string>();
  // The id is "ev_", eight characters, a dash and three more: 3 + 8 + 1 + 3 = 15, which puts the
  // dash at index 11.
  EXPECT_EQ(id.size(), 15u);
  EXPECT_TRUE(id.starts_with("ev_"));
  EXPECT_EQ(id[11], '-');

  // A non-zero exit makes the call fail, but the command did run, so the answer still carries both
  // its result and an event_id, unlike a refusal.
  auto failed = Call("exec", R"({"command":"echo oops >&2; exit 2"})");
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("error"), "command exited non-zero");
  EXPECT_EQ(Compact(failed.at("result")), R"({"exit_code":2,"stderr":"oops\n","stdout":""})");
  EXPECT_TRUE(failed.contains("event_id"));

  // A command of the wrong JSON type is treated like a missing one; the number 5 is not turned
  // into text.
  auto empty = Call("exec", R"({"command":5})");
  EXPECT_EQ(empty.at("error"), "command is required");

  auto all = recorder_.All();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].type, "exec.requested");
  EXPECT_EQ(all[0].body, std::string(R"({"command":"echo hello","requested_at":")") + kCallTime + "\"}");
  EXPECT_EQ(all[1].type, "exec.completed");
  // The completion event holds the command and its exit code but not what it printed; the output
  // is found in the answer.
  EXPECT_EQ(all[1].body, R"({"command":"echo hello","executed":true,"exit_code":0})");
  // The JSON writer escapes <, > and & as the event log expects.
  EXPECT_EQ(all[3].body, R"({"command":"echo oops \u003e\u00262; exit 2","executed":true,"exit_code":2})");
}

// The output comes in pipe-sized pieces that fill the limit exactly: the cut is still marked.
TEST_F(ServerTest, ExecOutputIsHeldToOneMebibyte) {
  // The pipeline prints 2097152 bytes, twice the limit of 1048576. An exit code of 0 shows that
  // the output was read to its end after the limit was reached: had the pipe been closed early, tr
  // would have been stopped by a signal.
  CommandOutput out = runShellCommand(base::Context::Background(), "head -c 2097152 /dev/zero | tr '\\0' a");
  EXPECT_EQ(out.ExitCode, 0);
  // The marker comes on top of the limit and is not taken out of it, so a cut output is longer
  // than kOutputLimit by the marker's size.
  ASSERT_EQ(out.Stdout.size(), kOutputLimit + kTruncatedMarker.size());
  EXPECT_EQ(out.Stdout.substr(0, kOutputLimit), std::string(kOutputLimit, 'a'));
  EXPECT_TRUE(out.Stdout.ends_with("\xE2\x80\xA6[truncated]"));
  // The ellipsis takes three bytes in UTF-8 and "[truncated]" eleven, hence 14.
  EXPECT_EQ(kTruncatedMarker.size(), 14u);
}

// Write returns the full length it was given even when it drops bytes, so a caller copying a
// stream sees no short write and goes on reading. Reaching the limit exactly is not yet a cut: the
// marker appears once a later byte has been dropped, and further drops do not repeat it.
TEST(LimitWriterTest, KeepsWhatFitsMarksTheCutOnceAndReportsEverything) {
  limitWriter w = newLimitWriter(5);
  EXPECT_EQ(w.Write("abc"), 3u);
  EXPECT_EQ(w.Write("de"), 2u);  // fits exactly
  EXPECT_EQ(w.String(), "abcde");
  EXPECT_EQ(w.Write("f"), 1u);  // full: dropped, and the cut is marked
  EXPECT_EQ(w.Write("g"), 1u);
  EXPECT_EQ(w.String(), "abcde" + std::string(kTruncatedMarker));
  // Two of the four bytes are taken by "ab", so two are left for the six-byte piece. They hold the
  // first two of the ellipsis's three bytes, because the limit counts bytes and not characters.
  // The kept text may therefore end in an incomplete character.
  limitWriter cut = newLimitWriter(4);
  EXPECT_EQ(cut.Write("ab"), 2u);
  EXPECT_EQ(cut.Write("\xE2\x80\xA6xyz"), 6u);  // cut inside the character
  EXPECT_EQ(cut.Write("more"), 4u);
  EXPECT_EQ(cut.String(), std::string("ab\xE2\x80") + std::string(kTruncatedMarker));
}

// When the shell itself cannot be started, the exit code is -1, which no command can return since
// a shell's status lies between 0 and 255. Both streams stay empty, so the code is the sole sign
// of the failure.
TEST_F(ServerTest, ExecWithoutShellAnswersMinusOne) {
  env_.Set("PATH", fakes_.PathValue(""));
  CommandOutput out = runShellCommand(base::Context::Background(), "true");
  EXPECT_EQ(out.ExitCode, -1);
  EXPECT_EQ(out.Stdout, "");
  EXPECT_EQ(out.Stderr, "");
}

// A fake policy engine that answers each evaluation with `reply`.
class ExecPolicyTest : public ServerTest {
 protected:
  // The engine's reply and the client's address must be in place before StartServer, since the
  // server is given a pointer to client_ in its options. clientFailOpen sets the client's own
  // choice for an engine that fails, which one test turns on to show that exec does not follow it.
  void StartWithEngine(testsupport::Reply reply, bool clientFailOpen) {
    engine_->On("POST", "/api/guardrail/policies/pol-1/evaluate", {std::move(reply)});
    client_.BaseURL = engine_->url();
    client_.HTTPClient = policyguard::NewTransport();
    client_.FailOpen = clientFailOpen;
    Options o;
    o.Policy = ExecPolicy{&client_, "pol-1", "node-1"};
    StartServer(o);
  }
  std::unique_ptr<testsupport::FakeHttpServer> engine_ = testsupport::FakeHttpServer::Start();
  policyguard::Client client_;
};

// The decision is recorded first, then the request, then the completion, which makes three records
// for one approved command.
TEST_F(ExecPolicyTest, AllowedCommandRunsAfterTheEngineApproves) {
  StartWithEngine(testsupport::Reply::Json(200, R"({"allowed":true,"reason":"ok"})"), false);
  auto v = Call("exec", R"({"command":"echo hi"})");
  EXPECT_EQ(v.at("success"), true);
  auto reqs = engine_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"action":"shell_exec","context":{"command":"echo hi"},"node_id":"node-1"})");
  auto all = recorder_.All();
  ASSERT_EQ(all.size(), 3u);
  // The engine's reason, "ok", is carried into the decision, and the flag before the resources is
  // true.
  EXPECT_EQ(all[0].body, std::string(kCallTime) + "|exec.evaluated|approved|echo hi|ok|evidence-server|true|" +
                             kExecResources);
  EXPECT_EQ(all[1].type, "exec.requested");
  // The description promises exactly this.
  auto tools = json::Parse(Send("GET", "/tools").body).value();
  // The tool is picked by its position in the list, index 2, so adding a tool ahead of exec would
  // break this check and the one in ExecDescriptionClaimsNoBoundary.
  EXPECT_NE(tools.at("tools")[2].at("description").get<std::string>().find("policy engine"), std::string::npos);
}

// The command would create a file in the work directory, so the missing file proves that it never
// started. The decision is the single record: a denied command gets no exec.requested event.
TEST_F(ExecPolicyTest, DeniedCommandDoesNotRun) {
  StartWithEngine(testsupport::Reply::Json(200, R"({"allowed":false,"reason":"no network tools"})"), false);
  auto v = Call("exec", R"({"command":"touch ran"})");
  EXPECT_EQ(v.at("success"), false);
  EXPECT_EQ(v.at("error"), "command denied by policy engine: no network tools");
  EXPECT_FALSE(v.contains("event_id"));
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran"));
  auto all = recorder_.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, "decision");
}

// Nothing runs unrecorded: an approved command whose decision cannot be recorded is refused.
TEST_F(ExecPolicyTest, ApprovedCommandThatCannotBeRecordedDoesNotRun) {
  StartWithEngine(testsupport::Reply::Json(200, R"({"allowed":true,"reason":"ok"})"), false);
  // The engine has approved by now, so the refusal can come from nothing but the failed record.
  recorder_.decisionError = "disk full";
  auto v = Call("exec", R"({"command":"touch ran"})");
  EXPECT_EQ(v.at("success"), false);
  EXPECT_EQ(v.at("error"), "command denied: the decision could not be recorded in the session, so the action is "
                           "denied: disk full");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran"));
  EXPECT_TRUE(recorder_.All().empty());
}

// A status of 500 counts as an unreachable engine. The client is set to let commands through in
// that case, yet exec still refuses, so the outcome does not depend on how the client was
// configured.
TEST_F(ExecPolicyTest, UnreachableEngineRefusesEvenWhenTheClientWouldFailOpen) {
  StartWithEngine(testsupport::Reply::Json(500, "{}"), true);
  auto v = Call("exec", R"({"command":"touch ran"})");
  EXPECT_EQ(v.at("success"), false);
  EXPECT_EQ(v.at("error"),
            "command denied by policy engine: policy engine unreachable, fail-closed: policy engine returned status 500");
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran"));
}

// Without an engine the description must say that the deny-list is no boundary and must not
// mention a policy engine, the reverse of what AllowedCommandRunsAfterTheEngineApproves expects.
TEST_F(ServerTest, ExecDescriptionClaimsNoBoundary) {
  StartServer();
  auto tools = json::Parse(Send("GET", "/tools").body).value();
  const std::string d = tools.at("tools")[2].at("description").get<std::string>();
  EXPECT_NE(d.find("not a security boundary"), std::string::npos) << d;
  EXPECT_EQ(d.find("policy engine"), std::string::npos) << d;
}

// A read's argument list: the pinned settings, the subcommand, the diff and submodule options,
// then `rest`.
std::vector<std::string> ReadArgs(const std::string& subcommand, const std::vector<std::string>& rest) {
  // The settings have to come ahead of the subcommand, because git takes its global options there
  // and reads what follows as options of the subcommand.
  std::vector<std::string> args = base::git::ReadSettings();
  args.push_back(subcommand);
  args.insert(args.end(), {"--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=dirty"});
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST_F(ServerTest, GitReadRunsGitWithoutAShell) {
  // The fake prints two variables from its own environment, which lets the answer show what git
  // was really given: optional locks are off, and the external diff program set on the next line
  // has been removed.
  fakes_.Add("git", FakeProgram{0, "", "", "printf 'locks=%s extdiff=%s\\n' \"$GIT_OPTIONAL_LOCKS\" "
                                           "\"$GIT_EXTERNAL_DIFF\""});
  env_.Set("GIT_EXTERNAL_DIFF", "/bin/false");
  StartServer();
  // The arguments mix types on purpose. The number 1 is dropped and the string "1" kept, so git
  // sees a single "1", and "$(touch x)" arrives as plain text because no shell expands it.
  auto v = Call("git_read", R"j({"subcommand":"log","args":["-n",1,"1","$(touch x)"]})j");
  EXPECT_EQ(v.at("success"), true);
  // The command shown in the answer and in the event is the short form, without the pinned
  // settings and options that the fake actually receives.
  EXPECT_EQ(Compact(v.at("result")),
            R"j({"command":"git log -n 1 $(touch x)","exit_code":0,"stderr":"","stdout":"locks=0 extdiff=\n"})j");
  auto calls = fakes_.Calls("git");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, ReadArgs("log", {"-n", "1", "$(touch x)"}));
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "x"));
  auto all = recorder_.All();
  // A read leaves one event, git.read, where a shell command leaves two.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, "git.read");
  EXPECT_EQ(all[0].body, std::string(R"j({"command":"git log -n 1 $(touch x)","read_at":")j") + kCallTime + "\"}");

  fakes_.Add("git", 128, "", "fatal: bad\n");
  // Here args is a string and not an array, so it is ignored: git runs as a bare "show" and "HEAD"
  // never reaches it.
  auto failed = Call("git_read", R"({"subcommand":"show","args":"HEAD"})");
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("error"), "git read exited non-zero");
  EXPECT_EQ(Compact(failed.at("result")), R"({"exit_code":128,"stderr":"fatal: bad\n","stdout":""})");
  EXPECT_TRUE(failed.contains("event_id"));
  EXPECT_EQ(fakes_.Calls("git").back().args, ReadArgs("show", {}));
}

// Both checks come before the event and the process: the subcommand must be a read, and even a
// read subcommand may not carry an option such as --output, which makes git write a file.
TEST_F(ServerTest, GitReadRefusalRunsNothingAndRecordsNothing) {
  StartServer();
  auto v = Call("git_read", R"({"subcommand":"push","args":["origin"]})");
  EXPECT_EQ(v.at("success"), false);
  EXPECT_EQ(v.at("error"), "git_read excludes write commands: push");
  EXPECT_FALSE(v.contains("event_id"));
  auto opt = Call("git_read", R"({"subcommand":"diff","args":["--output=/tmp/x"]})");
  EXPECT_EQ(opt.at("error"), "git_read refuses argument: --output=/tmp/x");
  EXPECT_TRUE(recorder_.All().empty());
  EXPECT_TRUE(fakes_.Calls().empty());
}

// With no policy engine to record a decision, the request event is the command's only record:
// a command whose request cannot be recorded is not run.
TEST_F(ServerTest, ExecRunsNothingItCannotRecord) {
  StartServer();
  recorder_.eventError = "event log unwritable";
  auto v = Call("exec", R"({"command":"touch ran"})");
  EXPECT_EQ(v.at("success"), false);
  EXPECT_EQ(v.at("error"), "command not run: its request could not be recorded: event log unwritable");
  EXPECT_FALSE(v.contains("event_id"));
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran"));
  // Running the same command once the recorder works again shows that the file was missing earlier
  // because of the refusal, not because the command fails by itself.
  recorder_.eventError.clear();
  EXPECT_EQ(Call("exec", R"({"command":"touch ran"})").at("success"), true);
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "ran"));
}

// A name that cannot be one file of the artifacts directory is refused before anything is recorded.
TEST_F(ServerTest, SubmitArtifactRefusesNamesThatAreNoPlainFileName) {
  StartServer();
  // The names cover a parent path, an absolute path, a separator, a directory entry, a reserved
  // name and a length of 256, one above the 255 bytes that common file systems allow.
  // "session.beads.json" gets this general refusal, so it is caught ahead of the check on the
  // ending that is tested next.
  for (const std::string& name : {std::string("../x.md"), std::string("/etc/passwd"), std::string("a/b"),
                                  std::string(".."), std::string("session.beads.json"), std::string(256, 'n')}) {
    auto v = Call("submit_artifact", json::Marshal(json::Value{{"name", name}, {"class", "report"}, {"hash", "h"}}));
    EXPECT_EQ(v.at("success"), false) << name;
    EXPECT_NE(v.value("error", "").find("submit the artifact under a plain file name of its own"), std::string::npos)
        << v.value("error", "");
    EXPECT_FALSE(v.contains("event_id"));
  }
  // Nor does the agent's submission take the name or class of talmo's own work-item snapshot: any
  // name ending in ".beads.json" is of that class in the bundle (one with a Cyrillic "е" too).
  for (const std::string name : {"work.beads.json", "s\xd0\xb5ssion.beads.json"}) {
    // The Cyrillic letter makes the second name differ from "session.beads.json" byte for byte, so
    // a comparison with that one name would let it through. Here the ending decides.
    auto v = Call("submit_artifact", json::Marshal(json::Value{{"name", name}, {"class", "report"}, {"hash", "h"}}));
    EXPECT_EQ(v.at("success"), false);
    EXPECT_EQ(v.value("error", ""), "artifact name " + base::text::Quote(name) +
                                        " ends in \".beads.json\", the ending of the work-item snapshot talmo "
                                        "records itself; submit the artifact under another name");
  }
  // The name is acceptable this time, so the class alone causes the refusal.
  auto v = Call("submit_artifact", R"({"name":"work.json","class":"beads","hash":"h"})");
  EXPECT_EQ(v.at("success"), false);
  EXPECT_EQ(v.value("error", ""),
            "artifact class \"beads\" is the class of the work-item snapshot talmo records itself; submit the "
            "artifact with another class");
  EXPECT_TRUE(recorder_.All().empty());
}

TEST_F(ServerTest, SubmitPlanAndArtifact) {
  StartServer();
  auto plan = Call("submit_plan", R"({"plan":"step 1"})");
  EXPECT_EQ(Compact(plan.at("result")), R"({"status":"plan recorded"})");
  EXPECT_TRUE(plan.contains("event_id"));
  EXPECT_EQ(Call("submit_plan", R"({"plan":""})").at("error"), "plan text is required");

  // A fractional size loses its fraction, 12.9 becoming 12, while a size sent as a string is not
  // parsed and counts as 0. Neither makes the submission fail.
  auto art = Call("submit_artifact", R"({"name":"a.txt","class":"code","hash":"sha256:01","size":12.9})");
  EXPECT_EQ(art.at("success"), true);
  EXPECT_EQ(Compact(art.at("result")), R"({"artifact":"a.txt","status":"recorded"})");
  auto noSize = Call("submit_artifact", R"({"name":"b","class":"code","hash":"h","size":"12"})");
  EXPECT_EQ(noSize.at("success"), true);
  EXPECT_EQ(Call("submit_artifact", R"({"name":"b","class":"code"})").at("error"),
            "name, class, and hash are required");

  auto all = recorder_.All();
  // The plan gives one record and the two accepted artifacts give two each, an artifact entry
  // followed by its artifact.submitted event: 1 + 2 + 2 = 5. The two refused calls add nothing.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].body, std::string(R"({"plan":"step 1","submitted_at":")") + kCallTime + "\"}");
  EXPECT_EQ(all[1].kind, "artifact");
  EXPECT_EQ(all[1].body, "code|sha256:01|12");
  EXPECT_EQ(all[2].type, "artifact.submitted");
  EXPECT_EQ(all[2].body, R"({"class":"code","hash":"sha256:01","name":"a.txt","size":12})");
  EXPECT_EQ(all[3].body, "code|h|0");

  // If the artifact entry cannot be stored, no artifact.submitted event follows, so the count
  // stays at 5.
  recorder_.artifactError = "disk full";
  auto failed = Call("submit_artifact", R"({"name":"c","class":"code","hash":"h"})");
  EXPECT_EQ(failed.at("error"), "disk full");
  EXPECT_FALSE(failed.contains("event_id"));
  EXPECT_EQ(recorder_.All().size(), 5u);
}

// What a call would record is held to its bound: past it the call fails with its documented text,
// and nothing runs or is recorded. At the bound it is taken.
TEST_F(ServerTest, RecordedTextIsHeldToItsBound) {
  StartServer();
  const std::string over(kMaxCommandBytes + 1, 'x');
  // The plan case expects this same text although its input is built from kMaxPlanBytes, so the
  // test relies on the two bounds being equal. If they ever differ, the plan needs a text of its
  // own.
  const std::string many = std::to_string(kMaxCommandBytes + 1) + " bytes (at most " +
                           std::to_string(kMaxCommandBytes) + " are recorded)";
  struct Case {
    const char* tool;
    json::Value args;
    std::string error;
  };
  // What is measured is the text that would be recorded, so each filler is shortened by what
  // surrounds it, to end one byte over the bound. "touch ran #" takes 11 bytes, "git log " takes
  // 8, and {"title":""} takes 12. In the exec case the # turns the filler into a shell comment, so
  // the command would create the file if it were run.
  const std::vector<Case> cases = {
      {"submit_plan", json::Value{{"plan", std::string(kMaxPlanBytes + 1, 'p')}}, "plan text too large: " + many},
      {"exec", json::Value{{"command", "touch ran #" + over.substr(11)}}, "command too large: " + many},
      {"git_read", json::Value{{"subcommand", "log"}, {"args", json::Value::array({over.substr(8)})}},
       "git_read command too large: " + many},
      {"bd_create", json::Value{{"title", over.substr(12)}}, "arguments too large: " + many},
      {"submit_artifact", json::Value{{"name", "a.md"}, {"class", std::string(1025, 'c')}, {"hash", "h"}},
       "artifact class and hash are limited to 1024 bytes each"},
      {"submit_artifact", json::Value{{"name", "a.md"}, {"class", "report"}, {"hash", std::string(1025, 'h')}},
       "artifact class and hash are limited to 1024 bytes each"},
  };
  for (const Case& c : cases) {
    auto v = Call(c.tool, json::Marshal(c.args));
    EXPECT_EQ(v.at("success"), false) << c.tool;
    EXPECT_EQ(v.value("error", ""), c.error) << c.tool;
    EXPECT_FALSE(v.contains("event_id")) << c.tool;
  }
  EXPECT_TRUE(recorder_.All().empty());
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "ran"));

  // Exactly kMaxPlanBytes is accepted, which pins the comparison: one byte more was refused above.
  auto atBound = Call("submit_plan", json::Marshal(json::Value{{"plan", std::string(kMaxPlanBytes, 'p')}}));
  EXPECT_EQ(atBound.at("success"), true);
  ASSERT_EQ(recorder_.All().size(), 1u);
}

// A plan (or a submission, a read, a work-graph call) whose record fails is not said recorded,
// and the read or work-graph call does not run.
TEST_F(ServerTest, ACallWhoseRecordFailsSaysSo) {
  // The fake bd would succeed, so the empty call list at the end shows that the claim was stopped
  // before the tool was started.
  fakes_.Add("bd", FakeProgram{0, "{}", "", ""});
  StartServer();
  // From here on events fail, while storing an artifact entry is governed by separate settings of
  // the recorder. That is how the two submissions below can differ in their answers.
  recorder_.eventError = "event log full: no room";
  auto plan = Call("submit_plan", R"({"plan":"step 1"})");
  EXPECT_EQ(plan.at("success"), false);
  EXPECT_EQ(plan.at("error"), "plan not recorded: event log full: no room");
  auto art = Call("submit_artifact", R"({"name":"a.md","class":"report","hash":"h"})");
  EXPECT_EQ(art.at("error"), "artifact submission not recorded in the event log: event log full: no room");
  // An artifact the recorder listed counts all the same: the answer says so.
  recorder_.artifactListed = true;
  auto listed = Call("submit_artifact", R"({"name":"a.md","class":"report","hash":"h"})");
  EXPECT_EQ(listed.at("success"), false);
  EXPECT_EQ(listed.at("error"),
            "artifact \"a.md\" is recorded in the session's artifact list and the commit takes it in, but its "
            "artifact.submitted event could not be written to the event log: event log full: no room");
  auto read = Call("git_read", R"({"subcommand":"status"})");
  EXPECT_EQ(read.at("error"), "git read not run: its request could not be recorded: event log full: no room");
  auto bd = Call("bd_claim", R"({"id":"b-1"})");
  EXPECT_EQ(bd.at("error"), "bd_claim not run: its request could not be recorded: event log full: no room");
  EXPECT_TRUE(fakes_.Calls("bd").empty());
}

TEST_F(ServerTest, UnknownToolAnswersWithoutResultOrEvent) {
  StartServer();
  auto v = Call("rm_rf");
  // The whole answer is compared, so an added result or event_id would fail the test.
  EXPECT_EQ(Compact(v), R"({"tool":"rm_rf","success":false,"error":"unknown tool: rm_rf"})");
  EXPECT_TRUE(recorder_.All().empty());
}

TEST_F(ServerTest, BeadsToolsRunBdAndRecordBothEnds) {
  // The three items are a task, a bug and one without a type. With the filter "task" the bug is
  // dropped, and the untyped item is kept because there is no type to reject it by. The 7 in the
  // filter is ignored.
  fakes_.Add("bd", FakeProgram{0,
                               R"([{"id":"b-1","title":"One","type":"task","status":"open"},)"
                               R"({"id":"b-2","title":"Two","type":"bug"},{"id":"b-3","title":"Three"}])"});
  StartServer();
  auto ready = Call("bd_ready", R"({"types":["task",7]})");
  EXPECT_EQ(ready.at("success"), true);
  EXPECT_EQ(Compact(ready.at("result").at("beads")),
            R"([{"id":"b-1","title":"One","type":"task","status":"open"},{"id":"b-3","title":"Three"}])");
  auto calls = fakes_.Calls("bd");
  ASSERT_EQ(calls.size(), 1u);
  // The filter is not passed on to bd: the tool asks for all ready items and does the selection on
  // the reply.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"ready", "--json"}));
  // Both paths are resolved first, since a temporary directory may be reached through a symbolic
  // link and would then differ in spelling.
  EXPECT_EQ(std::filesystem::canonical(calls[0].cwd), std::filesystem::canonical(work_.path()));

  auto all = recorder_.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, "beads.bd_ready.requested");
  // The request event keeps the arguments as they were sent, including the 7 that the filter
  // ignores.
  EXPECT_EQ(all[0].body, std::string(R"({"args":{"types":["task",7]},"requested_at":")") + kCallTime +
                             R"(","tool":"bd_ready"})");
  EXPECT_EQ(all[1].type, "beads.bd_ready.completed");
  EXPECT_TRUE(all[1].body.starts_with(R"({"result":{"beads":[{"id":"b-1")")) << all[1].body;
  EXPECT_TRUE(all[1].body.ends_with(R"(,"success":true,"tool":"bd_ready"})")) << all[1].body;

  // The new item's id is taken out of bd's JSON reply, so the answer holds "b-9" and not the raw
  // object.
  fakes_.Add("bd", FakeProgram{0, R"({"id":"b-9"})"});
  auto created = Call("bd_create", R"({"title":"New","description":"d","type":"task"})");
  EXPECT_EQ(Compact(created.at("result")), R"({"output":"b-9"})");
  EXPECT_EQ(fakes_.Calls("bd").back().args,
            (std::vector<std::string>{"create", "New", "--description", "d", "--type", "task", "--json"}));
  auto claimed = Call("bd_claim", R"({"id":"b-9"})");
  EXPECT_EQ(Compact(claimed.at("result")), R"({"claimed":true,"id":"b-9"})");
  EXPECT_EQ(fakes_.Calls("bd").back().args, (std::vector<std::string>{"update", "b-9", "--claim"}));
  auto closed = Call("bd_close", R"({"id":"b-9"})");
  EXPECT_EQ(Compact(closed.at("result")), R"({"closed":true,"id":"b-9"})");
  EXPECT_EQ(fakes_.Calls("bd").back().args, (std::vector<std::string>{"close", "b-9"}));
}

// Unlike a refused exec or git_read, a beads call without its required argument still writes both
// events and returns an event_id. The failure is recorded as the call's result.
TEST_F(ServerTest, BeadsToolFailuresStillAnswerWithTheirEvent) {
  StartServer();
  auto noID = Call("bd_claim", "null");
  EXPECT_EQ(noID.at("success"), false);
  EXPECT_EQ(noID.at("error"), "id is required");
  EXPECT_EQ(Compact(noID.at("result")), R"({"error":"id is required"})");
  EXPECT_TRUE(noID.contains("event_id"));
  auto all = recorder_.All();
  ASSERT_EQ(all.size(), 2u);
  // Arguments sent as null are recorded as null and not replaced by an empty object.
  EXPECT_EQ(all[0].body, std::string(R"({"args":null,"requested_at":")") + kCallTime + R"(","tool":"bd_claim"})");
  EXPECT_EQ(all[1].body, R"({"result":{"error":"id is required"},"success":false,"tool":"bd_claim"})");
  EXPECT_EQ(Call("bd_create", R"({"title":""})").at("error"), "title is required");
  EXPECT_TRUE(fakes_.Calls().empty());

  // With exit status 1, the error joins the status and the tool's message without its final
  // newline, while "raw" keeps the newline. bd_show still returns a bead with empty fields, and
  // bd_close names the id together with closed=false.
  fakes_.Add("bd", 1, "", "no such bead\n");
  auto shown = Call("bd_show", R"({"id":"b-404"})");
  EXPECT_EQ(shown.at("success"), false);
  EXPECT_EQ(Compact(shown.at("result")),
            R"({"bead":{"id":"","title":""},"error":"bd show: exit status 1: no such bead","raw":"no such bead\n"})");
  auto closed = Call("bd_close", R"({"id":"b-404"})");
  EXPECT_EQ(Compact(closed.at("result")),
            R"({"closed":false,"error":"bd close: exit status 1: no such bead","id":"b-404"})");
  EXPECT_TRUE(closed.contains("event_id"));
}

}  // namespace
}  // namespace talmo::supervisor::evidence_server::testing
