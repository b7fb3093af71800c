// The built `talmo` through the whole supervised commit: login, binding, session start, a change,
// `git commit -m` against the fake proof API, the receipt and the proof ledger's ref.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/sync.h"
#include "base/text.h"
#include "nativeproof/coordinator.h"
#include "proofstate/repository.h"
#include "support/fake_exec.h"
#include "support/fake_http_server.h"
#include "support/fake_proof_api.h"
#include "support/scoped_env.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommitToken = "e2e-commit-token-77aa";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CommitOutcome {
  int status = -1;
  std::string out, err;
};

class GitCommitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(tmp.path() / "ledger");
    std::ofstream(work() / "a.txt") << "one\n";
    ASSERT_EQ(Exec({"git", "init", "-q"}).status, 0);
    ASSERT_EQ(Exec({"git", "add", "."}).status, 0);
    ASSERT_EQ(Exec({"git", "commit", "-q", "-m", "init"}).status, 0);
    base::proc::Command bare;
    bare.argv = {"git", "init", "-q", "--bare", "proj-1.git"};
    bare.dir = tmp.path() / "ledger";
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
    api->ProvisionSigningKeyFile("proj-1", work() / ".talmo" / "keys" / "default.json");
  }

  fs::path work() const { return tmp.path() / "work"; }

  CommitOutcome Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
               const base::Context& ctx = base::Context::Background(), std::vector<std::string> extra_env = {}) {
    base::proc::Command c;
    c.argv = std::move(argv);
    c.env = std::vector<std::string>{"HOME=" + (tmp.path() / "home").string(),
                                     "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_DATA_HOME=" + (tmp.path() / "data").string(),
                                     "PATH=" + fakes.PathValue(),
                                     "GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_AUTHOR_NAME=Dev",
                                     "GIT_AUTHOR_EMAIL=dev@example.invalid",
                                     "GIT_COMMITTER_NAME=Dev",
                                     "GIT_COMMITTER_EMAIL=dev@example.invalid"};
    c.env->insert(c.env->end(), extra_env.begin(), extra_env.end());
    c.dir = work();
    c.stdin_data = std::move(input);
    base::proc::Output partial;
    auto r = base::proc::Run(ctx, c, &partial);
    const base::proc::Output& o = r ? *r : partial;
    return CommitOutcome{o.exit_status, o.out, o.err};
  }
  CommitOutcome Talmo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    CommitOutcome r = Exec(std::move(args), std::move(input));
    EXPECT_EQ((r.out + r.err).find(kCommitToken), std::string::npos) << "the token was printed";
    return r;
  }

  // Binding, login and an active session, as a user sets them up.
  std::string StartSupervised() {
    CommitOutcome init = Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()});
    EXPECT_EQ(init.status, 0) << init.out << init.err;
    CommitOutcome login = Talmo({"auth", "login", "--token", "-"}, std::string(kCommitToken) + "\n");
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    CommitOutcome start = Talmo({"vuz", "session", "start"});
    EXPECT_EQ(start.status, 0) << start.out << start.err;
    return base::text::Split(start.out, "\n").front().substr(std::string("session started: ").size());
  }

  // The binding, naming the principal the token belongs to, for runs that log in by TALMO_TOKEN.
  void BindForToken() {
    ASSERT_EQ(Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()}).status, 0);
    testsupport::ScopedEnv home("HOME", (tmp.path() / "home").string());
    auto repo = proofstate::Open(work());
    auto cfg = repo->LoadConfig();
    cfg->UserID = "user-42";
    ASSERT_TRUE(repo->SaveConfig(*cfg));
  }

  // A `git` on PATH that, for the run `when` (a shell test on "$@") matches, first does `before`
  // (the real git as $git), then tells its pid on a FIFO and waits on another that only a test
  // that wants it to go on opens; every other run is the real git.
  void BlockingGit(const std::string& when, const std::string& before = "") {
    auto real = base::proc::LookPath("git");
    ASSERT_TRUE(real);
    ASSERT_EQ(::mkfifo(ready().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((tmp.path() / "go").c_str(), 0600), 0);
    fakes.Add("git", testsupport::FakeProgram{
                         .script = "git=" + testsupport::ShellQuote(real->string()) + "\nif " + when + "; then\n" +
                                   before + "\necho $$ > " + testsupport::ShellQuote(ready().string()) +
                                   "\nread go < " + testsupport::ShellQuote((tmp.path() / "go").string()) +
                                   "\nfi\nexec \"$git\" \"$@\""});
  }
  fs::path ready() const { return tmp.path() / "ready"; }

  // Runs `talmo args`, and kills it (SIGKILL to its process group, as a terminal or supervisor
  // would) once the blocking git has reached its point. Returns the pid of that git process.
  pid_t KillWhenGitBlocks(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    CommitOutcome killed;
    pid_t blocked = -1;
    {
      base::TaskGroup g;
      g.Go([&] {
        killed = Exec(args, std::nullopt, ctx, env);
        // Ended before its git got there: the reader below sees the end of input, not a hang.
        if (const int fd = ::open(ready().c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
      });
      std::ifstream in(ready());  // opens once the git has reached its point
      in >> blocked;
      ctx.Cancel();
    }
    EXPECT_GT(blocked, 0) << "it ended before its git got there: " << killed.out << killed.err;
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out.find("certified commit"), std::string::npos);
    return blocked;
  }

  // Whether `pid` ends (bounded; the end itself is what is waited for); killed when it does not.
  static bool Ends(pid_t pid) {
    if (pid <= 0) return false;  // never reached its point
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p = {fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 20000) == 1;
    if (!ended) ::kill(pid, SIGKILL);
    ::close(fd);
    return ended;
  }

  std::string Head() { return std::string(base::text::TrimSpace(Exec({"git", "rev-parse", "HEAD"}).out)); }
  // The commit "main" names in the bare repository "remote.git".
  std::string RemoteMain() {
    base::proc::Command remote_head;
    remote_head.argv = {"git", "rev-parse", "main"};
    remote_head.dir = tmp.path() / "remote.git";
    auto rh = base::proc::Run(base::Context::Background(), remote_head);
    return rh ? std::string(base::text::TrimSpace(rh->out)) : "";
  }

  base::fs::TempDir tmp{"talmo-e2e-commit"};
  testsupport::FakeExecDir fakes;
  std::unique_ptr<testsupport::FakeProofAPI> api = testsupport::FakeProofAPI::Start(kCommitToken, tmp.path() / "ledger");
};

TEST_F(GitCommitE2ETest, CommitPrintsCertifiedAndLeavesReceiptAndLedgerRef) {
  CommitOutcome init = Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  CommitOutcome login = Talmo({"auth", "login", "--token", "-"}, std::string(kCommitToken) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  CommitOutcome start = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  const std::string session =
      base::text::Split(start.out, "\n").front().substr(std::string("session started: ").size());

  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  const std::string head(base::text::TrimSpace(Exec({"git", "rev-parse", "HEAD"}).out));
  const auto lines = base::text::Split(commit.out, "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("certified commit " + head + " with proof sha256:"))
      << commit.out;
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();

  size_t receipts = 0;
  for (const auto& e : fs::directory_iterator(work() / ".talmo" / "receipts")) receipts += e.is_regular_file();
  EXPECT_EQ(receipts, 1u);
  base::proc::Command ref;
  ref.argv = {"git", "rev-parse", "--verify", "-q", "refs/talmo/vuz/" + session};
  ref.dir = tmp.path() / "ledger" / "proj-1.git";
  EXPECT_TRUE(base::proc::Run(base::Context::Background(), ref));

  // The published evidence is fetched back with this repository's login, from the ledger's URL or
  // a remote of that name; a server the login does not name gets no token.
  const std::string ledger_url = api->url() + "/git/proj-1.git";
  ASSERT_EQ(Exec({"git", "remote", "add", "ledger", ledger_url}).status, 0);
  for (const std::string& remote : {ledger_url, std::string("ledger")}) {
    CommitOutcome verified = Talmo({"vuz", "verify", "--from-ref", session, "--remote", remote});
    EXPECT_EQ(verified.status, 0) << remote << ": " << verified.out << verified.err;
    EXPECT_NE(verified.out.find("\"session_id\": \"" + session + "\""), std::string::npos) << verified.out;
  }
  auto other = testsupport::FakeProofAPI::Start(kCommitToken, tmp.path() / "ledger");
  CommitOutcome foreign = Talmo({"vuz", "verify", "--from-ref", session, "--remote", other->url() + "/git/proj-1.git"});
  EXPECT_EQ(foreign.status, 1) << foreign.out;
  EXPECT_NE(foreign.out.find("fetch refs/talmo/vuz/" + session + " from " + other->url()), std::string::npos)
      << foreign.out;

  // A push with no upstream names the command that sets one, and that command, run as written,
  // pushes.
  base::proc::Command bare;
  bare.argv = {"git", "init", "-q", "--bare", (tmp.path() / "code.git").string()};
  ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
  ASSERT_EQ(Exec({"git", "remote", "add", "origin", (tmp.path() / "code.git").string()}).status, 0);
  const std::string branch(base::text::TrimSpace(Exec({"git", "symbolic-ref", "--short", "HEAD"}).out));
  CommitOutcome unset = Talmo({"git", "push"});
  EXPECT_EQ(unset.status, 1);
  const std::string way = "talmo git push --set-upstream origin " + branch;
  EXPECT_NE(unset.out.find("the branch " + branch + " has no upstream branch to push to: push it once with '" + way +
                           "'; later pushes need no arguments\n"),
            std::string::npos)
      << unset.out << unset.err;
  EXPECT_EQ(unset.out.find("exit status 128"), std::string::npos) << unset.out;
  CommitOutcome set = Talmo(base::text::Split(way.substr(std::string("talmo ").size()), " "));
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_EQ(Talmo({"git", "push"}).status, 0);

  // The deprecated spelling warns and then behaves the same.
  CommitOutcome start2 = Talmo({"vuz", "session", "start"});
  ASSERT_EQ(start2.status, 0) << start2.out << start2.err;
  std::ofstream(work() / "a.txt") << "three\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome old = Talmo({"commit", "-m", "feat: three"});
  ASSERT_EQ(old.status, 0) << old.out << old.err;
  EXPECT_NE(old.err.find("warning: 'talmo commit' is deprecated; use 'talmo git commit'\n"), std::string::npos) << old.err;
  EXPECT_NE(old.out.find("certified commit "), std::string::npos);
}

// The process killed when it reaches each network step (every durable write before it is done),
// then the proof resumed from what is on disk: always certified and published, nothing lost.
TEST_F(GitCommitE2ETest, KilledAtEveryStepResumesToFinality) {
  const std::vector<std::string> env = {std::string("TALMO_TOKEN=") + kCommitToken};
  BindForToken();
  const std::vector<std::string> points = {
      "POST /api/v1/talmo/cas/objects/batch",          "PUT /api/v1/talmo/cas/objects/",
      "POST /api/v1/talmo/projects/proj-1/proofs",     "GET /api/v1/talmo/projects/proj-1/operations/",
      "GET /api/v1/talmo/projects/proj-1/proofs/",     "POST /git/proj-1.git/git-receive-pack",
  };
  int n = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    ++n;
    ASSERT_EQ(Exec({(testsupport::BinaryDir() / "talmo").string(), "vuz", "session", "start"}, std::nullopt,
                   base::Context::Background(), env)
                  .status,
              0);
    std::ofstream(work() / "a.txt") << "kill " << n << "\n";
    ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    api->OnceOn(point, [ctx] { ctx.Cancel(); });
    CommitOutcome killed = Exec({(testsupport::BinaryDir() / "talmo").string(), "git", "commit", "-m", "kill"}, std::nullopt,
                          ctx, env);
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out.find("certified commit"), std::string::npos);
    const std::string head(base::text::TrimSpace(Exec({"git", "rev-parse", "HEAD"}).out));

    testsupport::ScopedEnv token("TALMO_TOKEN", kCommitToken);
    // The binding `project init` recorded in the user's store is what lets the token go there.
    proofstate::SetDefaultCredentialStore(proofstate::NewFileCredentialStore(tmp.path() / "data" / "talmo" / "credentials"));
    struct Restore {
      ~Restore() { proofstate::SetDefaultCredentialStore(nullptr); }
    } restore;
    auto c = nativeproof::Open(work(), nullptr, nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    auto r = c->Resume(base::Context::Background(), head);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Tx.Status, "certified");
    EXPECT_EQ(r.Tx.LedgerStatus, "published");
  }
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// Killed while its own `git commit` runs, the program takes that run with it: no commit appears
// after it is gone, Git leaves no lock behind, and the next run commits and certifies.
TEST_F(GitCommitE2ETest, KilledWhileItsGitCommitRunsNoCommitOutlivesIt) {
  StartSupervised();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  const std::string before = Head();
  BlockingGit("[ \"$1\" = commit ] && [ -n \"${TALMO_COMMIT_NONCE:-}\" ]");
  const pid_t git = KillWhenGitBlocks({"git", "commit", "-m", "feat: two"});
  EXPECT_TRUE(Ends(git)) << "the git commit run outlived the program";
  EXPECT_EQ(Head(), before);

  fakes.Remove("git");
  // No commit was made, so none is offered for a resume.
  CommitOutcome status = Talmo({"git", "status"});
  EXPECT_NE(status.out.find("(no commit)  prepared        session "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(": stopped before Git made the commit; nothing needs resuming, the change is still staged\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("resume"), std::string::npos) << status.out;
  CommitOutcome again = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("certified commit " + Head()), std::string::npos) << again.out;
}

// Killed right after its Git commit, before recording it: the commit is named, never buried.
// `git commit` and `git push` stop and give the resume that certifies it, `git status` lists it
// as uncertified and resumable, and once resumed it is certified and the branch pushes (the
// pre-push hook runs the program by its own path: it is not on PATH here).
TEST_F(GitCommitE2ETest, CommitMadeByAKilledRunIsNamedUntilResumed) {
  const std::string session = StartSupervised();
  base::proc::Command bare;
  bare.argv = {"git", "init", "-q", "--bare", (tmp.path() / "remote.git").string()};
  ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
  ASSERT_EQ(Exec({"git", "remote", "add", "origin", (tmp.path() / "remote.git").string()}).status, 0);
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  BlockingGit("[ \"$1\" = commit ] && [ -n \"${TALMO_COMMIT_NONCE:-}\" ]", "\"$git\" \"$@\" || exit");
  const pid_t git = KillWhenGitBlocks({"git", "commit", "-m", "feat: two"});
  EXPECT_TRUE(Ends(git));
  fakes.Remove("git");
  const std::string orphan = Head();
  const std::string named = "supervised commit " + orphan + " of session " + session +
                            " has no proof transaction; certify it with 'talmo git resume --commit " + orphan +
                            "' before ";

  std::ofstream(work() / "a.txt") << "three\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome next = Talmo({"git", "commit", "-m", "feat: three"});
  EXPECT_EQ(next.status, 1);
  EXPECT_NE(next.err.find("Error: " + named + "committing again\n"), std::string::npos) << next.err;
  EXPECT_EQ(Head(), orphan);

  CommitOutcome status = Talmo({"git", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(orphan + "  uncertified, resumable    session " + session +
                            ": run 'talmo git resume --commit " + orphan + "'\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("(uncaptured)"), std::string::npos) << status.out;

  CommitOutcome push = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  EXPECT_EQ(push.status, 1);
  EXPECT_NE(push.err.find("Error: " + named + "pushing\n"), std::string::npos) << push.err;

  CommitOutcome resumed = Talmo({"git", "resume", "--commit", orphan});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(resumed.out.ends_with(": certified\n")) << resumed.out;
  status = Talmo({"git", "status"});
  EXPECT_NE(status.out.find(orphan + "  certified   "), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("uncertified"), std::string::npos) << status.out;

  CommitOutcome pushed = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  EXPECT_EQ(RemoteMain(), orphan);
}

// Killed while its proof-ledger push runs, the program takes the push with it; a resume at once
// publishes the ledger instead of racing a push it left behind.
TEST_F(GitCommitE2ETest, KilledWhilePublishingNoPushOutlivesIt) {
  const std::string session = StartSupervised();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  BlockingGit("case \"$*\" in *refs/talmo/vuz/*) true ;; *) false ;; esac");
  const pid_t push = KillWhenGitBlocks({"git", "commit", "-m", "feat: two"});
  EXPECT_TRUE(Ends(push)) << "the ledger push outlived the program";
  fakes.Remove("git");

  const std::string head = Head();
  CommitOutcome resumed = Talmo({"git", "resume", "--commit", head});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(resumed.out.ends_with(": certified\n")) << resumed.out;
  base::proc::Command ref;
  ref.argv = {"git", "rev-parse", "--verify", "-q", "refs/talmo/vuz/" + session};
  ref.dir = tmp.path() / "ledger" / "proj-1.git";
  EXPECT_TRUE(base::proc::Run(base::Context::Background(), ref));
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// A publication a kill left unfinished is named by `git status` with the resume that finishes
// it; the next `git commit`, and the next `git push`, finish it first and say so.
TEST_F(GitCommitE2ETest, UnfinishedPublicationIsNamedThenFinishedByCommitAndPush) {
  const std::string first = StartSupervised();
  base::proc::Command bare;
  bare.argv = {"git", "init", "-q", "--bare", (tmp.path() / "remote.git").string()};
  ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
  ASSERT_EQ(Exec({"git", "remote", "add", "origin", (tmp.path() / "remote.git").string()}).status, 0);
  auto ledger_has = [&](const std::string& session) {
    base::proc::Command ref;
    ref.argv = {"git", "rev-parse", "--verify", "-q", "refs/talmo/vuz/" + session};
    ref.dir = tmp.path() / "ledger" / "proj-1.git";
    return base::proc::Run(base::Context::Background(), ref).has_value();
  };
  auto kill_while_publishing = [&](const std::string& text) {
    fs::remove(ready());
    fs::remove(tmp.path() / "go");
    std::ofstream(work() / "a.txt") << text << "\n";
    ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
    BlockingGit("case \"$*\" in *refs/talmo/vuz/*) true ;; *) false ;; esac");
    EXPECT_TRUE(Ends(KillWhenGitBlocks({"git", "commit", "-m", text})));
    fakes.Remove("git");
  };

  kill_while_publishing("two");
  const std::string two = Head();
  ASSERT_FALSE(ledger_has(first));
  CommitOutcome status = Talmo({"git", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(two + "  certified     "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  proof ledger publishing: run 'talmo git resume --commit " + two + "'\n"),
            std::string::npos)
      << status.out;

  const std::string second = StartSupervised();
  std::ofstream(work() / "a.txt") << "three\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome commit = Talmo({"git", "commit", "-m", "three"});
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;
  EXPECT_NE(commit.out.find("[talmo git commit] finishing the proof-ledger publication of commit " + two +
                            " (session " + first + ")\n"),
            std::string::npos)
      << commit.out;
  EXPECT_TRUE(ledger_has(first)) << "the earlier session's publication";
  EXPECT_TRUE(ledger_has(second));

  const std::string third = StartSupervised();
  kill_while_publishing("four");
  const std::string four = Head();
  ASSERT_FALSE(ledger_has(third));
  CommitOutcome push = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_NE(push.out.find("[talmo git push] finishing the proof-ledger publication of commit " + four +
                          " (session " + third + ")\n"),
            std::string::npos)
      << push.out;
  EXPECT_TRUE(ledger_has(third));
  status = Talmo({"git", "status"});
  EXPECT_EQ(status.out.find("proof ledger"), std::string::npos) << status.out;
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// The program stopped at each durable step of the commit road (the test builds' stopping seam kills
// it there), the agent calls the hook once, then only what it says is run: `git status`, `git push` and the next `git commit` each
// finish the stopped proof or name the resume that does, and following the names ends with the
// commit certified, its evidence on the proof ledger and the branch pushed.
class CommitStopTableE2ETest : public GitCommitE2ETest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    GitCommitE2ETest::SetUp();
    engine->On("POST", "/api/guardrail/policies/default/evaluate",
               {testsupport::Reply::Json(200, R"({"allowed":true,"reason":"fine"})")});
  }
  // The agent goes on after the stop: one call through the coding CLI's hook.
  CommitOutcome AgentCall() {
    return Talmo({"hook", "claude-code", "--server-url", engine->url()},
                 R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                 R"("tool_input":{"command":"git status"}})");
  }
  std::unique_ptr<testsupport::FakeHttpServer> engine = testsupport::FakeHttpServer::Start();
  void AddRemote() {
    base::proc::Command bare;
    bare.argv = {"git", "init", "-q", "--bare", (tmp.path() / "remote.git").string()};
    ASSERT_TRUE(base::proc::Run(base::Context::Background(), bare));
    ASSERT_EQ(Exec({"git", "remote", "add", "origin", (tmp.path() / "remote.git").string()}).status, 0);
  }
  // Every "talmo git resume --commit <x>" a message names, in order.
  static std::vector<std::string> NamedResumes(const std::string& text) {
    std::vector<std::string> found;
    const std::string lead = "'talmo git resume --commit ";
    for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      const size_t from = at + lead.size();
      const size_t to = text.find('\'', from);
      if (to == std::string::npos) break;
      std::string oid = text.substr(from, to - from);
      if (std::find(found.begin(), found.end(), oid) == found.end()) found.push_back(std::move(oid));
    }
    return found;
  }
  // The commit's transaction is missing or a resume can still take it on.
  bool Unfinished(const std::string& oid) {
    if (oid.empty()) return false;
    auto tx = proofstate::Open(work())->LoadTransaction(oid);
    return !tx || nativeproof::ResumableTransaction(*tx);
  }
  bool LedgerHas(const std::string& session) {
    base::proc::Command ref;
    ref.argv = {"git", "rev-parse", "--verify", "-q", "refs/talmo/vuz/" + session};
    ref.dir = tmp.path() / "ledger" / "proj-1.git";
    return base::proc::Run(base::Context::Background(), ref).has_value();
  }
};

TEST_P(CommitStopTableE2ETest, EveryStopNamesItsWayOnAndFollowingItPublishesAndPushes) {
  const std::string point = GetParam();
  const std::string session = StartSupervised();
  AddRemote();
  const std::string before = Head();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome stopped = Exec({(testsupport::BinaryDir() / "talmo").string(), "git", "commit", "-m", "feat: two"},
                               std::nullopt, base::Context::Background(), {"TALMO_TEST_STOP_AT=" + point});
  ASSERT_NE(stopped.status, 0) << "the step was never reached: " << stopped.out << stopped.err;
  EXPECT_EQ(stopped.out.find("certified commit"), std::string::npos);
  const std::string oid = Head() == before ? "" : Head();
  const std::string named = "'talmo git resume --commit " + oid + "'";
  // Whatever the agent's call is answered, it is never recorded past the stopped commit's cut.
  CommitOutcome call = AgentCall();
  EXPECT_EQ(call.status, 0) << call.out << call.err;
  auto finished_or_named = [&](const CommitOutcome& r) {
    return (r.out + r.err).find(named) != std::string::npos ||
           r.out.find("finishing the proof-ledger publication of commit " + oid + " ") != std::string::npos;
  };

  CommitOutcome status = Talmo({"git", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  if (oid.empty()) {
    EXPECT_NE(status.out.find("(no commit)"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("resume"), std::string::npos) << status.out;
  } else {
    EXPECT_EQ(status.out.find("(no commit)"), std::string::npos) << "Git made the commit: " << status.out;
    EXPECT_NE(status.out.find(named), std::string::npos) << status.out;
  }
  if (Unfinished(oid)) {
    CommitOutcome push = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
    EXPECT_TRUE(finished_or_named(push)) << push.out << push.err;
  }
  if (Unfinished(oid)) {
    std::ofstream(work() / "a.txt") << "three\n";
    ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
    CommitOutcome next = Talmo({"git", "commit", "-m", "feat: three"});
    EXPECT_TRUE(finished_or_named(next)) << next.out << next.err;
    EXPECT_EQ(next.status != 0, Head() == oid) << "a refused commit makes none";
  }

  // Only what the program names is run, until it names nothing.
  for (int round = 0; round < 3; ++round) {
    status = Talmo({"git", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto resumes = NamedResumes(status.out);
    if (resumes.empty()) break;
    for (const std::string& commit : resumes) {
      CommitOutcome resumed = Talmo({"git", "resume", "--commit", commit});
      EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    }
  }
  EXPECT_TRUE(NamedResumes(status.out).empty()) << status.out;
  if (!oid.empty()) {
    auto tx = proofstate::Open(work())->LoadTransaction(oid);
    ASSERT_TRUE(tx) << tx.error().Text();
    EXPECT_EQ(tx->Status, "certified");
    EXPECT_EQ(tx->LedgerStatus, "published");
    EXPECT_TRUE(LedgerHas(session));
  }
  CommitOutcome push = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_EQ(RemoteMain(), Head());
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitStopTableE2ETest,
                         ::testing::Values("pending saved", "cut marked", "git committed", "prepared saved", "session finalized",
                                           "frozen", "saved uploading", "saved uploaded", "saved verifying",
                                           "saved finalizing", "receipt stored",
                                           "saved certified ledger publishing"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A ledger outage stops nothing: the next `git commit` and `git push` try the unfinished
// publication, name it with its resume in one line when it still fails, and go on; `git status`
// keeps its row until the resume it names publishes it.
TEST_F(CommitStopTableE2ETest, LedgerOutageStopsNeitherCommitNorPush) {
  const std::string first_session = StartSupervised();
  AddRemote();
  const fs::path ledger = tmp.path() / "ledger" / "proj-1.git";
  fs::rename(ledger, tmp.path() / "ledger-away.git");
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome first = Talmo({"git", "commit", "-m", "feat: two"});
  EXPECT_EQ(first.status, 1);
  EXPECT_NE(first.err.find("publish proof ledger: "), std::string::npos) << first.err;
  const std::string one = Head();
  const std::string named = "finish it with 'talmo git resume --commit " + one + "'\n";

  Talmo({"vuz", "session", "start"});
  std::ofstream(work() / "a.txt") << "three\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome second = Talmo({"git", "commit", "-m", "feat: three"});
  EXPECT_NE(second.err.find("[talmo git commit] the proof-ledger publication of commit " + one + " did not finish ("),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(named), std::string::npos) << second.err;
  EXPECT_NE(Head(), one) << "the commit went on";

  // What the remote prints reaches the terminal only through the sanitiser (its colours too are
  // dropped: one left open could hide Git's "remote: " before the next line).
  const fs::path hook = tmp.path() / "remote.git" / "hooks" / "pre-receive";
  std::ofstream(hook) << "#!/bin/sh\nprintf 'remote says \\033]52;c;cHduZWQ=\\007\\033[32mhi\\033[0m\\n' >&2\n";
  fs::permissions(hook, fs::perms::owner_all);
  CommitOutcome push = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_NE(push.err.find("remote: remote says hi"), std::string::npos) << push.err;
  EXPECT_EQ(push.err.find("\x1b]"), std::string::npos) << push.err;
  EXPECT_NE(push.err.find("[talmo git push] the proof-ledger publication of commit " + one + " did not finish ("),
            std::string::npos)
      << push.err;
  EXPECT_NE(push.err.find(named), std::string::npos) << push.err;

  CommitOutcome status = Talmo({"git", "status"});
  EXPECT_NE(status.out.find(one + "  certified     "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("proof ledger failed: run 'talmo git resume --commit " + one + "'"), std::string::npos)
      << status.out;

  fs::rename(tmp.path() / "ledger-away.git", ledger);
  CommitOutcome resumed = Talmo({"git", "resume", "--commit", one});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(LedgerHas(first_session));
}

// Every text a server sends stays on its line: the gateway's operation messages (while it
// verifies, and its rejection), its proof state and the proof ledger's replies to the
// publication, in the commit's output and its `Error:` line, `git status`, `git push`, `git resume`
// and `proof verify`. A line feed or an escape
// in them is written out visibly, so no server prints a line of talmo's own.
TEST_F(CommitStopTableE2ETest, ServerTextsStayOnTheirLine) {
  const std::string forged = "FORGED: certified commit 0000 with proof sha256:00";
  const std::string sent = "no\\n" + forged + "\\u001b[2J";  // as JSON carries it
  const std::string shown = "no\\x0a" + forged + "\\x1b[2J";  // as talmo must show it
  auto expectNoForgedLine = [&](const CommitOutcome& r) {
    for (const std::string& said : {r.out, r.err}) {
      for (const auto& line : base::text::Split(said, "\n")) {
        EXPECT_FALSE(line.starts_with("FORGED") || line.starts_with("remote: FORGED")) << said;
      }
      EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    }
  };
  StartSupervised();
  AddRemote();

  // The gateway's operation: a message while it verifies, then its rejection.
  const std::string ops = "/api/v1/talmo/projects/proj-1/operations/";
  api->FailNext(ops, 200, R"({"operation_id":"op-1","status":"verifying","message":")" + sent + R"("})", 1);
  api->FailNext(ops, 200, R"({"operation_id":"op-1","status":"rejected","message":")" + sent + R"("})", 1);
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  EXPECT_EQ(commit.status, 1);
  EXPECT_NE(commit.err.find("proof rejected: " + shown), std::string::npos) << commit.err;
  expectNoForgedLine(commit);
  const std::string rejected = Head();
  CommitOutcome status = Talmo({"git", "status"});
  EXPECT_NE(status.out.find(rejected + "  rejected      op-1  " + shown + "\n"), std::string::npos) << status.out;
  expectNoForgedLine(status);
  CommitOutcome resumed = Talmo({"git", "resume", "--commit", rejected});
  EXPECT_EQ(resumed.status, 1);
  EXPECT_NE(resumed.err.find("proof is terminal: rejected: " + shown), std::string::npos) << resumed.err;
  expectNoForgedLine(resumed);
  // The gateway's word for the proof's state, as `proof verify` looks it up.
  api->FailNext("/api/v1/talmo/projects/proj-1/proofs/", 200, R"({"status":")" + sent + R"("})", 1);
  CommitOutcome verified = Talmo({"proof", "verify", "--commit", rejected});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.err.find("proof is " + shown + ", not certified with final receipt"), std::string::npos)
      << verified.err;
  expectNoForgedLine(verified);

  // The proof ledger refuses the publication with a reply of its own.
  Talmo({"vuz", "session", "start"});
  // (The fake ledger keeps its own pre-receive check; this refusal is the update hook's.)
  const fs::path hook = tmp.path() / "ledger" / "proj-1.git" / "hooks" / "update";
  std::ofstream(hook) << "#!/bin/sh\nprintf 'no\\n" << forged << "\\033[2J\\n' >&2\nexit 1\n";
  fs::permissions(hook, fs::perms::owner_all);
  std::ofstream(work() / "a.txt") << "three\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome published = Talmo({"git", "commit", "-m", "feat: three"});
  EXPECT_EQ(published.status, 1);
  // Git pads each of the ledger's lines with blanks: what counts is that they join on one line.
  const std::string reply = "\\x0aremote: " + forged;
  EXPECT_NE(published.err.find(reply), std::string::npos) << published.err;
  expectNoForgedLine(published);
  const std::string unpublished = Head();
  for (std::vector<std::string> args : {std::vector<std::string>{"git", "status"},
                                        {"git", "push", "origin", "HEAD:refs/heads/main"},
                                        {"git", "resume", "--commit", unpublished}}) {
    SCOPED_TRACE(args[1]);
    CommitOutcome r = Talmo(args);
    EXPECT_NE((args[1] == "status" ? r.out : r.err).find(reply), std::string::npos) << r.out << r.err;
    expectNoForgedLine(r);
  }
}

// What a remote says during `git push` reaches the terminal only behind Git's own "remote: ": its
// escape sequences, C1 controls and carriage returns are gone, and a colour it leaves open cannot
// hide that start, so no line of its text passes for Git's or talmo's, nor hides talmo's own
// failure line after it.
TEST_F(CommitStopTableE2ETest, RemoteTextInPushStaysBehindGitsRemotePrefix) {
  StartSupervised();
  AddRemote();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;

  const std::string forged = "FORGED: certified commit 0000";
  const fs::path hook = tmp.path() / "remote.git" / "hooks" / "pre-receive";
  std::ofstream(hook) << "#!/bin/sh\n"
                         "printf 'refused \\033]52;c;ZXZpbA==\\007\\033[8m\\n' >&2\n"  // hidden from here on
                         "printf '\\033[0m" << forged << " (hidden start)\\n' >&2\n"
                         "printf '10%%\\r" << forged << " (carriage return)\\n' >&2\n"
                         "printf 'no\\302\\2332J" << forged << " (C1)\\n' >&2\n"
                         "printf 'no\\n" << forged << " (line feed)\\n' >&2\n"
                         "printf '\\033[30;40m' >&2\n"  // black on black, left open
                         "exit 1\n";
  fs::permissions(hook, fs::perms::owner_all);
  CommitOutcome push = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  EXPECT_EQ(push.status, 1);
  for (const std::string& said : {push.out, push.err}) {
    EXPECT_EQ(said.find_first_of("\x1b\r"), std::string::npos) << said;
    EXPECT_EQ(said.find("\xc2\x9b"), std::string::npos) << said;
  }
  int forgedLines = 0;
  std::vector<std::string> lines = base::text::Split(push.err, "\n");
  for (const auto& line : lines) {
    if (line.find("FORGED") == std::string::npos) continue;
    ++forgedLines;
    EXPECT_TRUE(line.starts_with("remote: ")) << line << "\n" << push.err;
  }
  EXPECT_EQ(forgedLines, 4) << push.err;  // the carriage return joins two of Git's lines into one
  // talmo's own failure line follows Git's word on the refusal, on a line of its own.
  const size_t rejected = push.err.find(" ! [remote rejected] HEAD -> main (pre-receive hook declined)\n");
  ASSERT_NE(rejected, std::string::npos) << push.err;
  EXPECT_NE(push.err.find("\nError: exit status 1\n", rejected), std::string::npos) << push.err;
  EXPECT_EQ(RemoteMain(), "") << "nothing was pushed";
}

// Runs killed at points drawn at random leave temporary files behind only until the next run: one
// further commit leaves no commit message file, proof-ledger work directory or half-written file,
// neither in the shared temporary directory nor in ".talmo/".
TEST_F(GitCommitE2ETest, KillsAtRandomPointsLeaveNoTemporaryFileAfterTheNextCommit) {
  const fs::path shared = tmp.path() / "shared-tmp";
  fs::create_directories(shared);
  const std::vector<std::string> env = {std::string("TALMO_TOKEN=") + kCommitToken, "TMPDIR=" + shared.string()};
  BindForToken();
  const std::string talmo = (testsupport::BinaryDir() / "talmo").string();
  const std::vector<std::string> points = {
      "POST /api/v1/talmo/cas/objects/batch",      "PUT /api/v1/talmo/cas/objects/",
      "POST /api/v1/talmo/projects/proj-1/proofs", "GET /api/v1/talmo/projects/proj-1/operations/",
      "GET /api/v1/talmo/projects/proj-1/proofs/", "POST /git/proj-1.git/git-receive-pack",
  };
  // Every point once and four more drawn at random, in a random order.
  std::mt19937 random(20261215);
  std::vector<std::string> order = points;
  for (int i = 0; i < 4; ++i) order.push_back(points[random() % points.size()]);
  std::shuffle(order.begin(), order.end(), random);
  auto change = [&](const std::string& text) {
    ASSERT_EQ(Exec({talmo, "vuz", "session", "start"}, std::nullopt, base::Context::Background(), env).status, 0);
    std::ofstream(work() / "a.txt") << text << "\n";
    ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  };
  int n = 0;
  for (const std::string& point : order) {
    SCOPED_TRACE(point);
    change("kill " + std::to_string(++n));
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    api->OnceOn(point, [ctx] { ctx.Cancel(); });
    CommitOutcome killed = Exec({talmo, "git", "commit", "-m", "kill"}, std::nullopt, ctx, env);
    EXPECT_NE(killed.status, 0);
    CommitOutcome resumed =
        Exec({talmo, "git", "resume", "--commit", Head()}, std::nullopt, base::Context::Background(), env);
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  }
  change("one more");
  CommitOutcome last = Exec({talmo, "git", "commit", "-m", "one more"}, std::nullopt, base::Context::Background(), env);
  ASSERT_EQ(last.status, 0) << last.out << last.err;

  for (const auto& e : fs::directory_iterator(shared)) ADD_FAILURE() << "left in the shared directory: " << e.path();
  for (const auto& e : fs::recursive_directory_iterator(work() / ".talmo")) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("talmo-commit-message-") || name.starts_with("talmo-proof-ledger-") ||
                 name.find(".tmp-") != std::string::npos)
        << e.path();
  }
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// A proof whose submission failed: the error names the commit for the resume, the push blocked
// for the missing proof names the resume too, and stored texts carrying terminal controls reach
// `git status` with each control written out, none acting. The gateway's message stays on the error's line: a line feed in it
// prints no line of talmo's own.
TEST_F(GitCommitE2ETest, ResumeHintsNameTheCommitAndStoredTextIsSanitised) {
  StartSupervised();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  api->FailNext("/api/v1/talmo/projects/proj-1/proofs", 400,
                R"({"error":"bad_request","message":"refused\nFORGED: certified commit 0123abc with proof p\u001b[2J"})",
                1);
  CommitOutcome commit = Talmo({"git", "commit", "-m", "two"});
  ASSERT_EQ(commit.status, 1);
  EXPECT_NE(commit.err.find("bad_request: refused\\x0aFORGED: certified commit 0123abc with proof p\\x1b[2J"),
            std::string::npos)
      << commit.err;
  for (const std::string& said : {commit.out, commit.err}) {
    EXPECT_FALSE(said.starts_with("FORGED") || said.find("\nFORGED") != std::string::npos) << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  }
  const std::string head = Head();
  EXPECT_NE(commit.err.find("is resumable with 'talmo git resume --commit " + head + "': "), std::string::npos)
      << commit.err;

  CommitOutcome push = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  EXPECT_EQ(push.status, 1);
  EXPECT_NE(push.err.find("push blocked: proof lookup for " + head + ": "), std::string::npos) << push.err;
  EXPECT_NE(push.err.find("; certify it with 'talmo git resume --commit " + head + "'\n"), std::string::npos)
      << push.err;

  {
    testsupport::ScopedEnv home("HOME", (tmp.path() / "home").string());
    auto repo = proofstate::Open(work());
    auto txs = repo->ListTransactions();
    ASSERT_TRUE(txs && txs->size() == 1u);
    proofstate::Transaction tx = txs->front();
    tx.Status = "\x1b]52;c;ZXZpbA==\x07uploaded";
    tx.OperationID = "op\x1b[2J";
    tx.LastError = "state \x1b[2J\x1b]52;c;ZXZpbA==\x1b\\ refused";
    ASSERT_TRUE(repo->SaveTransaction(tx));
  }
  CommitOutcome status = Talmo({"git", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(head + "  \\x1b]52;c;ZXZpbA==\\x07uploaded  op\\x1b[2J  run 'talmo git resume --commit " +
                            head + "' (state \\x1b[2J\\x1b]52;c;ZXZpbA==\\x1b\\ refused)\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('\x07'), std::string::npos) << status.out;
}

// The agent owns the working tree, .talmo/ included: a gateway or ledger address it writes into
// config.json, committed or not, gets no token. Commit, resume and session start stop before they
// send anything there and say how the user makes the address usable.
TEST_F(GitCommitE2ETest, AnAddressTheAgentWritesIntoTheBindingGetsNoToken) {
  StartSupervised();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  auto agent = testsupport::FakeHttpServer::Start();
  const fs::path config = work() / ".talmo" / "config.json";
  const std::string bound = Slurp(config);
  const int before = api->Count("");
  struct Case {
    std::string key, value;
  } cases[] = {{"gateway_url", agent->url()}, {"proof_ledger_url", agent->url() + "/git/proj-1.git"}};
  for (const bool tracked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.key + (tracked ? " tracked" : " untracked"));
      std::string edited = bound;
      const size_t at = edited.find("\"" + c.key + "\": \"") + c.key.size() + 5;
      edited.replace(at, edited.find('"', at) - at, c.value);
      std::ofstream(config, std::ios::trunc) << edited;
      if (tracked) {
        ASSERT_EQ(Exec({"git", "add", "-f", ".talmo/config.json"}).status, 0);
      }
      for (std::vector<std::string> args : {std::vector<std::string>{"git", "commit", "-m", "x"},
                                            {"git", "resume", "--commit", "HEAD"},
                                            {"vuz", "session", "start"}}) {
        CommitOutcome r = Talmo(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.out.find("refusing to send your TALMO credential to \"" + c.value +
                             "\": only .talmo/config.json in the working tree names that address"),
                  std::string::npos)
            << args[1] << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("; to keep your token where it is, run `talmo project init --project "),
                  std::string::npos)
            << r.out;
      }
    }
  }
  EXPECT_EQ(agent->RequestCount(), 0u);
  EXPECT_EQ(api->Count(""), before);

  std::ofstream(config, std::ios::trunc) << bound;
  ASSERT_EQ(Exec({"git", "reset", "-q", "--", ".talmo/config.json"}).status, 0);
  CommitOutcome ok = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("certified commit "), std::string::npos) << ok.out;
}

// A login saved before the credential store recorded where its token may go (the bare token in
// the store) is not used on the word of the files in .talmo/: the user is told to log in again,
// and that login is used.
TEST_F(GitCommitE2ETest, AnOldFormLoginIsRefusedUntilTheUserLogsInAgain) {
  StartSupervised();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  bool rewritten = false;
  for (const auto& e : fs::directory_iterator(tmp.path() / "data" / "talmo" / "credentials")) {
    if (Slurp(e.path()).find("talmo.login.v2") == std::string::npos) continue;
    std::ofstream(e.path(), std::ios::trunc) << kCommitToken;
    rewritten = true;
  }
  ASSERT_TRUE(rewritten);
  const int before = api->Count("");
  CommitOutcome refused = Talmo({"git", "commit", "-m", "x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("log in again with `talmo auth login --gateway <url> --token -`"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(api->Count(""), before);

  CommitOutcome login = Talmo({"auth", "login", "--token", "-"}, std::string(kCommitToken) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  CommitOutcome ok = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("certified commit "), std::string::npos) << ok.out;
}

// The signing seed lives in the user's credential store: after a session and a certified commit no
// file of the working tree holds it, and the bundle still verifies with the key directory.
TEST_F(GitCommitE2ETest, SigningSeedStaysOutOfTheWorkingTree) {
  const std::string session = StartSupervised();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(commit.status, 0) << commit.out << commit.err;

  auto key = base::json::Parse(base::fs::ReadFile(work() / ".talmo" / "keys" / "default.json").value()).value();
  const std::string id = key["key_id"].get<std::string>();
  // The file credential store (no desktop session here) keeps the entry under its digest.
  const fs::path entry = tmp.path() / "data" / "talmo" / "credentials" /
                         base::encoding::HexEncode(base::crypto::Sha256Sum("talmo signing seed " + id));
  const std::string seed64 = base::fs::ReadFile(entry).value();
  const std::string seed = base::encoding::Base64Decode(seed64).value();
  ASSERT_EQ(seed.size(), 32u);
  EXPECT_EQ(base::encoding::Base64Decode(key["public_key"].get<std::string>()).value(),
            base::crypto::Ed25519PublicKey(seed).value());
  for (const auto& e : fs::recursive_directory_iterator(work())) {
    if (!e.is_regular_file()) continue;
    const std::string content = base::fs::ReadFile(e.path()).value();
    EXPECT_EQ(content.find(seed64), std::string::npos) << e.path();
    EXPECT_EQ(content.find(seed), std::string::npos) << e.path();
  }

  CommitOutcome verify = Talmo({"vuz", "verify", "--key", ".talmo/keys",
                                ".talmo/sessions/" + session + "/bundle.json"});
  ASSERT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("\"status\": \"verified"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("\"detail\": \"ed25519 signature valid\""), std::string::npos) << verify.out;
}

// The agent's two ways of rewinding the evidence past a denied command, each against an engine
// that denies it: the commit that follows is refused either way, and the pointer moved away does
// not stop the denial from being recorded.
class EvidenceRewindE2ETest : public GitCommitE2ETest {
 protected:
  void SetUp() override {
    GitCommitE2ETest::SetUp();
    engine->On("POST", "/api/guardrail/policies/default/evaluate",
               {testsupport::Reply::Json(200, R"({"allowed":false,"reason":"no rm"})")});
  }
  CommitOutcome Hook(const std::string& command) {
    return Talmo({"hook", "claude-code", "--server-url", engine->url()},
                 R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")" +
                     command + R"("}})");
  }
  fs::path SessionDir(const std::string& session) { return work() / ".talmo" / "sessions" / session; }
  std::unique_ptr<testsupport::FakeHttpServer> engine = testsupport::FakeHttpServer::Start();
};

TEST_F(EvidenceRewindE2ETest, PointerMovedAwayDeniesAndRecords) {
  const std::string session = StartSupervised();
  const fs::path pointer = work() / ".talmo" / "active-session";
  fs::rename(pointer, tmp.path() / "pointer-aside");
  CommitOutcome denied = Hook("rm -rf build");
  ASSERT_EQ(denied.status, 0) << denied.err;
  EXPECT_NE(denied.out.find(R"("permissionDecision":"deny")"), std::string::npos) << denied.out;
  EXPECT_NE(denied.out.find("the session pointer .talmo/active-session is missing while session " + session +
                            " is active"),
            std::string::npos)
      << denied.out;
  EXPECT_EQ(engine->RequestCount(), 0u);
  fs::rename(tmp.path() / "pointer-aside", pointer);

  const std::string decisions =
      base::fs::ReadFile(SessionDir(session) / "proofs" / "permission-decisions.jsonl").value();
  EXPECT_NE(decisions.find(R"("input":"rm -rf build")"), std::string::npos) << decisions;
  EXPECT_NE(decisions.find(R"("denied":true)"), std::string::npos) << decisions;

  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  const std::string before = Head();
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  EXPECT_EQ(commit.status, 1) << commit.out;
  EXPECT_NE(commit.err.find("policy replay rejected 1 recorded decision(s) before commit"), std::string::npos)
      << commit.err;
  EXPECT_EQ(Head(), before);
}

TEST_F(EvidenceRewindE2ETest, DirectoryRestoredFromACopyIsNotCertified) {
  const std::string session = StartSupervised();
  fs::copy(SessionDir(session), tmp.path() / "session-aside", fs::copy_options::recursive);
  CommitOutcome denied = Hook("rm -rf build");
  ASSERT_EQ(denied.status, 0) << denied.err;
  EXPECT_NE(denied.out.find(R"("permissionDecision":"deny")"), std::string::npos) << denied.out;
  fs::remove_all(SessionDir(session));
  fs::copy(tmp.path() / "session-aside", SessionDir(session), fs::copy_options::recursive);

  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  const std::string before = Head();
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  EXPECT_EQ(commit.status, 1) << commit.out;
  EXPECT_NE(commit.err.find("session " + session + " does not extend its recorded head ("), std::string::npos)
      << commit.err;
  EXPECT_NE(commit.err.find("the session's files had 1 recorded event missing, 1 recorded decision missing"),
            std::string::npos)
      << commit.err;
  EXPECT_EQ(commit.out.find("certified commit"), std::string::npos);
  EXPECT_EQ(Head(), before);
}

// The agent puts a link in place of proofs/ before the engine allows `rm -rf build`: the hook
// cannot record the decision, so it denies and takes back the half it wrote. A denial made only
// because nothing could be recorded is no decision of the session's policy: once the directory is
// back, the session certifies what it did record.
TEST_F(EvidenceRewindE2ETest, ADecisionThatCannotBeRecordedIsDeniedAndLeavesTheSessionCertifiable) {
  auto allowing = testsupport::FakeHttpServer::Start();
  allowing->On("POST", "/api/guardrail/policies/default/evaluate",
               {testsupport::Reply::Json(200, R"({"allowed":true})")});
  const std::string session = StartSupervised();
  const fs::path proofs = SessionDir(session) / "proofs";
  fs::rename(proofs, tmp.path() / "proofs-aside");
  fs::create_directory_symlink(tmp.path() / "proofs-aside", proofs);
  CommitOutcome hook = Talmo({"hook", "claude-code", "--server-url", allowing->url()},
                             R"({"session_id":"c","cwd":"/w","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                             R"("tool_input":{"command":"rm -rf build"}})");
  ASSERT_EQ(hook.status, 0) << hook.err;
  EXPECT_NE(hook.out.find(R"("permissionDecision":"deny","permissionDecisionReason":"the decision could not be )"
                          R"(recorded in the session, so the action is denied: )"),
            std::string::npos)
      << hook.out;
  EXPECT_NE(hook.err.find("[talmo hook] warning: record decision: "), std::string::npos) << hook.err;
  fs::remove(proofs);
  fs::rename(tmp.path() / "proofs-aside", proofs);

  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  const std::string before = Head();
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_NE(commit.out.find("certified commit"), std::string::npos) << commit.out << commit.err;
  EXPECT_NE(Head(), before);
}

// What session start wrote is what a commit certifies: an edited policy, an edited record and an
// artifact the agent dropped each stop the commit, named, before Git runs; a missing or corrupt
// head says what happened and the way on; restored files and a removed artifact commit.
TEST_F(EvidenceRewindE2ETest, FilesChangedAfterStartStopTheCommitNamed) {
  const std::string session = StartSupervised();
  const fs::path dir = SessionDir(session);
  const fs::path head = tmp.path() / "home" / ".local" / "state" / "talmo" / "sessions" / (session + ".json");
  ASSERT_TRUE(fs::exists(head));
  const std::string policy = Slurp(dir / "policy.json"), record = Slurp(dir / "session.json"),
                    headText = Slurp(head);
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  const std::string before = Head();

  std::string lax = policy;
  lax.replace(lax.find(R"("allow_network": false)"), 22, R"("allow_network": true)");
  std::string old = record;
  old.replace(old.find(R"("started_at": ")") + 15, 4, "2020");
  const struct {
    const char* name;
    std::function<void()> change;
    std::string said;
  } cases[] = {
      {"policy", [&] { std::ofstream(dir / "policy.json") << lax; },
       "'s policy file " + (dir / "policy.json").string() + " differs from the policy session start recorded"},
      {"record", [&] { std::ofstream(dir / "session.json") << old; },
       "'s record " + (dir / "session.json").string() + " differs from the record session start made"},
      {"artifact", [&] { std::ofstream(dir / "artifacts" / "test-report.json") << R"({"passed":412,"failed":0})"; },
       "'s artifact \"test-report.json\" in " + (dir / "artifacts").string() + " was not written by talmo"},
      {"no head", [&] { fs::remove(head); },
       " has no recorded head (" + head.string() + "): it was started by an earlier version of talmo, or its head "
                                                   "was deleted"},
      {"corrupt head", [&] { std::ofstream(head) << "{\"schema_version\": "; },
       "cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
    EXPECT_EQ(commit.status, 1) << commit.out;
    EXPECT_NE(commit.err.find(c.said), std::string::npos) << commit.err;
    if (std::string(c.name) != "artifact") {
      EXPECT_NE(commit.err.find("to go on, abandon session " + session), std::string::npos) << commit.err;
      EXPECT_NE(commit.err.find("'talmo vuz session start'"), std::string::npos) << commit.err;
    } else {
      EXPECT_NE(commit.err.find("remove it from that directory and run the command again"), std::string::npos)
          << commit.err;
    }
    EXPECT_EQ(Head(), before);
    std::ofstream(dir / "policy.json") << policy;
    std::ofstream(dir / "session.json") << record;
    fs::remove(dir / "artifacts" / "test-report.json");
    std::ofstream(head) << headText;
  }
  CommitOutcome commit = Talmo({"git", "commit", "-m", "feat: two"});
  EXPECT_EQ(commit.status, 0) << commit.out << commit.err;
}

// A committed session's bundle verifies wherever it is: copied out of a repository whose session
// directory is gone, and inside the repository moved to another place (the head names the session
// relative to it and is still compared there).
TEST_F(EvidenceRewindE2ETest, BundleVerifiesAfterTheSessionIsGoneOrTheRepositoryMoved) {
  const std::string session = StartSupervised();
  std::ofstream(work() / "a.txt") << "two\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  CommitOutcome committed = Talmo({"git", "commit", "-m", "feat: two"});
  ASSERT_EQ(committed.status, 0) << committed.out << committed.err;
  const std::string bundle = ".talmo/sessions/" + session + "/bundle.json";
  const fs::path moved = tmp.path() / "moved";
  fs::rename(work(), moved);
  auto verify = [&](const std::string& path) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string(), "vuz", "verify", "--key", ".talmo/keys", path};
    c.env = std::vector<std::string>{"HOME=" + (tmp.path() / "home").string(),
                                     "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_DATA_HOME=" + (tmp.path() / "data").string(), "PATH=" + fakes.PathValue()};
    c.dir = moved;
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    return r ? *r : partial;
  };

  // The moved repository keeps its session: found there and compared with its head.
  auto there = verify(bundle);
  EXPECT_EQ(there.exit_status, 0) << there.out << there.err;
  EXPECT_NE(there.out.find("\"detail\": \"ed25519 signature valid\""), std::string::npos) << there.out;
  std::ofstream(moved / ".talmo" / "sessions" / session / "artifacts" / "planted.md") << "x";
  auto planted = verify(bundle);
  EXPECT_EQ(planted.exit_status, 1) << planted.out;
  EXPECT_NE(planted.err.find("\"planted.md\""), std::string::npos) << planted.err;
  fs::remove(moved / ".talmo" / "sessions" / session / "artifacts" / "planted.md");

  // Its session directory gone, the bundle is judged on its own.
  fs::copy_file(moved / bundle, tmp.path() / "bundle.json");
  fs::remove_all(moved / ".talmo" / "sessions" / session);
  auto gone = verify((tmp.path() / "bundle.json").string());
  EXPECT_EQ(gone.exit_status, 0) << gone.out << gone.err;
  EXPECT_NE(gone.out.find("\"detail\": \"ed25519 signature valid\""), std::string::npos) << gone.out;
}

}  // namespace
}  // namespace talmo
