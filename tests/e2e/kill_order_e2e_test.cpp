// The built `talmo` stopped at every durable write of the commands that set a repository up
// (the test builds' seam kills it there, as a crash would), then only what the user does next: the
// stopped command run again and the road on, each refusal followed by the command its message
// names (a hook call stopped with its record half-way leaves a session to abandon, as the commit's
// refusal says). Every road ends with a certified, published, pushed commit and no temporary file
// left.
// Also the refusals of the commit road itself: each names a way on that works when followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "nativeproof/coordinator.h"
#include "proofstate/repository.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/fake_proof_api.h"
#include "support/sandbox_run.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "e2e-kill-order-token-5c1d";

struct Ran {
  int status = -1;
  std::string out, err;
  std::string all() const { return out + err; }
};

// One command of the road: its arguments after `talmo` (or a whole command line when it names
// another program), and what it reads on standard input.
struct Step {
  std::vector<std::string> args;
  std::optional<std::string> input;
};

// A repository with one commit, its remote, the fake network (proof API, proof ledger, policy
// engine) and the user's directories, all under one temporary directory.
class Repo {
 public:
  void SetUp() {
    fs::create_directories(work());
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(tmp.path() / "ledger");
    std::ofstream(work() / "a.txt") << "one\n";
    ASSERT_EQ(Git({"init", "-q"}).status, 0);
    ASSERT_EQ(Git({"add", "."}).status, 0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "init"}).status, 0);
    Bare(tmp.path() / "ledger" / "proj-1.git");
    Bare(tmp.path() / "remote.git");
    ASSERT_EQ(Git({"remote", "add", "origin", (tmp.path() / "remote.git").string()}).status, 0);
    engine->On("*", "/api/guardrail/policies/default/evaluate",
               {testsupport::Reply::Json(200, R"({"allowed":true,"reason":"allowed by test"})")});
    // The key `talmo keys export-server` prints, registered on the server before the first commit.
    api->ProvisionSigningKeyFile("proj-1", work() / ".talmo" / "keys" / "default.json");
  }

  fs::path work() const { return tmp.path() / "work"; }
  fs::path talmo() const { return testsupport::BinaryDir() / "talmo"; }

  void Bare(const fs::path& at) {
    base::proc::Command c;
    c.argv = {"git", "init", "-q", "--bare", at.string()};
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), c));
  }

  Ran Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
           std::vector<std::string> extra_env = {}) {
    extra_env.insert(extra_env.begin(), "XDG_STATE_HOME=" + (tmp.path() / "state").string());
    const base::proc::Output o = testsupport::RunInSandbox(
        std::move(argv), work(), testsupport::SandboxEnv(tmp.path(), fakes.PathValue(), extra_env), std::move(input));
    return Ran{o.exit_status, o.out, o.err};
  }
  Ran Git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return Exec(std::move(args));
  }
  Ran Talmo(const Step& s, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = s.args;
    argv.insert(argv.begin(), talmo().string());
    Ran r = Exec(std::move(argv), s.input, std::move(extra_env));
    EXPECT_EQ(r.all().find(kToken), std::string::npos) << "the token was printed";
    return r;
  }
  std::string Head() { return std::string(base::text::TrimSpace(Git({"rev-parse", "HEAD"}).out)); }

  // The road a user takes to a pushed, certified commit, in order.
  std::vector<Step> Road() {
    const std::string event =
        R"({"session_id":"c","cwd":")" + work().string() +
        R"(","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status"}})";
    return {
        {{"project", "init", "--project", "proj-1", "--gateway", api->url()}, std::nullopt},
        {{"auth", "login", "--token", "-"}, std::string(kToken) + "\n"},
        {{"keys", "export-server"}, std::nullopt},
        {{"vuz", "session", "start"}, std::nullopt},
        {{"hook", "claude-code", "--server-url", engine->url()}, event},
        {{"git", "commit", "-m", "feat: two"}, std::nullopt},
        {{"git", "push", "origin", "HEAD:refs/heads/main"}, std::nullopt},
    };
  }

  // The commands a message names, in order: the pointer a session to abandon names for removal,
  // then each text in backticks or single quotes that runs `talmo` or moves a file.
  static std::vector<std::string> Named(const std::string& text) {
    std::vector<std::string> found;
    const std::string remove = "(remove ", named = " while it names that session)";
    if (const size_t at = text.find(remove), end = text.find(named, at); at != std::string::npos &&
                                                                           end != std::string::npos) {
      found.push_back("rm " + text.substr(at + remove.size(), end - at - remove.size()));
    }
    for (char quote : {'`', '\''}) {
      for (size_t at = text.find(quote); at != std::string::npos;) {
        const size_t end = text.find(quote, at + 1);
        if (end == std::string::npos) break;
        const std::string inner = text.substr(at + 1, end - at - 1);
        // Said twice (the error on both streams), done once.
        if ((inner.starts_with("talmo ") || inner.starts_with("mv ")) &&
            std::find(found.begin(), found.end(), inner) == found.end()) {
          found.push_back(inner);
        }
        at = text.find(quote, end + 1);
      }
    }
    return found;
  }

  // Runs `line` as the user types it: "talmo" is the built program.
  Ran RunNamed(const std::string& line) {
    std::vector<std::string> argv;
    for (std::string_view f : base::text::Fields(line)) argv.emplace_back(f);
    if (argv.front() == "talmo") argv.front() = talmo().string();
    return Exec(argv);
  }

  // Runs `step`; while it is refused, runs what its message names (each once) and tries again.
  // Returns the last outcome.
  Ran Follow(const Step& step) {
    std::vector<std::string> done;
    Ran r = Talmo(step);
    for (int round = 0; r.status != 0 && round < 4; ++round) {
      std::vector<std::string> todo;
      for (const std::string& n : Named(r.all())) {
        if (std::find(done.begin(), done.end(), n) == done.end()) todo.push_back(n);
      }
      if (todo.empty()) break;
      for (const std::string& n : todo) {
        done.push_back(n);
        Ran named = RunNamed(n);
        EXPECT_TRUE(named.status == 0 || n.find(" resume ") != std::string::npos)
            << "named `" << n << "` failed: " << named.all();
      }
      // A resume that finished the commit is the way on: the step itself is not repeated.
      if (step.args.size() >= 2 && step.args[0] == "git" && step.args[1] == "commit" && Head() != before_commit_) {
        return Ran{0, "", ""};
      }
      r = Talmo(step);
    }
    return r;
  }

  // Files atomic writes left under `root` ("<name>.tmp-<12 hex>").
  static std::vector<std::string> Temporaries(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (base::fs::IsAtomicWriteTemp(it->path().filename().string())) out.push_back(it->path().string());
    }
    return out;
  }

  // The road with the command at `stop` (an index into Road()) stopped at its `n`-th durable
  // write; false when the command ended before it reached that many.
  bool RoadStoppedAt(size_t stop, int n) {
    const std::vector<Step> road = Road();
    for (size_t i = 0; i < road.size(); ++i) {
      if (road[i].args[0] == "git" && road[i].args[1] == "commit") {
        std::ofstream(work() / "a.txt") << "two\n";
        EXPECT_EQ(Git({"add", "a.txt"}).status, 0);
        before_commit_ = Head();
      }
      if (i == stop) {
        Ran stopped = Talmo(road[i], {"TALMO_TEST_STOP_AT=write " + std::to_string(n)});
        if (stopped.err.find("[talmo test] stopped at write ") == std::string::npos) {
          EXPECT_EQ(stopped.status, 0) << stopped.all();
          return false;
        }
        SCOPED_TRACE(stopped.err);
      }
      // The user runs the stopped command again (which may find its work done: a session the
      // stopped start made active), and then the road on.
      Ran r = Follow(road[i]);
      if (i != stop) {
        EXPECT_EQ(r.status, 0) << "step " << i << " after a stop at write " << n << ": " << r.all();
        if (r.status != 0) return true;
      }
    }
    auto tx = proofstate::Open(work())->LoadTransaction(Head());
    EXPECT_TRUE(tx.has_value()) << (tx ? "" : tx.error().Text());
    if (tx) {
      EXPECT_EQ(tx->Status, "certified");
      EXPECT_EQ(tx->LedgerStatus, "published");
    }
    base::proc::Command remote;
    remote.argv = {"git", "rev-parse", "main"};
    remote.dir = tmp.path() / "remote.git";
    auto rh = base::proc::Run(base::Context::Background(), remote);
    EXPECT_EQ(rh ? std::string(base::text::TrimSpace(rh->out)) : "", Head());
    EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
    for (const fs::path& root : {work() / ".talmo", tmp.path() / "data", tmp.path() / "state"}) {
      EXPECT_EQ(Temporaries(root), std::vector<std::string>{}) << root;
    }
    return true;
  }

  base::fs::TempDir tmp{"talmo-e2e-kill"};
  testsupport::FakeExecDir fakes;
  std::unique_ptr<testsupport::FakeProofAPI> api = testsupport::FakeProofAPI::Start(kToken, tmp.path() / "ledger");
  std::unique_ptr<testsupport::FakeHttpServer> engine = testsupport::FakeHttpServer::Start();
  std::string before_commit_;
};

// Each command of the road that sets the repository up, stopped at each of its durable writes in
// turn (one fresh repository per stop). The stops of one command are spread over instances of
// kStopsPerCase, so each stays well inside a test's time bound; instances past the command's last
// write skip.
constexpr int kStopsPerCase = 3;
constexpr int kCasesPerCommand = 10;  // up to 30 writes a command

class KillAtEachWriteE2ETest : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(KillAtEachWriteE2ETest, EveryStopLeavesAWayOnToAPushedCertifiedCommit) {
  const auto [stop, chunk] = GetParam();
  const int first = chunk * kStopsPerCase + 1;
  for (int n = first; n < first + kStopsPerCase; ++n) {
    SCOPED_TRACE("stopped at write " + std::to_string(n));
    Repo fresh;
    fresh.SetUp();
    if (HasFatalFailure()) return;
    if (!fresh.RoadStoppedAt(stop, n)) {
      if (n == first && chunk > 0) GTEST_SKIP() << "the command makes fewer than " << n << " durable writes";
      EXPECT_GT(n, 1) << "the command made no durable write";
      return;
    }
    if (HasFailure()) return;
  }
  EXPECT_LT(chunk, kCasesPerCommand - 1) << "the command makes more durable writes than the table stops at";
}

std::string CommandName(const ::testing::TestParamInfo<std::tuple<size_t, int>>& info) {
  static const char* const kNames[] = {"project_init", "auth_login", "keys_export_server", "vuz_session_start",
                                       "hook_call"};
  const int first = std::get<1>(info.param) * kStopsPerCase + 1;
  return std::string(kNames[std::get<0>(info.param)]) + "_writes_" + std::to_string(first) + "_to_" +
         std::to_string(first + kStopsPerCase - 1);
}

INSTANTIATE_TEST_SUITE_P(Commands, KillAtEachWriteE2ETest,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u, 4u),
                                            ::testing::Range(0, kCasesPerCommand)),
                         CommandName);

// `vuz session start` stopped at each of its durable writes in turn leaves either a whole session
// or nothing that reads as one (what it was making stands under a name no session has), and the
// next start sweeps that, and a whole session it never made active: no half-made directory stays,
// and every head in the user's state has its session.
TEST(StartStopE2ETest, AStoppedStartLeavesAWholeSessionOrNothingAndTheNextSweeps) {
  Repo r;
  r.SetUp();
  const std::vector<Step> road = r.Road();
  for (size_t i : {0u, 1u, 2u}) ASSERT_EQ(r.Talmo(road[i]).status, 0);
  const fs::path sessions = r.work() / ".talmo" / "sessions";
  const fs::path heads = r.tmp.path() / "state" / "talmo" / "sessions";
  // Names of the sessions directory that are not a whole session, and heads without a session.
  auto problems = [&](bool sweptToo) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sessions, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".start-")) {
        if (sweptToo) out.push_back("left: " + name);
        continue;
      }
      for (const char* f : {"session.json", "policy.json", "manifest.json", "events/eventlog.jsonl",
                            "events/eventlog.hashchain", "proofs", "artifacts"}) {
        if (!fs::exists(e.path() / f)) out.push_back("half-made: " + name + " lacks " + f);
      }
    }
    if (sweptToo) {
      for (const auto& e : fs::directory_iterator(heads, ec)) {
        if (e.path().extension() != ".json") continue;
        if (!fs::is_directory(sessions / e.path().stem())) out.push_back("head without session: " + e.path().stem().string());
      }
    }
    return out;
  };
  int stops = 0, swept = 0;
  for (int n = 1; n < 60; ++n) {
    SCOPED_TRACE("stopped at write " + std::to_string(n));
    Ran stopped = r.Talmo(road[3], {"TALMO_TEST_STOP_AT=write " + std::to_string(n)});
    if (stopped.err.find("[talmo test] stopped at write ") == std::string::npos) {
      EXPECT_EQ(stopped.status, 0) << stopped.all();
      break;
    }
    ++stops;
    EXPECT_EQ(problems(false), std::vector<std::string>{}) << stopped.err;
    // Stopped once its session stood in place, before it was made active: nothing names it, and
    // the next start sweeps it with its head.
    const std::string renamed = "session directory renamed ";
    fs::path unpointed;
    if (const size_t at = stopped.err.find(renamed); at != std::string::npos) {
      unpointed = stopped.err.substr(at + renamed.size(), stopped.err.find('\n', at) - at - renamed.size());
      ASSERT_TRUE(fs::is_directory(unpointed)) << unpointed;
    }
    // The next start (the pointer a finished stop left removed, as its refusal says).
    fs::remove(r.work() / ".talmo" / "active-session");
    Ran next = r.Talmo(road[3]);
    ASSERT_EQ(next.status, 0) << next.all();
    EXPECT_EQ(problems(true), std::vector<std::string>{});
    if (!unpointed.empty()) {
      ++swept;
      EXPECT_FALSE(fs::exists(unpointed)) << "not swept: " << unpointed;
      EXPECT_FALSE(fs::exists(heads / (unpointed.filename().string() + ".json")));
    }
    fs::remove(r.work() / ".talmo" / "active-session");
  }
  EXPECT_GT(stops, 3);
  EXPECT_EQ(swept, 1);
}

// A log an earlier version wrote past the bound (empty lines here, which every reader passes
// over): status reads it, a hook's record is refused as the log is full (so the hook denies, saying
// the way on), and the session is committed and certified.
TEST(LogBoundE2ETest, ALogPastTheBoundIsReadAndCommitted) {
  Repo r;
  r.SetUp();
  const std::vector<Step> road = r.Road();
  std::string dir;
  for (size_t i : {0u, 1u, 2u, 3u}) {
    Ran ran = r.Talmo(road[i]);
    ASSERT_EQ(ran.status, 0) << ran.all();
    if (i == 3) dir = std::string(base::text::TrimSpace(ran.out.substr(ran.out.find("session dir: ") + 13)));
  }
  const fs::path log = fs::path(dir) / "events" / "eventlog.jsonl";
  {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    const std::string piece(size_t{1} << 20, '\n');
    for (int i = 0; i <= 64; ++i) out << piece;
  }
  ASSERT_GT(fs::file_size(log), size_t{64} << 20);

  Ran status = r.Talmo(Step{{"vuz", "session", "status"}, std::nullopt});
  EXPECT_EQ(status.status, 0) << status.all();
  Ran hook = r.Talmo(road[4]);
  EXPECT_NE(hook.all().find("event log full: "), std::string::npos) << hook.all();
  EXPECT_NE(hook.all().find("\"deny\""), std::string::npos) << hook.all();

  std::ofstream(r.work() / "a.txt") << "two\n";
  ASSERT_EQ(r.Git({"add", "a.txt"}).status, 0);
  Ran commit = r.Talmo(road[5]);
  ASSERT_EQ(commit.status, 0) << commit.all();
  auto tx = proofstate::Open(r.work())->LoadTransaction(r.Head());
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->Status, "certified");
}

// The commit road's own refusals, each followed as its message says.
class RoadRefusalE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { r.SetUp(); }
  // Binding, login and an active session; the change to commit staged.
  void Prepare(bool export_key) {
    const std::vector<Step> road = r.Road();
    for (size_t i : {0u, 1u, 2u, 3u}) {
      if (i == 2 && !export_key) continue;
      Ran ran = r.Talmo(road[i]);
      ASSERT_EQ(ran.status, 0) << ran.all();
      if (i == 3) session_dir = ran.out.substr(ran.out.find("session dir: ") + 13);
    }
    session_dir = std::string(base::text::TrimSpace(session_dir));
    std::ofstream(r.work() / "a.txt") << "two\n";
    ASSERT_EQ(r.Git({"add", "a.txt"}).status, 0);
  }
  // Runs every command `refused` names, in order, each expected to succeed.
  void RunNamed(const Ran& refused) {
    const auto named = Repo::Named(refused.all());
    ASSERT_FALSE(named.empty()) << "names no way on: " << refused.all();
    for (const std::string& n : named) {
      Ran ran = r.RunNamed(n);
      EXPECT_EQ(ran.status, 0) << n << ": " << ran.all();
    }
  }
  // The commit at HEAD is certified with its ledger published, and pushes.
  void ExpectCertifiedPublishedPushed() {
    auto tx = proofstate::Open(r.work())->LoadTransaction(r.Head());
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    EXPECT_EQ(tx->Status, "certified");
    EXPECT_EQ(tx->LedgerStatus, "published");
    Ran push = r.Talmo(r.Road()[6]);
    EXPECT_EQ(push.status, 0) << push.all();
    EXPECT_TRUE(r.api->Problems().empty()) << r.api->Problems().front();
  }

  Repo r;
  std::string session_dir;
};

// With the proof ledger down the commit is made and certified; the refusal names the resume of
// that commit with its digest, and that resume publishes once the ledger is back.
TEST_F(RoadRefusalE2ETest, LedgerDownNamesTheResumeThatPublishes) {
  Prepare(true);
  const fs::path ledger = r.tmp.path() / "ledger" / "proj-1.git";
  fs::rename(ledger, r.tmp.path() / "ledger-away.git");
  Ran commit = r.Talmo(r.Road()[5]);
  ASSERT_EQ(commit.status, 1) << commit.all();
  const std::string oid = r.Head();
  auto tx = proofstate::Open(r.work())->LoadTransaction(oid);
  ASSERT_TRUE(tx.has_value());
  EXPECT_NE(commit.err.find("'talmo git resume --commit " + oid + "' (commit " + tx->GitRawSHA256 + ")"),
            std::string::npos)
      << commit.err;
  fs::rename(r.tmp.path() / "ledger-away.git", ledger);
  RunNamed(commit);
  ExpectCertifiedPublishedPushed();
}

// A repository's first commit with a key the network was never given: the refusal names the key
// export (not only a resume the network refuses the same way), then the resume.
TEST_F(RoadRefusalE2ETest, UnknownSigningKeyNamesTheKeyExport) {
  Prepare(false);
  r.api->FailNext("/api/v1/talmo/projects/proj-1/proofs", 422,
                  R"({"error":"signing_key_known","message":"signing key is not provisioned for this project"})", 1);
  Ran commit = r.Talmo(r.Road()[5]);
  ASSERT_EQ(commit.status, 1) << commit.all();
  const auto named = Repo::Named(commit.all());
  ASSERT_FALSE(named.empty()) << commit.all();
  EXPECT_EQ(named.front(), "talmo keys export-server") << commit.all();
  EXPECT_NE(commit.err.find("'talmo git resume --commit " + r.Head() + "'"), std::string::npos) << commit.err;
  RunNamed(commit);
  ExpectCertifiedPublishedPushed();
}

// A key file of the previous version (its seed in the user's store, nothing recorded for the
// repository) is the user's own, taken in with a warning naming it; moved aside, it leaves a new
// key while the bundles and proofs the earlier key signed keep verifying with it.
TEST_F(RoadRefusalE2ETest, EarlierKeyKeepsItsBundlesAndProofsVerifying) {
  Prepare(true);
  Ran commit = r.Talmo(r.Road()[5]);
  ASSERT_EQ(commit.status, 0) << commit.all();
  const std::string oid = r.Head();
  const fs::path keys = r.work() / ".talmo" / "keys";
  const std::string exported = r.Talmo({{"keys", "export-server"}}).out;

  // What the previous version left: the store holds the seed, but no record of the repository's key.
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(r.tmp.path() / "data" / "talmo" / "credentials")) {
    if (base::fs::ReadFile(e.path()).value_or("") == exported.substr(5, 46)) {
      fs::remove(e.path());
      ++records;
    }
  }
  ASSERT_EQ(records, 1u);
  Ran taken = r.Talmo({{"keys", "export-server"}});
  ASSERT_EQ(taken.status, 0) << taken.all();
  EXPECT_EQ(taken.out, exported);
  // Taken in, and said which key it is.
  EXPECT_NE(taken.err.find("names key " + exported.substr(5, 46) +
                           ", whose seed the user's credential store holds: it is now this repository's signing key"),
            std::string::npos)
      << taken.err;

  fs::rename(keys / "default.json", keys / "default.json.old");
  Ran fresh = r.Talmo({{"keys", "export-server"}});
  ASSERT_EQ(fresh.status, 0) << fresh.all();
  EXPECT_NE(fresh.out, exported);

  Ran verified = r.Talmo({{"vuz", "verify", "--key", keys.string(), session_dir + "/bundle.json"}});
  EXPECT_EQ(verified.status, 0) << verified.all();
  EXPECT_NE(verified.out.find("\"status\": \"verified"), std::string::npos) << verified.all();
  Ran proof = r.Talmo({{"proof", "verify", "--commit", oid}});
  EXPECT_EQ(proof.status, 0) << proof.all();
  EXPECT_NE(proof.out.find("verified "), std::string::npos) << proof.all();
}

// An active session whose Git guards are gone (removed, or a session started by an earlier version
// killed before it installed them): `git push` and `git commit` put them back and say so, and a
// plain `git commit` is refused again.
TEST_F(RoadRefusalE2ETest, GuardsAnActiveSessionLostArePutBack) {
  Prepare(true);
  const fs::path hooks = r.work() / ".git" / "hooks";
  fs::remove(hooks / "prepare-commit-msg");
  fs::remove(hooks / "pre-push");
  Ran push = r.Talmo({{"git", "push", "origin", "HEAD:refs/heads/main"}});
  EXPECT_EQ(push.status, 0) << push.all();
  EXPECT_NE(push.err.find("[talmo git push] the Git guards of active session "), std::string::npos) << push.err;
  EXPECT_NE(push.err.find(" were missing or changed; put them back\n"), std::string::npos) << push.err;
  Ran plain = r.Git({"commit", "-m", "unguarded"});
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("TALMO: supervised session active; use 'talmo git commit'"), std::string::npos)
      << plain.all();

  fs::remove(hooks / "pre-push");
  Ran commit = r.Talmo(r.Road()[5]);
  ASSERT_EQ(commit.status, 0) << commit.all();
  EXPECT_NE(commit.err.find("[talmo git commit] the Git guards of active session "), std::string::npos)
      << commit.err;
  ExpectCertifiedPublishedPushed();
}

// core.hooksPath sending Git's hooks out of the repository (as an agent that can write .git/config
// may set it): `git commit` puts no guard there, names the setting and its fix, and once that is
// followed the road goes on. Nothing is written where the setting pointed.
TEST_F(RoadRefusalE2ETest, HooksPathOutsideTheRepositoryIsRefusedNamingTheFix) {
  Prepare(true);
  const fs::path outside = r.tmp.path() / "outside" / "hooks";
  ASSERT_EQ(r.Git({"config", "core.hooksPath", outside.string()}).status, 0);
  const std::string before = r.Head();
  Ran commit = r.Talmo(r.Road()[5]);
  ASSERT_EQ(commit.status, 1) << commit.all();
  const std::string fix = "`git config --local --unset-all core.hooksPath`";
  EXPECT_NE(commit.all().find("cannot be put where Git runs hooks (run 'talmo git commit' again once "
                              "core.hooksPath is put right): core.hooksPath (the local setting \"" +
                              outside.string() + "\")"),
            std::string::npos)
      << commit.all();
  EXPECT_NE(commit.all().find(fix), std::string::npos) << commit.all();
  EXPECT_FALSE(fs::exists(r.tmp.path() / "outside"));
  EXPECT_EQ(r.Head(), before);

  ASSERT_EQ(r.Git({"config", "--local", "--unset-all", "core.hooksPath"}).status, 0);
  Ran again = r.Talmo(r.Road()[5]);
  ASSERT_EQ(again.status, 0) << again.all();
  ExpectCertifiedPublishedPushed();
  EXPECT_FALSE(fs::exists(r.tmp.path() / "outside"));
}

// A git-receive-pack killed while it held the remote's ref lock leaves the lock file: the next
// push names it and the command that removes it, and once that is run the push goes through.
TEST_F(RoadRefusalE2ETest, RemoteLeftLockedByAKilledReceivePackNamesTheLockFile) {
  Prepare(true);
  ASSERT_EQ(r.Talmo(r.Road()[5]).status, 0);
  // The remote's receive-pack kills itself once it holds the ref's lock (and the hook removes itself).
  const fs::path hook = r.tmp.path() / "remote.git" / "hooks" / "reference-transaction";
  std::ofstream(hook) << "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\nrm -f \"$0\"\nkill -9 $PPID\n";
  fs::permissions(hook, fs::perms(0755));
  Ran killed = r.Talmo(r.Road()[6]);
  ASSERT_NE(killed.status, 0) << killed.all();
  ASSERT_FALSE(fs::exists(hook));

  Ran locked = r.Talmo(r.Road()[6]);
  ASSERT_EQ(locked.status, 1) << locked.all();
  const std::string lock = (r.tmp.path() / "remote.git").string() + "/./refs/heads/main.lock";
  EXPECT_NE(locked.all().find("the push found a ref locked: the lock file " + lock +
                              " exists, left by a push that was stopped (a killed git-receive-pack) or held by "
                              "one still running; once no Git process runs in that repository, remove it (`rm " +
                              lock + "`) and push again: "),
            std::string::npos)
      << locked.all();
  fs::remove(lock);
  ExpectCertifiedPublishedPushed();
}

}  // namespace
}  // namespace talmo
