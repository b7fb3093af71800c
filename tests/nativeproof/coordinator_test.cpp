// The commit-proof coordinator against the fake proof API on 127.0.0.1 (which decrypts and
// checks what it receives) and a proof ledger served by `git http-backend` behind Basic auth.
#include "nativeproof/coordinator.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "support/fake_proof_api.h"
#include "support/scoped_env.h"
#include "base/encoding.h"
#include "vuz_artifact/artifact.h"
#include "vuz_artifact/gzip.h"
#include "vuz_artifact/wasm_sections.h"
#include "vuz_core/digest.h"
#include "vuz_core/workspace.h"
#include "vuz_core/key_store.h"
#include "vuz_core/policy.h"

namespace talmo::nativeproof {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeProofAPI;

constexpr const char* kToken = "tok-ledger-5a6b";

// Waits nothing: moves the fake clock by the wait and records it.
struct RecordingSleeper : core::Sleeper {
  base::FakeClock* clock;
  std::vector<std::chrono::nanoseconds> waits;
  explicit RecordingSleeper(base::FakeClock* c) : clock(c) {}
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    waits.push_back(d);
    clock->Advance(d);
    return !ctx.Done();
  }
};

std::string Git(const fs::path& dir, std::vector<std::string> argv) {
  base::proc::Command c;
  c.argv = std::move(argv);
  c.dir = dir;
  c.combined_output = true;
  auto r = base::proc::Run(base::Context::Background(), c);
  EXPECT_TRUE(r) << c.argv[1] << ": " << (r ? "" : r.error().Text());
  return r ? r->out : "";
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", (tmp.path() / "home").string());
    env.Set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
    env.Set("GIT_CONFIG_NOSYSTEM", "1");
    env.Set("GIT_AUTHOR_NAME", "Dev");
    env.Set("GIT_AUTHOR_EMAIL", "dev@example.invalid");
    env.Set("GIT_COMMITTER_NAME", "Dev");
    env.Set("GIT_COMMITTER_EMAIL", "dev@example.invalid");
    // The user's own prompt program must not answer the ledger's credential prompt.
    env.Set("GIT_ASKPASS", "/bin/false");
    env.Set("TALMO_TOKEN", kToken);
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(work());
    fs::create_directories(ledger());
    Git(work(), {"git", "init", "-q"});
    std::ofstream(work() / "a.txt") << "one\n";
    Git(work(), {"git", "add", "a.txt"});
    Git(work(), {"git", "commit", "-q", "-m", "base"});
    Git(ledger(), {"git", "init", "-q", "--bare", "proj-1.git"});
    api->ProvisionSigningKeyFile("proj-1", work() / ".talmo" / "keys" / "default.json");

    proofstate::SetDefaultCredentialStore(store);
    auto repo = proofstate::Open(work());
    ASSERT_TRUE(repo) << repo.error().Text();
    auto cfg = repo->InitConfig(api->url(), "proj-1");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg->UserID = "user-42";
    ASSERT_TRUE(repo->SaveConfig(*cfg));
    StartSession();
  }

  void TearDown() override { proofstate::SetDefaultCredentialStore(nullptr); }

  void StartSession(vuz_core::Policy* policy = nullptr) {
    auto ws = vuz_core::StartSession(work(), "vuz-1", "user-42", "proj-1", policy);
    ASSERT_TRUE(ws) << ws.error().Text();
    session = (*ws)->SessionID();
  }

  // Runs Commit in a child process that kills itself (SIGKILL) at `stop`; returns HEAD after it.
  std::string KilledCommit(const std::string& stop, const std::string& message) {
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      Coordinator c = Open();
      c.Options.at_step = [&stop](std::string_view step) {
        if (step == stop) ::kill(::getpid(), SIGKILL);
      };
      (void)c.Commit(base::Context::Background(), {"-m", message});
      std::_Exit(3);  // the step was never reached
    }
    int wstatus = 0;
    EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "stopped before " << stop;
    return std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"})));
  }

  // A supervised commit of the active session whose run was killed just after Git made it: no
  // transaction records it, and unless `keep_pending` the run's pending record is gone too.
  std::string OrphanCommit(const std::string& text, bool keep_pending = false) {
    Change(text);
    const std::string head = KilledCommit("git committed", "orphan");
    if (!keep_pending) proofstate::Open(work())->RemovePendingCommit(session);
    return head;
  }

  void Change(const std::string& text) {
    std::ofstream(work() / "a.txt") << text;
    Git(work(), {"git", "add", "a.txt"});
  }

  Coordinator Open() {
    CoordinatorOptions o;
    o.sleeper = sleeper;
    o.clock = &clock;
    o.client.sleeper = std::make_shared<RecordingSleeper>(&client_clock);
    auto c = nativeproof::Open(work(), &out, &err, o);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }

  fs::path work() const { return tmp.path() / "work"; }
  fs::path ledger() const { return tmp.path() / "ledger"; }
  fs::path talmo() const { return fs::canonical(work()) / ".talmo"; }
  std::string LedgerRef() {
    base::proc::Command c;
    c.argv = {"git", "rev-parse", "--verify", "-q", "refs/talmo/vuz/" + session};
    c.dir = ledger() / "proj-1.git";
    auto r = base::proc::Run(base::Context::Background(), c);
    return r ? std::string(base::text::TrimSpace(r->out)) : "";
  }
  proofstate::Transaction Saved(const std::string& key) {
    auto repo = proofstate::Open(work());
    auto tx = repo->LoadTransaction(key);
    EXPECT_TRUE(tx) << tx.error().Text();
    return tx ? *tx : proofstate::Transaction{};
  }

  base::fs::TempDir tmp{"talmo-coordinator"};
  testsupport::ScopedEnv env;
  std::unique_ptr<FakeProofAPI> api = FakeProofAPI::Start(kToken, tmp.path() / "ledger");
  base::FakeClock clock{base::SysTime{}};
  base::FakeClock client_clock{base::SysTime{}};  // the client's retry waits
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>(&clock);
  std::ostringstream out, err;
  std::string session;
  std::shared_ptr<proofstate::CredentialStore> store = proofstate::NewMemoryCredentialStore();
};

TEST_F(CoordinatorTest, CommitFreezesUploadsAndCertifiesWithReceiptAndLedger) {
  api->SetOperationStatuses({"verifying", "finalizing", "certified"});
  Change("two\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: two"});
  ASSERT_FALSE(o.Err) << o.Err->Text() << "\n" << err.str();
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
  EXPECT_EQ(o.Tx.Status, "certified");
  EXPECT_EQ(o.Tx.LedgerStatus, "published");
  EXPECT_TRUE(o.Tx.LastError.empty());
  EXPECT_EQ(o.Tx.GitOID, std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"}))));
  const std::string hex = o.Tx.GitRawSHA256.substr(7);
  const std::string receipt = Slurp(talmo() / "receipts" / (hex + ".json"));
  EXPECT_NE(receipt.find("\"schema_version\": \"talmo.cli-receipt.v1\""), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("\"final\": true"), std::string::npos);
  EXPECT_NE(receipt.find("\"height\": 42"), std::string::npos);
  // What was frozen is what the server decrypted.
  EXPECT_EQ(Slurp(talmo() / "transactions" / (hex + ".manifest.json")), api->LastManifest());
  const std::string sub = Slurp(talmo() / "transactions" / (hex + ".submission.json"));
  EXPECT_NE(sub.find("\"related_proofs\":[]"), std::string::npos);
  EXPECT_TRUE(fs::exists(talmo() / "dves" / ("vuz-" + session + ".wasm")));
  EXPECT_FALSE(LedgerRef().empty());
  // The user's GIT_AUTHOR_* and GIT_COMMITTER_* (set by the fixture) do not reach the ledger.
  EXPECT_EQ(Git(ledger() / "proj-1.git", {"git", "log", "-1", "--format=%an <%ae>|%cn <%ce>", "refs/talmo/vuz/" + session}),
            "TALMO CLI <proof-ledger@talmo.invalid>|TALMO CLI <proof-ledger@talmo.invalid>\n");
  EXPECT_EQ(sleeper->waits, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500),
                                                                   std::chrono::milliseconds(1000)}));
  EXPECT_NE(out.str().find("[talmo git commit] creating Git commit for session " + session), std::string::npos);
  EXPECT_NE(out.str().find("[talmo git commit] transaction frozen: " + o.Tx.GitRawSHA256), std::string::npos);
  EXPECT_EQ(err.str().find("waiting for finality"), std::string::npos) << "progress without a terminal";

  // A second resume of a complete proof asks nothing.
  const int before = api->Count("");
  auto again = c.Resume(base::Context::Background(), o.Tx.GitRawSHA256);
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(api->Count(""), before);
}

// "certified" is adopted only once the final receipt is stored.
TEST_F(CoordinatorTest, CertifiedWithoutFinalReceiptStaysFinalizingUntilResumed) {
  api->SetOperationStatuses({"verifying", "finalizing", "verifying", "certified"});
  api->SetReceiptFinal(false);
  Change("three\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: three"});
  ASSERT_TRUE(o.Err);
  EXPECT_NE(o.Err->Text().find("server reported certified without a final ZADODUREDE receipt"), std::string::npos);
  // The hint names what "--commit" takes: the commit, not the proof's digest.
  EXPECT_NE(o.Err->Text().find("is resumable with 'talmo git resume --commit " + o.Tx.GitOID + "'"), std::string::npos)
      << o.Err->Text();
  proofstate::Transaction tx = Saved(o.Tx.GitRawSHA256);
  EXPECT_EQ(tx.Status, "finalizing");
  EXPECT_EQ(tx.LedgerStatus, "");
  EXPECT_FALSE(fs::exists(talmo() / "receipts" / (tx.GitRawSHA256.substr(7) + ".json")));

  api->SetReceiptFinal(true);
  auto r = c.Resume(base::Context::Background(), tx.GitRawSHA256);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Tx.Status, "certified");
  EXPECT_EQ(r.Tx.LedgerStatus, "published");
  EXPECT_EQ(api->Count("POST /api/v1/talmo/projects/proj-1/proofs"), 1) << "never submitted twice";
}

// A ledger status left at "publishing" counts as unfinished; the repeated push of the same
// deterministic commit is "up to date".
TEST_F(CoordinatorTest, LedgerFailureAndCrashAtPublishingAreResumed) {
  fs::remove_all(ledger() / "proj-1.git");
  Change("four\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: four"});
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(o.Err->Text().starts_with("publish proof ledger: git push proof ledger: ")) << o.Err->Text();
  proofstate::Transaction tx = Saved(o.Tx.GitRawSHA256);
  EXPECT_EQ(tx.Status, "certified");
  EXPECT_EQ(tx.LedgerStatus, "failed");
  EXPECT_TRUE(fs::exists(talmo() / "receipts" / (tx.GitRawSHA256.substr(7) + ".json")));

  Git(ledger(), {"git", "init", "-q", "--bare", "proj-1.git"});
  auto r = c.Resume(base::Context::Background(), tx.GitRawSHA256);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Tx.LedgerStatus, "published");
  const std::string ref = LedgerRef();
  ASSERT_FALSE(ref.empty());

  // A crash after the push but before "published" was saved.
  auto repo = proofstate::Open(work());
  proofstate::Transaction crashed = r.Tx;
  crashed.LedgerStatus = "publishing";
  ASSERT_TRUE(repo->SaveTransaction(crashed));
  const int polls = api->Count("GET /api/v1/talmo/projects/proj-1/operations/");
  auto again = c.Resume(base::Context::Background(), tx.GitRawSHA256);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_EQ(again.Tx.LedgerStatus, "published");
  EXPECT_EQ(LedgerRef(), ref) << "the same ledger commit";
  EXPECT_GT(api->Count("GET /api/v1/talmo/projects/proj-1/operations/"), polls) << "publishing is not complete";
}

TEST_F(CoordinatorTest, EditedFrozenObjectIsRefusedAndProgressShowsOnATerminal) {
  api->FailNext("/api/v1/talmo/cas/objects/batch", 503, R"({"error":"busy"})", 6);
  Change("eight\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: eight"});
  ASSERT_TRUE(o.Err);
  EXPECT_EQ(Saved(o.Tx.GitRawSHA256).Status, "uploading");
  const proofstate::Transaction tx = Saved(o.Tx.GitRawSHA256);
  const std::string cid = tx.ObjectPaths->begin()->first;
  const fs::path object = fs::canonical(work()) / tx.ObjectPaths->begin()->second;
  std::string bytes = Slurp(object);
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(object, std::ios::binary) << bytes;
  auto bad = c.Resume(base::Context::Background(), tx.GitRawSHA256);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Text(), "proof transaction uploading is resumable with 'talmo git resume --commit " +
                                 tx.GitOID + "': frozen object mismatch for " + cid);
  EXPECT_EQ(api->Count("PUT "), 0);

  // Mended object (same bytes as frozen): the wait for finality is shown on a terminal.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(object, std::ios::binary) << bytes;
  api->SetOperationStatuses({"verifying", "certified"});
  c.Options.progress = true;
  auto r = c.Resume(base::Context::Background(), tx.GitRawSHA256);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_NE(err.str().find("waiting for finality: verifying (0s)"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("waiting for finality: certified (0s)\n"), std::string::npos) << err.str();
}

TEST_F(CoordinatorTest, RefusedMintLeavesThePreparedTransactionAndResumeMints) {
  {
    auto ws = vuz_core::LatestSession(work());
    ASSERT_TRUE(ws) << ws.error().Text();
    vuz_core::PermissionDecision d;
    d.ID = "dec-1";
    d.EventType = "tool.bash";
    d.Action = "execute";
    d.Input = "ls";
    d.InputHash = vuz_core::sha256Hex(d.Input);  // as the recorders write it
    d.Denied = !(*ws)->Policy()->expectedDecision(d).Approved;
    ASSERT_TRUE((*ws)->RecordDecision(d));
  }
  api->FailNext("/api/v1/event-bundles/mint", 400, R"({"error":"refused"})", 1);
  Change("nine\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: nine"});
  ASSERT_TRUE(o.Err);
  auto txs = proofstate::Open(work())->ListTransactions();
  ASSERT_TRUE(txs && txs->size() == 1u);
  EXPECT_EQ(txs->front().Status, "prepared");
  EXPECT_TRUE(txs->front().LastError.starts_with("mint event bundles: ")) << txs->front().LastError;
  EXPECT_TRUE(txs->front().SubmissionPath.empty());

  auto r = c.Resume(base::Context::Background(), txs->front().GitRawSHA256);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Tx.Status, "certified");
  EXPECT_EQ(api->Count("POST /api/v1/event-bundles/mint"), 2) << "the refused one and the one of the resume";
  EXPECT_NE(api->LastManifest().find("\"event_bundle_hash\":\"sha256:"), std::string::npos);
}

// The mint requests of one freeze go out together through the one client; every decision gets
// its hash and the proof certifies.
TEST_F(CoordinatorTest, ManyDecisionsAreMintedTogetherAndCertify) {
  constexpr int kDecisions = 20;
  {
    auto ws = vuz_core::LatestSession(work());
    ASSERT_TRUE(ws) << ws.error().Text();
    for (int i = 0; i < kDecisions; ++i) {
      vuz_core::PermissionDecision d;
      d.ID = "dec-" + std::to_string(i);
      d.EventType = "tool.bash";
      d.Action = "execute";
      d.Input = "ls " + std::to_string(i);
      d.InputHash = vuz_core::sha256Hex(d.Input);  // as the recorders write it
      d.Denied = !(*ws)->Policy()->expectedDecision(d).Approved;
      ASSERT_TRUE((*ws)->RecordDecision(d));
    }
  }
  Change("many\n");
  auto o = Open().Commit(base::Context::Background(), {"-m", "feat: many"});
  ASSERT_FALSE(o.Err) << o.Err->Text();
  EXPECT_EQ(o.Tx.Status, "certified");
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
  EXPECT_EQ(api->Count("POST /api/v1/event-bundles/mint"), kDecisions);
  const std::string manifest = api->LastManifest();
  size_t hashes = 0;
  for (size_t at = manifest.find("\"event_bundle_hash\":\"sha256:"); at != std::string::npos;
       at = manifest.find("\"event_bundle_hash\":\"sha256:", at + 1))
    ++hashes;
  EXPECT_EQ(hashes, static_cast<size_t>(kDecisions));
}

TEST_F(CoordinatorTest, PollingDeadlineAndBackoff) {
  api->SetOperationStatuses({"verifying"});
  Change("five\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: five"});
  ASSERT_TRUE(o.Err);
  EXPECT_NE(o.Err->Text().find("operation polling deadline exceeded"), std::string::npos);
  ASSERT_GE(sleeper->waits.size(), 6u);
  using std::chrono::milliseconds;
  EXPECT_EQ(std::vector(sleeper->waits.begin(), sleeper->waits.begin() + 6),
            (std::vector<std::chrono::nanoseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                                   milliseconds(4000), milliseconds(8000), milliseconds(8000)}));
  EXPECT_EQ(Saved(o.Tx.GitRawSHA256).Status, "verifying");
}

// Stopping after each durable step (the proof API failing right after it) and resuming always
// continues from the saved state to a certified, published proof, with nothing submitted twice.
TEST_F(CoordinatorTest, ResumeContinuesFromEveryStoppingPoint) {
  struct Case {
    std::string prefix;
    int status;
    int times;
    std::string saved_status;
  };
  const std::vector<Case> cases = {
      {"/api/v1/talmo/cas/objects/batch", 503, 6, "uploading"},
      {"/api/v1/talmo/cas/objects/", 429, 6, "uploading"},
      {"/api/v1/talmo/projects/proj-1/proofs", 500, 6, "uploaded"},
      {"/api/v1/talmo/projects/proj-1/operations/", 503, 6, "verifying"},
      {"/api/v1/talmo/projects/proj-1/proofs/", 200, 6, "finalizing"},  // garbage answer
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.prefix);
    if (n++ > 0) StartSession();
    api->SetOperationStatuses({"certified"});
    api->FailNext(k.prefix, k.status, k.status == 200 ? "{not json" : R"({"error":"busy"})", k.times);
    Change("case " + std::to_string(n) + "\n");
    Coordinator c = Open();
    auto o = c.Commit(base::Context::Background(), {"-m", "case " + std::to_string(n)});
    ASSERT_TRUE(o.Err);
    EXPECT_NE(o.Err->Text().find("is resumable with"), std::string::npos) << o.Err->Text();
    const std::string key = Saved(o.Tx.GitRawSHA256).GitRawSHA256;
    EXPECT_EQ(Saved(key).Status, k.saved_status);
    EXPECT_FALSE(Saved(key).LastError.empty());
    auto r = c.Resume(base::Context::Background(), key);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Tx.Status, "certified");
    EXPECT_EQ(r.Tx.LedgerStatus, "published");
  }
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// A run killed right after each durable step (the process itself, SIGKILL, in a forked child)
// leaves state from which a resume of HEAD reaches the certified, published proof; killed before
// Git made the commit, the resume names the commit that has no transaction and a new run works.
TEST_F(CoordinatorTest, KilledAfterEveryStepIsResumedFromHead) {
  const std::vector<std::string> steps = {
      "pending saved",   "git committed",  "prepared saved",  "session finalized",
      "frozen",          "saved uploading", "saved uploaded",  "saved verifying",
      "receipt stored",  "saved certified ledger publishing",
  };
  int n = 0;
  for (const auto& stop : steps) {
    SCOPED_TRACE(stop);
    if (n++ > 0) StartSession();
    const std::string message = "kill " + std::to_string(n);
    Change(message + "\n");
    const std::string before = std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"})));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Coordinator c = Open();
      c.Options.at_step = [&stop](std::string_view step) {
        if (step == stop) ::kill(::getpid(), SIGKILL);
      };
      (void)c.Commit(base::Context::Background(), {"-m", message});
      std::_Exit(3);  // the step was never reached
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "exit status " << WEXITSTATUS(wstatus);

    Coordinator c = Open();
    auto r = c.Resume(base::Context::Background(), "HEAD");
    if (stop == "pending saved") {
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err->Text(), "no certified transaction for commit " + before);
      auto again = c.Commit(base::Context::Background(), {"-m", message});
      ASSERT_FALSE(again.Err) << again.Err->Text();
      EXPECT_EQ(again.Tx.Status, "certified");
    } else {
      ASSERT_FALSE(r.Err) << r.Err->Text();
      EXPECT_EQ(r.Tx.Status, "certified");
      EXPECT_EQ(r.Tx.LedgerStatus, "published");
      EXPECT_NE(r.Tx.GitOID, before);
      EXPECT_EQ(r.Tx.GitOID, std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"}))));
    }
    auto pending = proofstate::Open(work())->ListPendingCommits();
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty()) << "a spent pending record was left";
  }
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
  EXPECT_EQ(api->Count("POST /api/v1/talmo/projects/proj-1/proofs"), static_cast<int>(steps.size()))
      << "one submission per commit";
}

// The record resume needs exists on disk while Git runs, before the commit can exist.
TEST_F(CoordinatorTest, PendingRecordIsSavedBeforeGitRuns) {
  Change("pending\n");
  Coordinator c = Open();
  std::vector<std::string> seen;
  c.Options.at_step = [&](std::string_view step) {
    if (step == "git committed") {
      auto pending = proofstate::Open(work())->ListPendingCommits();
      ASSERT_TRUE(pending && pending->size() == 1u);
      EXPECT_EQ(pending->front().SessionID, session);
      EXPECT_EQ(pending->front().ProjectID, "proj-1");
      EXPECT_EQ(pending->front().Status, "prepared");
    }
    seen.emplace_back(step);
  };
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: pending"});
  ASSERT_FALSE(o.Err) << o.Err->Text();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"pending saved", "cut marked", "git committed", "prepared saved"}));
  EXPECT_FALSE(fs::exists(talmo() / "transactions" / "pending" / (session + ".json")));

  // A failed Git run made no commit, so it leaves no pending record either.
  StartSession();
  Coordinator c2 = Open();
  auto nothing = c2.Commit(base::Context::Background(), {"-m", "nothing staged"});
  ASSERT_TRUE(nothing.Err);
  EXPECT_TRUE(nothing.Err->Text().starts_with("git commit: ")) << nothing.Err->Text();
  EXPECT_TRUE(proofstate::Open(work())->ListPendingCommits()->empty());
}

TEST_F(CoordinatorTest, TrailerLossLeavesAResumablePreparedTransaction) {
  // A hook that drops the session trailer from the message.
  const fs::path hook = work() / ".git" / "hooks" / "commit-msg";
  std::ofstream(hook) << "#!/bin/sh\nsed -i '/^TALMO-Session:/d' \"$1\"\n";
  fs::permissions(hook, fs::perms::owner_all);
  Change("six\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: six"});
  ASSERT_TRUE(o.Err);
  EXPECT_NE(o.Err->Text().find("commit retained but proof preparation failed; fix the cause then run 'talmo git "
                               "resume --commit " +
                               std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"}))) + "': "),
            std::string::npos)
      << o.Err->Text();
  auto txs = proofstate::Open(work())->ListTransactions();
  ASSERT_TRUE(txs);
  ASSERT_EQ(txs->size(), 1u);
  EXPECT_EQ(txs->front().Status, "prepared");
  EXPECT_EQ(txs->front().LastError, "resulting commit does not contain the exact TALMO project/session trailers");
  EXPECT_EQ(api->Count("POST /api/v1/talmo/projects"), 0);

  // The resume re-freezes it (the trailer check is not repeated) and takes it to the end.
  auto r = c.Resume(base::Context::Background(), txs->front().GitRawSHA256);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Tx.Status, "certified");
}

TEST_F(CoordinatorTest, ChecksBeforeGitRuns) {
  Change("seven\n");
  const std::string head = Git(work(), {"git", "rev-parse", "HEAD"});
  {
    auto repo = proofstate::Open(work());
    auto cfg = repo->LoadConfig();
    cfg->UserID = "";
    ASSERT_TRUE(repo->SaveConfig(*cfg));
  }
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "x"});
  ASSERT_TRUE(o.Err);
  EXPECT_EQ(o.Err->Text(), "session user \"user-42\" does not match authenticated principal \"\"");
  EXPECT_EQ(Git(work(), {"git", "rev-parse", "HEAD"}), head);
  EXPECT_EQ(api->Count(""), 0);
}

// The certified digest is the digest of the bytes packed: the commit takes each artifact's
// content once, before Git runs, against the digest submitted for it. A file rewritten in place
// before that (just after the hold's check) refuses the commit before Git makes it, naming the way
// on; rewritten at any pass after it (the packing's embedding, measuring or writing read), it
// changes nothing certified: the packed asset holds the listed bytes.
TEST_F(CoordinatorTest, AnArtifactRewrittenBetweenPassesIsRefusedBeforeGitOrChangesNothing) {
  struct Unhook {
    ~Unhook() { vuz_core::SetArtifactPassHook(nullptr); }
  } unhook;
  const std::string listed = "listed bytes\n";
  int n = 0;
  for (const std::string pass : {"pin", "embed", "measure", "write"}) {
    SCOPED_TRACE(pass);
    if (n > 0) StartSession();
    const fs::path file = work() / ".talmo" / "sessions" / session / "artifacts" / "notes.md";
    std::ofstream(file) << listed;
    ASSERT_TRUE(vuz_core::RecordSubmittedArtifact(session, "notes.md", vuz_core::sha256Hex(listed)).value());
    Change("change " + std::to_string(++n) + "\n");
    vuz_core::SetArtifactPassHook([&](std::string_view at) {
      if (at == pass) std::ofstream(file) << "rewritten in place\n";  // the same file, truncated
    });
    const std::string head = Git(work(), {"git", "rev-parse", "HEAD"});
    Coordinator c = Open();
    auto o = c.Commit(base::Context::Background(), {"-m", "artifact " + pass});
    vuz_core::SetArtifactPassHook(nullptr);
    if (pass == "pin") {
      ASSERT_TRUE(o.Err);
      EXPECT_EQ(o.Err->Text(), "session " + session + "'s artifact \"notes.md\" in " + file.parent_path().string() +
                                   " differs from the content whose digest was submitted for it; remove it from "
                                   "that directory and run the command again");
      EXPECT_EQ(Git(work(), {"git", "rev-parse", "HEAD"}), head);
      EXPECT_EQ(api->Count(""), 0);
      // The way on: the listed content put back, the commit certifies.
      std::ofstream(file) << listed;
      o = Open().Commit(base::Context::Background(), {"-m", "artifact " + pass});
    }
    ASSERT_FALSE(o.Err) << o.Err->Text();
    EXPECT_EQ(o.Tx.Status, "certified");
    auto module = base::fs::ReadFile(work() / o.Tx.VUZPath);
    ASSERT_TRUE(module) << module.error().Text();
    auto section = vuz_artifact::ReadCustomSection(*module, vuz_artifact::kChromaDBSection);
    ASSERT_TRUE(section);
    auto db = vuz_artifact::gunzip(*section);
    ASSERT_TRUE(db);
    EXPECT_NE(db->find(R"(\"content\":\")" + base::encoding::Base64Encode(listed) + R"(\")"), std::string::npos);
    EXPECT_EQ(db->find(base::encoding::Base64Encode("rewritten in place\n")), std::string::npos);
    EXPECT_NE(api->LastManifest().find(vuz_core::sha256Hex(listed)), std::string::npos);
  }
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// Another push of the same publication, one a stopped run left going, reaches the ledger first:
// it created the ref (the remote then refuses ours as existing) or still holds the ref's lock.
// A ref that names the pushed commit is published; a held lock is waited for, a bounded number of
// times, and never turns a publication into "failed" while it is released in time.
TEST_F(CoordinatorTest, LedgerPushRacingAnotherPushOfTheSamePublication) {
  struct HookSleeper : core::Sleeper {
    std::function<void()> on_sleep;
    std::vector<std::chrono::nanoseconds> waits;
    bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
      waits.push_back(d);
      if (on_sleep) on_sleep();
      return !ctx.Done();
    }
  };
  const fs::path bare = ledger() / "proj-1.git";
  const fs::path hook = bare / "hooks" / "pre-receive";

  // Created first: the ref is written by a "concurrent" push while ours is being received.
  std::ofstream(hook) << "#!/bin/sh\nwhile read old new ref; do\n  mkdir -p \"$(dirname \"$ref\")\"\n"
                         "  printf '%s\\n' \"$new\" > \"$ref\"\ndone\n";
  fs::permissions(hook, fs::perms::owner_all);
  Change("race\n");
  {
    Coordinator c = Open();
    auto hs = std::make_shared<HookSleeper>();
    c.Options.sleeper = hs;
    auto o = c.Commit(base::Context::Background(), {"-m", "race"});
    ASSERT_FALSE(o.Err) << o.Err->Text();
    EXPECT_EQ(o.Tx.LedgerStatus, "published");
    EXPECT_FALSE(LedgerRef().empty());
  }
  fs::remove(hook);

  // A held lock, released while we wait.
  const std::vector<std::chrono::nanoseconds> all_waits = {
      std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "held");
    StartSession();
    Change(released ? "lock released\n" : "lock held\n");
    const fs::path lock = bare / "refs" / "talmo" / "vuz" / (session + ".lock");
    fs::create_directories(lock.parent_path());
    std::ofstream(lock) << "";
    Coordinator c = Open();
    auto hs = std::make_shared<HookSleeper>();
    if (released) hs->on_sleep = [lock] { fs::remove(lock); };
    c.Options.sleeper = hs;
    auto o = c.Commit(base::Context::Background(), {"-m", "locked"});
    if (released) {
      ASSERT_FALSE(o.Err) << o.Err->Text();
      EXPECT_EQ(o.Tx.LedgerStatus, "published");
      EXPECT_FALSE(LedgerRef().empty());
      ASSERT_FALSE(hs->waits.empty());
      EXPECT_EQ(hs->waits.back(), std::chrono::milliseconds(250));
    } else {
      ASSERT_TRUE(o.Err);
      EXPECT_TRUE(o.Err->Text().starts_with("publish proof ledger: git push proof ledger: ")) << o.Err->Text();
      EXPECT_NE(o.Err->Text().find("cannot lock ref"), std::string::npos) << o.Err->Text();
      EXPECT_EQ(Saved(o.Tx.GitRawSHA256).LedgerStatus, "failed");
      ASSERT_GE(hs->waits.size(), all_waits.size());
      EXPECT_EQ(std::vector(hs->waits.end() - static_cast<std::ptrdiff_t>(all_waits.size()), hs->waits.end()),
                all_waits);
      fs::remove(lock);
    }
  }
}

// A run killed just after its Git commit leaves a commit that no transaction records. The next
// commit of the session stops and names it (it would otherwise finalise the session over it and
// bury it); resume certifies it, with or without the record of the run that made it.
TEST_F(CoordinatorTest, UnrecordedCommitOfTheActiveSessionIsNamedNotBuried) {
  for (const bool keep_pending : {true, false}) {
    SCOPED_TRACE(keep_pending ? "pending record kept" : "pending record gone");
    if (!keep_pending) StartSession();
    const std::string orphan = OrphanCommit(keep_pending ? "orphan one\n" : "orphan two\n", keep_pending);

    Change(keep_pending ? "on top one\n" : "on top two\n");
    const int requests = api->Count("");
    Coordinator c = Open();
    auto next = c.Commit(base::Context::Background(), {"-m", "on top"});
    ASSERT_TRUE(next.Err);
    EXPECT_EQ(next.Err->Text(), "supervised commit " + orphan + " of session " + session +
                                    " has no proof transaction; certify it with 'talmo git resume --commit " +
                                    orphan + "' before committing again");
    EXPECT_EQ(std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"}))), orphan);
    EXPECT_EQ(api->Count(""), requests) << "stopped before any request";
    auto listed = UnrecordedSessionCommits(base::Context::Background(), *proofstate::Open(work()), "proj-1", session);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{orphan});

    auto r = c.Resume(base::Context::Background(), orphan);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Tx.GitOID, orphan);
    EXPECT_EQ(r.Tx.Status, "certified");
    EXPECT_EQ(r.Tx.LedgerStatus, "published");
    EXPECT_TRUE(proofstate::Open(work())->ListPendingCommits()->empty());
    listed = UnrecordedSessionCommits(base::Context::Background(), *proofstate::Open(work()), "proj-1", session);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "the resumed commit is recorded now";
  }
  // A commit naming a session that is neither active nor pending stays unknown to resume.
  Git(work(), {"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m",
               "x\n\nTALMO-Project: proj-1\nTALMO-Session: session_20250101T000000Z_0123abcd"});
  const std::string stray(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"})));
  auto r = Open().Resume(base::Context::Background(), stray);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "no certified transaction for commit " + stray);
}

// The search reads the commits dated since the session started (less a margin for a clock set
// back), not the whole history: a commit with the session's trailers dated long before is not
// the session's.
TEST_F(CoordinatorTest, UnrecordedCommitSearchReadsOnlyCommitsSinceTheSessionStarted) {
  auto started = vuz_core::SessionStartTime(session);
  ASSERT_TRUE(started) << session;
  const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count();
  auto commit = [&](int64_t at, const std::string& subject) {
    Git(work(), {"env", "GIT_COMMITTER_DATE=@" + std::to_string(at) + " +0000", "git", "-c", "core.hooksPath=/dev/null",
                 "commit", "-q", "--allow-empty", "-m",
                 subject + "\n\nTALMO-Project: proj-1\nTALMO-Session: " + session});
    return std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"})));
  };
  commit(start - 2 * 24 * 3600, "dated before the session");
  const std::string margin = commit(start - 3600, "clock set back");
  const std::string current = commit(start + 60, "made in the session");
  // The repository's configuration does not re-encode the messages out of sight.
  Git(work(), {"git", "config", "i18n.logOutputEncoding", "UTF-16"});
  auto listed = UnrecordedSessionCommits(base::Context::Background(), *proofstate::Open(work()), "proj-1", session);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, (std::vector<std::string>{current, margin}));
}

// Resume freezes and signs the session of a commit its run never recorded, so it first checks
// what a fresh commit checks: the session's principal and the replay of its recorded decisions.
// A session that fails either is refused before anything is signed or sent.
TEST_F(CoordinatorTest, ResumeOfAnUnrecordedCommitChecksTheSessionBeforeItSigns) {
  vuz_core::Policy policy;
  policy.Mode = "allow-by-default";
  policy.AllowNetwork = false;
  fs::remove(talmo() / "active-session");  // the fixture's session gives way to one with a policy
  StartSession(&policy);
  // Recorded before the commit: nothing is recorded past a commit's cut.
  {
    auto ws = vuz_core::LatestSession(work());
    ASSERT_TRUE(ws) << ws.error().Text();
    vuz_core::PermissionDecision d;
    d.ID = "dec-net";
    d.EventType = "network.requested";
    d.Input = "curl https://example.invalid";
    d.InputHash = vuz_core::sha256Hex(d.Input);  // as the recorders write it
    d.Denied = false;  // the policy denies the network: replay disagrees
    ASSERT_TRUE((*ws)->RecordDecision(d)) << "record";
  }
  // A commit of the session no run recorded (as Git makes it with the guards out of the way).
  Change("replay\n");
  Git(work(), {"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m",
               "replay\n\nTALMO-Project: proj-1\nTALMO-Session: " + session});
  const std::string replayed = std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"})));
  int requests = api->Count("");
  auto refused = Open().Resume(base::Context::Background(), replayed);
  ASSERT_TRUE(refused.Err);
  // What happened, and the way on: the session is abandoned and a new one started.
  EXPECT_TRUE(refused.Err->Text().starts_with(
      "policy replay rejected 1 recorded decision(s) before commit; first: network.requested dec-net "
      "expected=denied actual=approved; a session holding a decision its policy does not expect cannot be "
      "certified; to go on, abandon session " + session + " (remove "))
      << refused.Err->Text();
  EXPECT_TRUE(refused.Err->Text().ends_with(
      "/.talmo/active-session while it names that session) and start a new one with 'talmo vuz session start'"))
      << refused.Err->Text();
  EXPECT_EQ(api->Count(""), requests) << "nothing was asked or submitted";
  EXPECT_EQ(Saved(replayed).Status, "prepared");
  EXPECT_EQ(Saved(replayed).SubmissionPath, "");

  // Another user's login may not sign this user's session.
  fs::remove(talmo() / "active-session");
  StartSession();
  const std::string foreign = OrphanCommit("foreign\n");
  auto repo = proofstate::Open(work());
  auto cfg = repo->LoadConfig();
  cfg->UserID = "user-7";  // the exported token's principal
  ASSERT_TRUE(repo->SaveConfig(*cfg));
  requests = api->Count("");
  auto other = Open().Resume(base::Context::Background(), foreign);
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(other.Err->Text(), "session user \"user-42\" does not match authenticated principal \"user-7\"");
  EXPECT_EQ(api->Count(""), requests);

  cfg->UserID = "user-42";
  ASSERT_TRUE(repo->SaveConfig(*cfg));
  auto r = Open().Resume(base::Context::Background(), foreign);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Tx.Status, "certified");
}

// The gateway and the ledger the token goes to come from the user's own records; an address
// only .talmo/config.json names stops the commit road before its first request.
TEST_F(CoordinatorTest, OpenRefusesAnAddressOnlyTheBindingFileNames) {
  auto agent = FakeProofAPI::Start(kToken, tmp.path() / "agent-ledger");
  auto repo = proofstate::Open(work());
  const proofstate::RepositoryConfig bound = repo->LoadConfig().value();
  for (const bool ledger : {false, true}) {
    proofstate::RepositoryConfig cfg = bound;
    (ledger ? cfg.ProofLedgerURL : cfg.GatewayURL) = agent->url() + (ledger ? "/git/proj-1.git" : "");
    ASSERT_TRUE(repo->SaveConfig(cfg));
    auto c = nativeproof::Open(work(), &out, &err);
    ASSERT_FALSE(c) << ledger;
    EXPECT_TRUE(c.error().Text().starts_with("refusing to send your TALMO credential to \"" + agent->url()))
        << c.error().Text();
  }
  EXPECT_EQ(agent->Count(""), 0);
  EXPECT_EQ(api->Count(""), 0);
}

// Without a login the way on is named whole: a login command without "--token -" has no token.
TEST_F(CoordinatorTest, OpenWithoutALoginNamesTheWholeLoginCommand) {
  env.Unset("TALMO_TOKEN");
  auto c = nativeproof::Open(work(), &out, &err);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "not authenticated; run 'talmo auth login --gateway <url> --token -': this repository has no TALMO "
            "login; run `talmo auth login --gateway <url> --token -`");
}

TEST(LedgerRemoteURLTest, DerivedExplicitAndRefused) {
  struct Case {
    std::string gateway, ledger, project, want, err;
  };
  const std::vector<Case> cases = {
      {"https://gw.example/", "  ", "a/b", "https://gw.example/git/a%2Fb.git", ""},
      {"https://gw.example", "https://ledger.example/x.git", "p", "https://ledger.example/x.git", ""},
      {"http://127.0.0.1:9", "", "p", "http://127.0.0.1:9/git/p.git", ""},
      {"https://gw.example", "", "..", "https://gw.example/git/%2E%2E.git", ""},
      {"http://gw.example", "", "p", "", "must use https"},
      {"https://gw.example", "file:///tmp/x", "p", "", "proof ledger URL"},
      {"https://gw.example", "https://u:pw@ledger.example/x.git", "p", "", "must not carry credentials"},
  };
  for (const auto& k : cases) {
    proofstate::RepositoryConfig cfg;
    cfg.GatewayURL = k.gateway;
    cfg.ProofLedgerURL = k.ledger;
    auto r = LedgerRemoteURL(cfg, k.project);
    if (k.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, k.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_NE(r.error().Text().find(k.err), std::string::npos) << r.error().Text();
    }
  }
}

// A ledger outage stops nothing: the next commit tries the earlier unfinished publication within
// its bound, names the commit and its resume in one line when it still fails, and goes on; once
// the ledger is back, the next commit finishes both publications first and says so.
TEST_F(CoordinatorTest, LedgerOutageStopsNoCommitAndTheNextCommitFinishesThePublications) {
  fs::rename(ledger() / "proj-1.git", ledger() / "away.git");
  Change("first\n");
  Coordinator c = Open();
  auto first = c.Commit(base::Context::Background(), {"-m", "feat: first"});
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(Saved(first.Tx.GitRawSHA256).LedgerStatus, "failed");
  const std::string first_session = session;

  StartSession();
  Change("second\n");
  auto second = c.Commit(base::Context::Background(), {"-m", "feat: second"});
  ASSERT_TRUE(second.Err) << "its own publication fails too";
  EXPECT_TRUE(second.Err->Text().starts_with("publish proof ledger: ")) << second.Err->Text();
  EXPECT_EQ(second.Tx.Status, "certified");
  EXPECT_EQ(std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"}))), second.Tx.GitOID);
  const std::string named = "[talmo git commit] the proof-ledger publication of commit " + first.Tx.GitOID +
                            " did not finish (publish proof ledger: git push proof ledger: ";
  EXPECT_NE(err.str().find(named), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("); finish it with 'talmo git resume --commit " + first.Tx.GitOID + "'\n"),
            std::string::npos)
      << err.str();

  fs::rename(ledger() / "away.git", ledger() / "proj-1.git");
  StartSession();
  Change("third\n");
  out.str("");
  err.str("");
  auto third = c.Commit(base::Context::Background(), {"-m", "feat: third"});
  ASSERT_FALSE(third.Err) << third.Err->Text();
  EXPECT_NE(out.str().find("[talmo git commit] finishing the proof-ledger publication of commit " + first.Tx.GitOID +
                           " (session " + first_session + ")\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("finishing the proof-ledger publication of commit " + second.Tx.GitOID),
            std::string::npos)
      << out.str();
  EXPECT_EQ(err.str().find("did not finish"), std::string::npos) << err.str();
  for (const auto* tx : {&first.Tx, &second.Tx, &third.Tx}) {
    const proofstate::Transaction finished = Saved(tx->GitRawSHA256);
    EXPECT_EQ(finished.LedgerStatus, "published") << tx->GitOID;
    EXPECT_EQ(finished.LastError, "");
  }
  session = first_session;
  EXPECT_FALSE(LedgerRef().empty()) << "the earlier session's publication is on the ledger";
}

// A session holds one commit. A run killed after Git made the commit (its transaction "prepared",
// the session still active) does not let the next commit into the same session: it is refused,
// naming the resume; after the resume, the session is finished and a new one is asked for.
TEST_F(CoordinatorTest, ASessionHoldingACommitIsNotCommittedIntoAgain) {
  Change("held one\n");
  const std::string first = KilledCommit("prepared saved", "one");
  EXPECT_EQ(Saved(first).Status, "prepared");

  Change("two\n");
  const int requests = api->Count("");
  Coordinator c = Open();
  auto refused = c.Commit(base::Context::Background(), {"-m", "two"});
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.Err->Text(), "session " + session + " already holds commit " + first +
                                     ", whose proof is not finished (prepared): finish it with 'talmo git resume "
                                     "--commit " + first + "', then start a new session with 'talmo vuz session "
                                     "start' before committing again");
  EXPECT_EQ(std::string(base::text::TrimSpace(Git(work(), {"git", "rev-parse", "HEAD"}))), first);
  EXPECT_EQ(api->Count(""), requests) << "refused before any request";

  auto r = c.Resume(base::Context::Background(), first);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Tx.LedgerStatus, "published");
  // Its proof finalised the session; a session that still named it (a pointer restored by hand)
  // is refused with the session start.
  auto done = RequireSessionWithoutCommit(*proofstate::Open(work()), "proj-1", session, "committing again");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "session " + session + " already holds commit " + first +
                                     " (certified); start a new session with 'talmo vuz session start' before "
                                     "committing again");
}

// The network certified what a killed run left at "verifying" or "finalizing" (or with its
// receipt stored but not yet saved as certified): the next commit stores the receipt and
// publishes it first, and a resume does the same.
TEST_F(CoordinatorTest, ProofTheNetworkCertifiedIsFinishedByTheNextCommitFromAnyLocalStatus) {
  // The signing seed is made here: one a killed child made would live in its memory store only.
  ASSERT_TRUE((*vuz_core::LatestSession(work()))->KeyStore()->EnsureDefault());
  ASSERT_TRUE(proofstate::Open(work())->EnsureOwnerKey());
  const std::vector<std::string> stops = {"saved verifying", "saved finalizing", "receipt stored"};
  int n = 0;
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop);
    if (n++ > 0) StartSession();
    Change("certified " + std::to_string(n) + "\n");
    const std::string killed = KilledCommit(stop, "certified");
    const proofstate::Transaction left = Saved(killed);
    EXPECT_NE(left.Status, "certified");
    const fs::path receipt = talmo() / "receipts" / (left.GitRawSHA256.substr(7) + ".json");
    if (stop != "receipt stored") {
      EXPECT_FALSE(fs::exists(receipt));
    }

    StartSession();
    Change("after " + std::to_string(n) + "\n");
    out.str("");
    Coordinator c = Open();
    auto next = c.Commit(base::Context::Background(), {"-m", "after"});
    ASSERT_FALSE(next.Err) << next.Err->Text();
    EXPECT_TRUE(out.str().starts_with("[talmo git commit] finishing the proof-ledger publication of commit " + killed))
        << out.str();
    const proofstate::Transaction finished = Saved(killed);
    EXPECT_EQ(finished.Status, "certified");
    EXPECT_EQ(finished.LedgerStatus, "published");
    EXPECT_TRUE(fs::exists(receipt));
  }
  EXPECT_EQ(api->Count("POST /api/v1/talmo/projects/proj-1/proofs"), 6) << "nothing submitted twice";
}

// A session that got two commits before one session held one commit: the later commit was
// certified and published first, so the ledger's ref holds its publication. The ledger keeps one
// parentless publication per session, so the earlier commit's cannot go there: that is said once,
// naming the commit that holds the ref and that this commit's proof is certified, the ledger
// status is "failed", nothing is pushed on top of the ref, and no resume is offered again.
TEST_F(CoordinatorTest, LedgerRefHoldingAnotherCommitOfTheSessionIsSaidOnceNeverStacked) {
  Change("stacked one\n");
  const std::string first = KilledCommit("prepared saved", "one");
  const proofstate::Transaction prepared = Saved(first);

  // The second commit of the session, as an earlier program let it be made (the first one's record
  // names another session meanwhile).
  auto repo = proofstate::Open(work());
  proofstate::Transaction elsewhere = prepared;
  elsewhere.SessionID = "session_elsewhere";
  ASSERT_TRUE(repo->SaveTransaction(elsewhere));
  Change("two\n");
  Coordinator c = Open();
  auto second = c.Commit(base::Context::Background(), {"-m", "two"});
  ASSERT_FALSE(second.Err) << second.Err->Text();
  ASSERT_TRUE(repo->SaveTransaction(prepared));
  const std::string second_publication = LedgerRef();
  ASSERT_FALSE(second_publication.empty());
  // Work goes on before the first commit is resumed, so its publication differs from the second's
  // by what the session holds rather than by the clock: the two finalisations of unchanged work
  // within one second would publish the very bytes the ref already holds.
  std::ofstream(work() / "later.txt") << "after the second commit\n";

  out.str("");
  err.str("");
  auto r = c.Resume(base::Context::Background(), first);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  const std::string note = "the proof-ledger ref refs/talmo/vuz/" + session + " holds this session's publication of commit " +
                           second.Tx.GitOID + "; the proof of commit " + first +
                           " is certified at the network, and the ledger keeps one publication per session";
  EXPECT_EQ(r.Tx.Status, "certified");
  EXPECT_EQ(r.Tx.LedgerStatus, "failed");
  EXPECT_EQ(Saved(first).LastError, note);
  EXPECT_EQ(err.str(), "[talmo git commit] " + note + "\n");
  EXPECT_EQ(LedgerRef(), second_publication) << "nothing is pushed on top of the session's publication";
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();

  // Said once: no resume is offered or tried again.
  EXPECT_FALSE(ResumableTransaction(Saved(first)));
  EXPECT_FALSE(UnfinishedPublication(Saved(first)));
  const int asked = api->Count("");
  err.str("");
  auto re = c.Resume(base::Context::Background(), first);
  ASSERT_FALSE(re.Err) << re.Err->Text();
  EXPECT_EQ(re.Tx.LedgerStatus, "failed");
  ASSERT_TRUE(c.FinishUnfinishedProofs(base::Context::Background(), "git push"));
  EXPECT_EQ(api->Count(""), asked);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str().find("publication of commit " + first), std::string::npos) << out.str();

  // The publication of the commit the ref holds is found there again: nothing moves.
  proofstate::Transaction again = Saved(second.Tx.GitRawSHA256);
  again.LedgerStatus = "publishing";
  ASSERT_TRUE(repo->SaveTransaction(again));
  re = c.Resume(base::Context::Background(), second.Tx.GitRawSHA256);
  ASSERT_FALSE(re.Err) << re.Err->Text();
  EXPECT_EQ(re.Tx.LedgerStatus, "published");
  EXPECT_EQ(LedgerRef(), second_publication);

  // A ref holding anything but this session's publication still refuses, as a failure to resume.
  const fs::path bare = ledger() / "proj-1.git";
  const std::string empty_tree(base::text::TrimSpace(Git(bare, {"git", "hash-object", "-t", "tree", "-w", "/dev/null"})));
  const std::string foreign(
      base::text::TrimSpace(Git(bare, {"git", "commit-tree", empty_tree, "-m", "something else"})));
  Git(bare, {"git", "update-ref", "refs/talmo/vuz/" + session, foreign});
  again = Saved(first);
  again.LedgerStatus = "publishing";
  again.LastError.clear();
  ASSERT_TRUE(repo->SaveTransaction(again));
  re = c.Resume(base::Context::Background(), first);
  ASSERT_TRUE(re.Err);
  EXPECT_TRUE(re.Err->Text().starts_with("publish proof ledger: git push proof ledger: ")) << re.Err->Text();
  EXPECT_EQ(LedgerRef(), foreign);
  EXPECT_TRUE(ResumableTransaction(Saved(first)));
}

// A merge commit is refused by the capture for good: the run leaves no record offering a resume.
TEST_F(CoordinatorTest, MergeCommitLeavesNoPendingRecord) {
  Git(work(), {"git", "checkout", "-q", "-b", "side"});
  std::ofstream(work() / "b.txt") << "side\n";
  Git(work(), {"git", "add", "b.txt"});
  Git(work(), {"git", "commit", "-q", "-m", "side"});
  Git(work(), {"git", "checkout", "-q", "-"});
  Change("main\n");
  Git(work(), {"git", "commit", "-q", "-m", "main"});
  Git(work(), {"git", "merge", "-q", "--no-ff", "--no-commit", "side"});
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "merge side"});
  ASSERT_TRUE(o.Err);
  EXPECT_EQ(o.Err->Text(), "merge commits are unsupported by native proof schema v1");
  auto repo = proofstate::Open(work());
  EXPECT_TRUE(repo->ListPendingCommits()->empty());
  EXPECT_TRUE(repo->ListTransactions()->empty());
}

// A status the server made up is kept as the transaction's state; the errors that name
// that state show it on their line with every control written out, a line feed too.
TEST_F(CoordinatorTest, ServerStatusInErrorsStaysOnTheirLine) {
  const std::string shown = "no\\x0aFORGED: certified commit 0000\\x1b[2J";
  // The submission's answer names the state; the polls that follow fail.
  api->FailNext("/api/v1/talmo/projects/proj-1/proofs", 202,
                R"({"operation_id":"op-1","status":"no\nFORGED: certified commit 0000\u001b[2J"})", 1);
  api->FailNext("/api/v1/talmo/projects/proj-1/operations/", 503, R"({"error":"busy"})", 6);
  Change("eleven\n");
  Coordinator c = Open();
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: eleven"});
  ASSERT_TRUE(o.Err);
  EXPECT_NE(o.Err->Text().find("proof transaction " + shown + " is resumable with 'talmo git resume --commit " +
                               o.Tx.GitOID + "'"),
            std::string::npos)
      << o.Err->Text();
  EXPECT_EQ(Saved(o.Tx.GitRawSHA256).Status, "no\nFORGED: certified commit 0000\x1b[2J") << "kept as sent";

  // A further commit into the session is refused, naming that state.
  auto refused = RequireSessionWithoutCommit(*proofstate::Open(work()), "proj-1", session, "committing again");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find(", whose proof is not finished (" + shown + "): finish it with"),
            std::string::npos)
      << refused.error().Text();
  for (const auto& e : {o.Err->Text(), refused.error().Text()}) {
    EXPECT_EQ(e.find_first_of("\n\x1b"), std::string::npos) << e;
  }
}

// The server's operation status reaches the terminal's progress line with its controls written out.
TEST_F(CoordinatorTest, ServerStatusInTheProgressLineIsSanitised) {
  api->SetOperationStatuses({"\\u001b]52;c;ZXZpbA==\\u0007verifying\\u001b[2J", "certified"});
  Change("ten\n");
  Coordinator c = Open();
  c.Options.progress = true;
  auto o = c.Commit(base::Context::Background(), {"-m", "feat: ten"});
  ASSERT_FALSE(o.Err) << o.Err->Text();
  EXPECT_NE(err.str().find("waiting for finality: \\x1b]52;c;ZXZpbA==\\x07verifying\\x1b[2J (0s)"), std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find("\x1b]52"), std::string::npos);
  EXPECT_EQ(err.str().find("\x1b[2J"), std::string::npos);
}

// Halves of atomic writes a killed run left in ".talmo/" are swept when the repository is next
// opened, whatever their target (a frozen object's name is never written again): only that exact
// name, and never one a live writer still holds locked.
TEST_F(CoordinatorTest, InterruptedWriteHalvesAreSweptAtOpen) {
  const fs::path tx_dir = talmo() / "transactions";
  for (const char* d : {"transactions", "objects", "keys", "sessions/s-1"}) fs::create_directories(talmo() / d);
  const fs::path dead[] = {tx_dir / "abc.json.tmp-0123456789ab",
                           talmo() / "objects" / (std::string(64, 'c') + ".tmp-00112233aabb"),
                           talmo() / "keys" / "default.json.tmp-a1b2c3d4e5f6",
                           talmo() / "sessions" / "s-1" / "bundle.json.tmp-a1b2c3d4e5f6",
                           talmo() / "config.json.tmp-ffffffffffff"};
  const fs::path live_half = talmo() / "objects" / "def.tmp-ba9876543210";
  const fs::path look_alikes[] = {tx_dir / "x.json.tmp-0123", tx_dir / ".tmp-0123456789ab",
                                  tx_dir / "x.json.tmp-0123456789AB", tx_dir / "x.json.tmp-0123456789abc"};
  for (const fs::path& p : dead) std::ofstream(p) << "half";
  for (const fs::path& p : look_alikes) std::ofstream(p) << "kept";
  std::ofstream(live_half) << "half";
  const int live = ::open(live_half.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  Coordinator c = Open();
  for (const fs::path& p : dead) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(live_half)) << "a writer still holds it";
  for (const fs::path& p : look_alikes) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(live);
}

// Killed while writing the frozen object (named by its content, 64 hex digits, never written again
// since a re-freeze makes a new one): the resume that certifies the commit leaves no half of it.
TEST_F(CoordinatorTest, KilledAtTheObjectWriteLeavesNoHalfAfterTheResume) {
  // The key is made here: a key the child made would be recorded only in its own memory.
  auto keys = vuz_core::NewKeyStore(work() / ".talmo" / "keys", work());
  ASSERT_TRUE(keys && keys->EnsureDefault());
  Change("object\n");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    base::fs::SetDurableStepHook([](std::string_view step) {
      constexpr std::string_view kFlushed = "atomic write flushed ";
      if (!step.starts_with(kFlushed)) return;
      step.remove_prefix(kFlushed.size());
      if (step.size() == 64 && step.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
        ::kill(::getpid(), SIGKILL);
      }
    });
    Coordinator c = Open();
    (void)c.Commit(base::Context::Background(), {"-m", "object"});
    std::_Exit(3);  // the object was never written
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << "exit status " << WEXITSTATUS(wstatus);
  auto halves = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(talmo())) {
      if (base::fs::IsAtomicWriteTemp(e.path().filename().string())) found.push_back(e.path().string());
    }
    return found;
  };
  ASSERT_EQ(halves().size(), 1u) << "the kill left no half of the object";

  Coordinator c = Open();
  auto r = c.Resume(base::Context::Background(), "HEAD");
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Tx.Status, "certified");
  EXPECT_EQ(halves(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talmo::nativeproof
