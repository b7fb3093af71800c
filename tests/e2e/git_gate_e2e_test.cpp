// The built `talmo` around certified commits against the fake proof API: the push gate and the
// pre-push guard, git status and resume, proof show/verify/grant, keys, blame and why, and the
// Git credential helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/x25519.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/sync.h"
#include "base/text.h"
#include "proofwire/envelope.h"
#include "proofwire/records.h"
#include "support/fake_exec.h"
#include "support/fake_proof_api.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace fs = std::filesystem;

// The same string is given to the fake API and piped to `talmo auth login`, and the credential
// helper test expects it back as the password, so all three have to agree.
constexpr const char* kToken = "e2e-gate-token-5c5c";

// Standard output and standard error stay apart because the tests check which stream a message
// goes to: push refusals and most errors are on `out`, progress lines and notices on `err`.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Git ends its answers with a newline; it has to go before an object id is compared or put into an
// expected message.
std::string Trim(const std::string& s) { return std::string(base::text::TrimSpace(s)); }

// Each test gets its own tree under one temporary folder: the `work` checkout, a private home, a
// bare `remote.git` as origin, and the ledger folder handed to the fake API. Nothing is bound or
// logged in until a test calls BindAndLogin, which lets some tests check the unbound state.
class GitGateE2ETest : public ::testing::Test {
 protected:
  // The folders come first because Exec runs in `work` with its home under the same tree. The
  // "init" commit made here is the plain, unsupervised parent that later tests reach as HEAD~1.
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(tmp.path() / "ledger");
    std::ofstream(work() / "a.txt") << "one\n";
    // Naming the branch keeps the tests independent of Git's default branch name; they push and
    // check out `main` by name.
    ASSERT_EQ(Exec({"git", "init", "-q", "-b", "main"}).status, 0);
    ASSERT_EQ(Exec({"git", "add", "."}).status, 0);
    ASSERT_EQ(Exec({"git", "commit", "-q", "-m", "init"}).status, 0);
    for (const char* bare : {"ledger/proj-1.git", "remote.git"}) {
      base::proc::Command c;
      c.argv = {"git", "init", "-q", "--bare", (tmp.path() / bare).string()};
      ASSERT_TRUE(base::proc::Run(base::Context::Background(), c));
    }
    ASSERT_EQ(Exec({"git", "remote", "add", "origin", (tmp.path() / "remote.git").string()}).status, 0);
    // This comes after the initial commit, so nothing under `.talmo` can have been swept into it
    // by `git add .`.
    api->ProvisionSigningKeyFile("proj-1", work() / ".talmo" / "keys" / "default.json");
  }

  fs::path work() const { return tmp.path() / "work"; }

  // Runs one command in `work` with a listed environment, optional standard input, and `extra_env`
  // appended at the end. A failing command is not an error here: its status and output come back
  // in the Outcome for the test to judge.
  Outcome Exec(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
               std::vector<std::string> extra_env = {}) {
    base::proc::Command c;
    c.argv = std::move(argv);
    // Home and the XDG folders point into the temporary tree, and the system Git configuration is
    // switched off, so the developer's own settings and saved logins don't influence a run. The
    // fixed author name matters too: the blame and why checks expect "Dev".
    c.env = std::vector<std::string>{"HOME=" + (tmp.path() / "home").string(),
                                     "XDG_CONFIG_HOME=" + (tmp.path() / "xdg").string(),
                                     "XDG_DATA_HOME=" + (tmp.path() / "data").string(),
                                     // Not the program's directory: the pre-push hook a session
                                     // installs runs the program by its own path.
                                     "PATH=" + fakes.PathValue(),
                                     "GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_AUTHOR_NAME=Dev",
                                     "GIT_AUTHOR_EMAIL=dev@example.invalid",
                                     "GIT_COMMITTER_NAME=Dev",
                                     "GIT_COMMITTER_EMAIL=dev@example.invalid"};
    c.env->insert(c.env->end(), extra_env.begin(), extra_env.end());
    c.dir = work();
    c.stdin_data = std::move(input);
    // When Run reports a failure there is no result to read, so the output gathered up to then is
    // taken from `partial`. Without it, each check on a refusal's text or exit status would have
    // nothing to compare.
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    const base::proc::Output& o = r ? *r : partial;
    return Outcome{o.exit_status, o.out, o.err};
  }
  Outcome Talmo(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                std::vector<std::string> extra_env = {}) {
    // The program is started by its full path because its folder is deliberately not on PATH.
    args.insert(args.begin(), (testsupport::BinaryDir() / "talmo").string());
    return Exec(std::move(args), std::move(input), std::move(extra_env));
  }
  std::string Head() { return Trim(Exec({"git", "rev-parse", "HEAD"}).out); }
  // A plain commit of `file` with `text` and message `msg`.
  void PlainCommit(const std::string& file, const std::string& text, const std::string& msg) {
    std::ofstream(work() / file) << text;
    ASSERT_EQ(Exec({"git", "add", file}).status, 0);
    ASSERT_EQ(Exec({"git", "commit", "-q", "-m", msg}).status, 0);
  }
  // Binds `work` to proj-1 at the fake server's address, then logs in. The `-` makes the login
  // read the token from standard input, so it is piped in with a newline. A failed ASSERT here
  // only leaves this helper, not the calling test.
  void BindAndLogin() {
    Outcome init = Talmo({"project", "init", "--project", "proj-1", "--gateway", api->url()});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    Outcome login = Talmo({"auth", "login", "--token", "-"}, std::string(kToken) + "\n");
    ASSERT_EQ(login.status, 0) << login.out << login.err;
  }
  // A supervised commit of a.txt through `talmo git commit`; returns its object id.
  std::string SupervisedCommit(const std::string& text, bool expect_certified = true) {
    Outcome start = Talmo({"vuz", "session", "start"});
    EXPECT_EQ(start.status, 0) << start.out << start.err;
    std::ofstream(work() / "a.txt") << text;
    EXPECT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
    Outcome commit = Talmo({"git", "commit", "-m", "feat: agent change"});
    EXPECT_EQ(commit.status == 0, expect_certified) << commit.out << commit.err;
    return Head();
  }
  // Asks the bare remote directly, not the checkout's idea of it. A ref that doesn't exist makes
  // `rev-parse --verify -q` fail quietly, and that becomes an empty string, which tests use as
  // proof that a push changed nothing.
  std::string RemoteRef(const std::string& ref) {
    base::proc::Command c;
    c.argv = {"git", "rev-parse", "--verify", "-q", ref};
    c.dir = tmp.path() / "remote.git";
    auto r = base::proc::Run(base::Context::Background(), c);
    return r ? Trim(r->out) : "";
  }

  // Declaration order matters: `api` is built from `tmp`, so `tmp` must come first. Members are
  // destroyed in reverse, so the server goes away before the folder that holds its ledger.
  base::fs::TempDir tmp{"talmo-e2e-gate"};
  testsupport::FakeExecDir fakes;
  // This initializer runs before SetUp, so the server is given the ledger path before that folder
  // and its bare repository are created.
  std::unique_ptr<testsupport::FakeProofAPI> api = testsupport::FakeProofAPI::Start(kToken, tmp.path() / "ledger");
};

// Follows one commit through the gate: proof left unfinished, push and hook both refusing, resume
// completing the proof, then the same push going through with the same object id.
TEST_F(GitGateE2ETest, PushWaitsForAFinalReceiptThenResumeLetsItThrough) {
  BindAndLogin();
  // Has to be set before the commit, so that the commit command ends without a final receipt and
  // exits nonzero.
  api->SetReceiptFinal(false);
  const std::string oid = SupervisedCommit("two\n", /*expect_certified=*/false);

  Outcome status = Talmo({"git", "status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_TRUE(status.out.starts_with(oid + "  finalizing    op-1  ")) << status.out;
  // A filter that matches nothing prints nothing and still succeeds. That differs from a
  // repository with no transactions at all, which gets a message of its own even when a filter is
  // given.
  Outcome filtered = Talmo({"git", "status", "--operation", "op-unknown"});
  EXPECT_EQ(filtered.status, 0);
  EXPECT_EQ(filtered.out, "");

  Outcome blocked = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  EXPECT_EQ(blocked.status, 1);
  // The commit has a transaction a resume can finish: named by the refusal and by a line before it.
  EXPECT_EQ(blocked.out, "push blocked: supervised commit " + oid +
                             " is not certified with a final receipt; certify it with 'talmo git resume --commit " +
                             oid + "'\n");
  // The session id differs from run to run, so the line is checked in two pieces, the text before
  // the id and the text after it.
  EXPECT_NE(blocked.err.find("[talmo git push] commit " + oid + " (session "), std::string::npos) << blocked.err;
  EXPECT_NE(blocked.err.find(") has an unfinished proof (finalizing); finish it with 'talmo git resume --commit " +
                             oid + "'\n"),
            std::string::npos)
      << blocked.err;
  // An exit status of 1 alone wouldn't show that the refusal came in time; the missing ref on the
  // remote does.
  EXPECT_EQ(RemoteRef("refs/heads/main"), "");

  // The hook refuses the same commit for exactly the refs Git pushes.
  const std::string zeros(40, '0');
  // Git feeds a pre-push hook one line per ref: local ref, local id, remote ref, remote id. Forty
  // zeros as the remote id mean the remote doesn't have the ref yet. The two arguments stand where
  // Git passes the remote's name and its URL.
  Outcome hook = Talmo({"git", "pre-push-guard", "origin", "url"},
                       "refs/heads/main " + oid + " refs/heads/main " + zeros + "\n");
  EXPECT_EQ(hook.status, 1);
  EXPECT_EQ(hook.out, "push blocked: supervised commit " + oid +
                          " is not certified with a final receipt; certify it with 'talmo git resume --commit " +
                          oid + "'\n");

  Outcome no_ref = Talmo({"git", "resume"});
  EXPECT_EQ(no_ref.status, 1);
  EXPECT_EQ(no_ref.out, "--commit is required\n");

  // Only the server's answer changes here. Resume finishes the existing transaction and makes no
  // new commit, so the push below still delivers `oid`.
  api->SetReceiptFinal(true);
  // Any revision Git resolves to the commit names its transaction.
  Outcome resume = Talmo({"git", "resume", "--commit", "HEAD"});
  ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
  EXPECT_TRUE(resume.out.ends_with(": certified\n")) << resume.out;
  EXPECT_TRUE(resume.out.starts_with("sha256:")) << resume.out;

  Outcome pushed = Talmo({"git", "push", "origin", "HEAD:refs/heads/main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  EXPECT_EQ(RemoteRef("refs/heads/main"), oid);
  // Two refs sharing the commit: it is looked up once.
  const int lookups = api->Count("GET /api/v1/talmo/projects/proj-1/proofs/");
  // Earlier commands have already asked the server about proofs, so the check compares with a
  // count taken just before. Two refs at one commit may add one request, not two.
  EXPECT_EQ(Talmo({"git", "pre-push-guard", "origin", "url"},
                  "refs/heads/main " + oid + " refs/heads/main " + zeros + "\nrefs/heads/b " + oid +
                      " refs/heads/b " + zeros + "\n")
                .status,
            0);
  EXPECT_EQ(api->Count("GET /api/v1/talmo/projects/proj-1/proofs/"), lookups + 1);
  // Calling front() on an empty list is not a danger here: googletest evaluates the streamed part
  // only when the check fails, and then the list has an entry.
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// `talmo git commit` killed (SIGKILL) the moment Git has made the commit: `git status` lists the
// commit as uncertified and resumable, and a resume of HEAD takes it to the certified proof.
TEST_F(GitGateE2ETest, CommitKilledRightAfterGitIsResumedFromHead) {
  BindAndLogin();
  testsupport::FakeProgram git;
  // Git's parent is the keeper that ends it with the program; the program is the keeper's parent.
  git.script = "/usr/bin/git \"$@\"; rc=$?\n"
               "if [ \"$1\" = commit ] && [ -n \"$KILL_AFTER_COMMIT\" ]; then\n"
               "  kill -9 \"$(cut -d' ' -f4 /proc/$PPID/stat)\"\n"
               "fi\n"
               "exit $rc\n";
  fakes.Add("git", git);
  // The steps of SupervisedCommit are written out because the kill variable must reach the `talmo
  // git commit` call alone. In later calls the wrapper passes Git through unharmed, so status and
  // resume can work.
  ASSERT_EQ(Talmo({"vuz", "session", "start"}).status, 0);
  std::ofstream(work() / "a.txt") << "killed\n";
  ASSERT_EQ(Exec({"git", "add", "a.txt"}).status, 0);
  const std::string before = Head();
  Outcome killed = Talmo({"git", "commit", "-m", "feat: killed"}, std::nullopt, {"KILL_AFTER_COMMIT=1"});
  // The program must have died before it could report success, and the changed HEAD below shows
  // that Git had finished its commit by then. Together they place the kill between the two steps.
  EXPECT_NE(killed.status, 0);
  EXPECT_EQ(killed.out.find("certified commit"), std::string::npos) << killed.out;
  const std::string oid = Head();
  ASSERT_NE(oid, before);

  Outcome status = Talmo({"git", "status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  // The line names a session where the unfinished proof in the test above was listed with an
  // operation id.
  EXPECT_TRUE(status.out.starts_with(oid + "  uncertified, resumable    session ")) << status.out;
  Outcome resume = Talmo({"git", "resume", "--commit", "HEAD"});
  ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
  EXPECT_TRUE(resume.out.ends_with(": certified\n")) << resume.out;
  // 13 is the length of "  certified  ": two spaces, nine letters, two spaces. With a 40-character
  // id the first 53 characters are compared and the rest of the line is left open.
  EXPECT_EQ(Talmo({"git", "status"}).out.substr(0, oid.size() + 13), oid + "  certified  ");
  EXPECT_TRUE(api->Problems().empty()) << api->Problems().front();
}

// Covers ordinary Git work in a bound repository: commits without TALMO trailers pass both push
// and hook, and the server is never asked about them.
TEST_F(GitGateE2ETest, UnsupervisedMergesPassWithoutAnyProofLookup) {
  BindAndLogin();
  EXPECT_EQ(Talmo({"git", "status", "--operation", "op-1"}).out, "no native proof transactions\n");
  // The two branches touch different files, so the merge can't conflict, and both have moved on
  // from the "init" commit. HEAD then has two parents, and the check has to walk both sides.
  ASSERT_EQ(Exec({"git", "checkout", "-q", "-b", "feature"}).status, 0);
  PlainCommit("b.txt", "b\n", "feature work");
  ASSERT_EQ(Exec({"git", "checkout", "-q", "main"}).status, 0);
  PlainCommit("c.txt", "c\n", "main work");
  ASSERT_EQ(Exec({"git", "merge", "-q", "--no-ff", "-m", "merge feature", "feature"}).status, 0);
  const std::string merge = Head();

  // No upstream: the whole history of HEAD is checked, merge included.
  Outcome pushed = Talmo({"git", "push", "origin", "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  EXPECT_EQ(RemoteRef("refs/heads/main"), merge);
  const std::string zeros(40, '0');
  // The third line is a deletion: Git sends "(delete)" with an all-zero local id, so no commit is
  // being pushed and there is nothing to check.
  Outcome hook = Talmo({"git", "pre-push-guard", "origin", "url"},
                       "refs/heads/x " + merge + " refs/heads/x " + zeros + "\n" +  // every commit
                           "refs/heads/y " + merge + " refs/heads/y " + zeros + "\n" +  // all seen already
                           "(delete) " + zeros + " refs/heads/gone " + merge + "\n");
  EXPECT_EQ(hook.status, 0) << hook.out << hook.err;
  // The count runs from the server's start, so it covers binding, push and hook together.
  EXPECT_EQ(api->Count("GET /api/v1/talmo/projects/"), 0);

  // Only three of the four fields are present. Such a line is reported as malformed instead of
  // being skipped.
  EXPECT_EQ(Talmo({"git", "pre-push-guard"}, "refs/heads/x " + merge + " refs/heads/x\n").out,
            "malformed Git pre-push input\n");

  // Trailers naming another project block the push before any lookup.
  PlainCommit("d.txt", "d\n", "agent work\n\nTALMO-Project: other\nTALMO-Session: s-1");
  const std::string bad = Head();
  Outcome blocked = Talmo({"git", "push", "origin", "main"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "supervised commit " + bad + " has invalid TALMO trailers\n");
  // The remote id is the merge commit, already on the remote, so only the new commit is in range.
  // The hook gives the same reason as the push command, with "push blocked: " in front.
  Outcome hook_bad = Talmo({"git", "pre-push-guard"}, "refs/heads/main " + bad + " refs/heads/main " + merge + "\n");
  EXPECT_EQ(hook_bad.out, "push blocked: supervised commit " + bad + " has invalid TALMO trailers\n");
  EXPECT_EQ(api->Count("GET /api/v1/talmo/projects/"), 0);
}

// BindAndLogin is left out on purpose. HEAD is the plain "init" commit, the kind that passes in a
// bound repository, so the refusal comes from the missing setup and not from the commit.
TEST_F(GitGateE2ETest, HookDeniesEverythingWithoutLoginOrBinding) {
  const std::string head = Head();
  Outcome hook = Talmo({"git", "pre-push-guard"}, "refs/heads/main " + head + " refs/heads/main " +
                                                      std::string(40, '0') + "\n");
  EXPECT_EQ(hook.status, 1);
  EXPECT_TRUE(hook.out.starts_with("offline supervised push denied: ")) << hook.out;
  EXPECT_EQ(Talmo({"git", "push", "origin", "main"}).status, 1);
  EXPECT_EQ(RemoteRef("refs/heads/main"), "");
}

// Reads one certified proof in several ways, then damages the local files one at a time. Each file
// is put back before the next is touched, so every refusal has a single cause. Granting access and
// the owner key follow, then the key commands.
TEST_F(GitGateE2ETest, ProofShowVerifyGrantAndKeys) {
  BindAndLogin();
  const std::string oid = SupervisedCommit("two\n");

  Outcome show = Talmo({"proof", "show", "--commit", oid});
  ASSERT_EQ(show.status, 0) << show.out << show.err;
  EXPECT_NE(show.out.find("\"status\": \"certified\""), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\"chain_receipt\": {\n    \"final\": true,\n    \"transaction\": \"0xfeed\",\n"
                          "    \"height\": 42\n  }\n}\n"),
            std::string::npos)
      << show.out;
  const size_t at = show.out.find("\"proof_root\": \"");
  ASSERT_NE(at, std::string::npos);
  // The label `"proof_root": "` is 15 characters long, and the value is 71: "sha256:" is 7 and the
  // hex digest 64. The root is used again to open the access envelope.
  const std::string root = show.out.substr(at + 15, 71);

  Outcome verify = Talmo({"proof", "verify", "--commit", oid});
  ASSERT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out, "verified " + root + ": final ZADODUREDE receipt\n");
  // The same record by the operation id and by the raw digest.
  EXPECT_EQ(Talmo({"proof", "show", "--commit", "op-1"}).out, show.out);
  std::string digest;
  // Receipt files are named by digest, so the stem is the digest without its extension. The loop
  // keeps the last entry it sees, which is enough while a single commit has been certified.
  for (const auto& e : fs::directory_iterator(work() / ".talmo" / "receipts")) digest = e.path().stem().string();
  EXPECT_EQ(Talmo({"proof", "show", "--commit", "sha256:" + digest}).out, show.out);
  // Any revision of the commit; a commit without a transaction is named in full.
  EXPECT_EQ(Talmo({"proof", "show", "--commit", "HEAD"}).out, show.out);
  EXPECT_EQ(Talmo({"proof", "verify", "--commit", oid.substr(0, 9)}).out, verify.out);
  const std::string parent = Trim(Exec({"git", "rev-parse", "HEAD~1"}).out);
  for (const char* cmd : {"show", "verify"}) {
    Outcome none = Talmo({"proof", cmd, "--commit", "HEAD~1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "no certified transaction for commit " + parent + "\n");
  }
  EXPECT_EQ(Talmo({"git", "resume", "--commit", "HEAD~1"}).out, "no certified transaction for commit " + parent + "\n");
  // A name Git can't resolve has no object id to report, so the message repeats it as typed.
  EXPECT_EQ(Talmo({"proof", "show", "--commit", "no-such-ref"}).out, "no certified transaction for commit no-such-ref\n");

  // Local state that no longer matches what was frozen and received is not "verified".
  const fs::path objects = work() / ".talmo" / "objects";
  fs::path object;
  for (const auto& e : fs::directory_iterator(objects)) object = e.path();
  const std::string original = *base::fs::ReadFile(object);
  std::string flipped = original;
  // Flipping one bit in the middle keeps the file's size and name, so only a check of its content
  // can notice the change.
  flipped[flipped.size() / 2] ^= 1;
  std::ofstream(object, std::ios::binary | std::ios::trunc) << flipped;
  Outcome tampered = Talmo({"proof", "verify", "--commit", oid});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.out.find("verified"), std::string::npos) << tampered.out;
  std::ofstream(object, std::ios::binary | std::ios::trunc) << original;

  fs::path receipt;
  for (const auto& e : fs::directory_iterator(work() / ".talmo" / "receipts")) receipt = e.path();
  const std::string receipt_text = *base::fs::ReadFile(receipt);
  std::string forged = receipt_text;
  // Both values are six characters and the JSON stays well formed. What gives the file away is the
  // comparison with the server's receipt.
  forged.replace(forged.find("0xfeed"), 6, "0xbeef");
  std::ofstream(receipt, std::ios::trunc) << forged;
  Outcome bad_receipt = Talmo({"proof", "verify", "--commit", oid});
  EXPECT_EQ(bad_receipt.status, 1);
  EXPECT_EQ(bad_receipt.out, "local receipt does not match the server's final receipt\n");
  std::ofstream(receipt, std::ios::trunc) << receipt_text;

  fs::path submission;
  for (const auto& e : fs::directory_iterator(work() / ".talmo" / "transactions")) {
    // The folder is filtered by suffix so that the signed submission is the file that gets edited.
    if (e.path().string().ends_with(".submission.json")) submission = e.path();
  }
  const std::string sub_text = *base::fs::ReadFile(submission);
  std::string resigned = sub_text;
  const size_t sig = resigned.find("\"signature\":\"");
  ASSERT_NE(sig, std::string::npos) << resigned;
  // The searched text `"signature":"` is 13 characters, so index 14 is the second character of the
  // value. Choosing A or B by what is there guarantees a real change while keeping the length and
  // the base64 alphabet.
  resigned[sig + 14] = resigned[sig + 14] == 'A' ? 'B' : 'A';
  std::ofstream(submission, std::ios::trunc) << resigned;
  Outcome bad_sig = Talmo({"proof", "verify", "--commit", oid});
  EXPECT_EQ(bad_sig.status, 1);
  EXPECT_EQ(bad_sig.out, "local submission signature does not verify\n");
  std::ofstream(submission, std::ios::trunc) << sub_text;
  // With all three files restored the proof verifies again, so the failures above came from the
  // edits alone.
  EXPECT_EQ(Talmo({"proof", "verify", "--commit", oid}).status, 0);

  // No local file changes here. The result changes because verify asks the server whether the
  // receipt is final and doesn't settle for the stored copy.
  api->SetReceiptFinal(false);
  Outcome pending = Talmo({"proof", "verify", "--commit", oid});
  EXPECT_EQ(pending.out, "proof is certified, not certified with final receipt\n");
  api->SetReceiptFinal(true);

  // Granting access: a recipient key file in JSON without key id; the envelope opens with the
  // recipient's private key.
  const std::string recipient_private = *base::crypto::RandomBytes(32);
  const std::string recipient_public = *base::crypto::X25519PublicKey(recipient_private);
  const fs::path key_file = tmp.path() / "recipient.json";
  std::ofstream(key_file) << R"({"public_key":")" << base::encoding::Base64Encode(recipient_public) << "\"}\n";
  // The file gives no key id, so one is derived from the key: the first 9 bytes become 12 base64
  // characters, with no padding needed.
  const std::string key_id = "recipient-x25519-" +
                             base::encoding::Base64Encode(recipient_public.substr(0, 9), base::encoding::kRawURLBase64);
  EXPECT_EQ(Talmo({"proof", "grant", "--commit", oid}).out, "--recipient-key is required\n");
  Outcome grant = Talmo({"proof", "grant", "--commit", oid, "--recipient-key", key_file.string()});
  ASSERT_EQ(grant.status, 0) << grant.out << grant.err;
  EXPECT_EQ(grant.out, "access envelope added for " + key_id + "\n");
  ASSERT_EQ(api->Envelopes().size(), 1u);
  auto env = base::json::Decode<proofwire::KeyEnvelope>(api->Envelopes()[0]);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->RecipientID, "shared-by:user-42");
  EXPECT_EQ(env->KeyID, key_id);
  // An envelope that merely exists would prove little. It has to open with the recipient's private
  // key together with the project id and the root that `proof show` printed.
  EXPECT_TRUE(proofwire::UnwrapDEK(*env, recipient_private, "proj-1", root));
  // Here the option holds the key text itself and not a path. It is valid base64 but decodes to 31
  // bytes, one short.
  Outcome short_key = Talmo({"proof", "grant", "--commit", oid, "--recipient-key",
                             base::encoding::Base64Encode(recipient_public.substr(0, 31))});
  EXPECT_EQ(short_key.out, "recipient key must be base64-encoded 32-byte X25519 public key\n");

  // The owner key pair is the user's, not the file's. The agent deletes the file: granting this
  // earlier commit still works. It writes its own public key there: the next proof's owner
  // envelope is still the user's, and the agent's private key opens none of its envelopes.
  const fs::path owner_file = work() / ".talmo" / "keys" / "owner-x25519.json";
  // Kept from before the deletion, to compare with the file after the next supervised commit.
  const std::string owner_copy = base::fs::ReadFile(owner_file).value();
  fs::remove(owner_file);
  Outcome regrant = Talmo({"proof", "grant", "--commit", oid, "--recipient-key", key_file.string()});
  EXPECT_EQ(regrant.status, 0) << regrant.out << regrant.err;
  EXPECT_EQ(regrant.out, "access envelope added for " + key_id + "\n");
  const std::string agent_private(32, '\x05');
  const std::string agent_public = base::crypto::X25519PublicKey(agent_private).value();
  const auto agent_digest = base::crypto::Sha256Sum(agent_public);
  // The id is the first 16 bytes of the public key's SHA-256 as 32 hex digits. The planted file
  // therefore agrees with itself, and a mismatch between id and key can't be why it is rejected.
  const std::string agent_key_id =
      "talmo-x25519-" + base::encoding::HexEncode(std::span<const uint8_t>(agent_digest.data(), 16));
  std::ofstream(owner_file, std::ios::trunc)
      << R"({"schema_version":"talmo.owner-x25519.v1","provider":"memory","key_id":")" << agent_key_id
      << R"(","private_key":"","public_key":")" << base::encoding::Base64Encode(agent_public) << "\"}";
  const std::string next = SupervisedCommit("three\n");
  ASSERT_NE(next, oid);
  EXPECT_EQ(base::fs::ReadFile(owner_file).value(), owner_copy);  // put back as the user's copy
  size_t submissions = 0;
  for (const auto& e : fs::directory_iterator(work() / ".talmo" / "transactions")) {
    if (!e.path().string().ends_with(".submission.json")) continue;
    ++submissions;
    auto sub = base::json::Decode<proofwire::ProofSubmission>(base::fs::ReadFile(e.path()).value());
    ASSERT_TRUE(sub.has_value());
    // The envelope list is optional, so an absent one is read as empty. The agent's private key is
    // tried on each envelope as well as the id being compared, since an id alone wouldn't show who
    // can open it.
    for (const auto& env : sub->KeyEnvelopes.value_or(std::vector<proofwire::KeyEnvelope>{})) {
      EXPECT_NE(env.KeyID, agent_key_id);
      EXPECT_FALSE(proofwire::UnwrapDEK(env, agent_private, sub->ProjectID, sub->ProofRoot).has_value());
    }
  }
  // Two supervised commits mean two submissions. Without this count the loop would also pass if it
  // had found no files.
  EXPECT_EQ(submissions, 2u);
  Outcome both = Talmo({"proof", "grant", "--commit", next, "--recipient-key", key_file.string()});
  EXPECT_EQ(both.status, 0) << both.out << both.err;

  Outcome keys = Talmo({"keys", "show"});
  ASSERT_EQ(keys.status, 0) << keys.out << keys.err;
  EXPECT_TRUE(keys.out.starts_with("signing: talmo-ed25519-")) << keys.out;
  EXPECT_NE(keys.out.find("\nowner encryption: "), std::string::npos);
  Outcome exported = Talmo({"keys", "export-server"});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  // The map goes to standard output and the instruction to standard error, so the output can be
  // redirected as plain JSON.
  EXPECT_TRUE(exported.out.starts_with("{\n  \"talmo-ed25519-")) << exported.out;
  EXPECT_NE(exported.err.find("provision this map as TALMO_PROOF_SIGNING_KEYS_JSON and reload RERUZODAROV before "
                              "submitting proofs\n"),
            std::string::npos);
  // A second export must give the same map; asking again doesn't make a new key.
  EXPECT_EQ(Talmo({"keys", "export-server"}).out, exported.out);
}

// A key file the agent writes into a new clone never signs and is never offered for registration:
// one holding a seed, and one naming a key the user's store did not record for the repository.
// Moving it aside makes the user's own key.
TEST_F(GitGateE2ETest, PlantedSigningKeyIsRefusedAndNeverExported) {
  const std::string agent_seed(32, 'a');
  const std::string agent_public = base::crypto::Ed25519PublicKey(agent_seed).value();
  const std::string agent_public64 = base::encoding::Base64Encode(agent_public);
  const auto digest = base::crypto::Sha256Sum(agent_public);
  // The id is computed from the agent's real key, so the planted file is consistent in itself and
  // is refused for holding a seed, not for a wrong id.
  const std::string agent_id =
      "talmo-ed25519-" + base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), 16));
  const fs::path key_file = work() / ".talmo" / "keys" / "default.json";
  fs::create_directories(key_file.parent_path());
  const std::string seed_file = "{\n  \"key_id\": \"" + agent_id + "\",\n  \"seed\": \"" +
                                base::encoding::Base64Encode(agent_seed) + "\"\n}";
  std::ofstream(key_file) << seed_file;
  // Both refusals end with this same advice, so it is built once from the key file's path. The
  // rename further down follows it literally.
  const std::string remedy = "move the file aside (`mv " + key_file.string() + " " + key_file.string() +
                             ".old`) to make a new key, and register the new key with `talmo keys export-server`";
  for (const char* cmd : {"export-server", "show"}) {
    Outcome refused = Talmo({"keys", cmd});
    EXPECT_EQ(refused.status, 1) << cmd;
    EXPECT_NE(refused.out.find("signing key file " + key_file.string() +
                               " holds a signing seed, which this version keeps only in the user's credential "
                               "store; " + remedy),
              std::string::npos)
        << cmd << ": " << refused.out << refused.err;
    // Neither stream may show the agent's public key, or a user could copy it from the error and
    // register it.
    EXPECT_EQ((refused.out + refused.err).find(agent_public64), std::string::npos) << cmd;
  }
  EXPECT_EQ(base::fs::ReadFile(key_file).value(), seed_file);  // neither taken in nor rewritten

  fs::rename(key_file, key_file.string() + ".old");
  Outcome mine = Talmo({"keys", "export-server"});
  ASSERT_EQ(mine.status, 0) << mine.out << mine.err;
  // The opening brace, newline, two spaces and quote take five characters, so the key id starts at
  // index 5. It is 46 long: 14 for "talmo-ed25519-" and 32 hex digits. The cut below depends on
  // this layout.
  EXPECT_TRUE(mine.out.starts_with("{\n  \"talmo-ed25519-")) << mine.out;
  EXPECT_EQ(mine.out.find(agent_public64), std::string::npos);

  // The agent swaps in its public key alone: refused the same way, naming the user's key.
  const std::string user_id = mine.out.substr(5, 46);
  // There is no seed this time, so the first refusal doesn't apply. The file is caught because its
  // key id differs from the one recorded for this repository.
  std::ofstream(key_file, std::ios::trunc) << "{\"key_id\":\"" << agent_id << "\",\"public_key\":\"" << agent_public64
                                           << "\"}";
  Outcome swapped = Talmo({"keys", "export-server"});
  EXPECT_EQ(swapped.status, 1);
  EXPECT_NE(swapped.out.find("names key " + agent_id + ", not the key " + user_id +
                             " the user's credential store recorded for this repository; " + remedy),
            std::string::npos)
      << swapped.out << swapped.err;
  EXPECT_EQ((swapped.out + swapped.err).find(agent_public64), std::string::npos);
}

TEST_F(GitGateE2ETest, BlameAndWhyTellAgentLinesFromHumanOnes) {
  BindAndLogin();
  const std::string oid = SupervisedCommit("one\nagent line\n");
  std::ofstream(work() / "a.txt", std::ios::app) << "typed by hand\n";

  Outcome blame = Talmo({"blame", "a.txt"});
  ASSERT_EQ(blame.status, 0) << blame.out << blame.err;
  // One agent line out of three gives 33.3%. The two human lines are the one from "init" and the
  // uncommitted one.
  EXPECT_TRUE(blame.out.starts_with("a.txt: 3 lines, 1 agent (33.3%), 2 human\n\n{\n  \"file\": \"a.txt\",\n"))
      << blame.out;
  EXPECT_NE(blame.out.find("\"commit\": \"" + oid + "\",\n      \"author\": \"Dev\",\n      \"session_id\": \""),
            std::string::npos)
      << blame.out;
  EXPECT_NE(blame.out.find("\"proof_status\": \"certified\",\n      \"proof_final\": true\n"), std::string::npos);

  Outcome agent = Talmo({"why", "a.txt:2"});
  ASSERT_EQ(agent.status, 0) << agent.out << agent.err;
  EXPECT_TRUE(agent.out.starts_with("a.txt:2\n  author: Dev\n  commit: " + oid + "\n  TALMO session: ")) << agent.out;
  EXPECT_TRUE(agent.out.ends_with("  TALMO project: proj-1\n  proof status: certified (final ZADODUREDE receipt)\n"))
      << agent.out;

  Outcome human = Talmo({"why", "a.txt:3"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  // Git reports a line that isn't committed yet with an all-zero id and this placeholder author,
  // so there are no trailers to read.
  EXPECT_EQ(human.out, "a.txt:3\n  author: Not Committed Yet\n  commit: " + std::string(40, '0') +
                           "\n  (no TALMO session trailer found \u2014 this line was not committed via talmo git "
                           "commit)\n");
  EXPECT_EQ(Talmo({"why", "a.txt:9"}).out, "line 9 not found in a.txt\n");
  EXPECT_EQ(Talmo({"why", "a.txt"}).out, "expected <file>:<line> format, got \"a.txt\"\n");
}

TEST_F(GitGateE2ETest, CredentialHelperAnswersOnlyForTheBoundHosts) {
  BindAndLogin();
  // Git sends the host with its port but without a scheme, so the prefix is cut off the server's
  // address.
  const std::string host = api->url().substr(std::string("http://").size());
  Outcome gateway = Talmo({"git-credential", "get"}, "protocol=http\nhost=" + host + "\npath=git/proj-1.git\n\n");
  ASSERT_EQ(gateway.status, 0) << gateway.out << gateway.err;
  EXPECT_EQ(gateway.out, std::string("username=talmo\npassword=") + kToken + "\n");

  // A ledger host written into the binding by someone else adds nothing.
  const fs::path config = work() / ".talmo" / "config.json";
  std::string planted;
  {
    std::ifstream in(config);
    planted.assign(std::istreambuf_iterator<char>(in), {});
  }
  // 21 is the length of `"proof_ledger_url": "`, so `at` is the first character of the value, and
  // the replacement runs up to the closing quote. The planted host is then among those asked for
  // below.
  const size_t at = planted.find("\"proof_ledger_url\": \"") + 21;
  planted.replace(at, planted.find('"', at) - at, "http://127.0.0.1:1/git/proj-1.git");
  std::ofstream(config, std::ios::trunc) << planted;

  // Each request is wrong in some way: another host, the bound host under https or ssh, the
  // planted ledger host, or no protocol at all.
  const std::vector<std::string> others = {
      "protocol=https\nhost=example.com\n\n",  "protocol=http\nhost=example.com\n\n",
      "protocol=https\nhost=" + host + "\n\n",  "protocol=ssh\nhost=" + host + "\n\n",
      "protocol=http\nhost=127.0.0.1:1\n\n",   "host=" + host + "\n\n"};
  for (const std::string& request : others) {
    SCOPED_TRACE(request);
    Outcome other = Talmo({"git-credential", "get"}, request);
    // No match is an empty answer with status 0, not an error, which leaves Git free to try
    // another helper or ask the user.
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err.find(kToken), std::string::npos);
  }
  EXPECT_EQ(Talmo({"git-credential", "store"}, "protocol=http\nhost=" + host + "\npassword=x\n\n").out, "");
  Outcome bad = Talmo({"git-credential", "fill"}, "");
  EXPECT_EQ(bad.status, 1);
  // Git reads a helper's standard output as credentials, so the complaint about an unknown action
  // may only go to standard error.
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("unsupported git credential action \"fill\""), std::string::npos);
}

// A binding the user's own commands never made (committed to the repository, or written into
// .talmo/ by the agent) names a host the user never chose: Git gets no token for it, from the
// saved login or from an exported TALMO_TOKEN.
TEST_F(GitGateE2ETest, CredentialHelperAnswersNothingForABindingTheUserNeverMade) {
  fs::create_directories(work() / ".talmo");
  // The address and project are the correct ones for the running server, so the only thing wrong
  // with this binding is that no `talmo project init` made it.
  std::ofstream(work() / ".talmo" / "config.json")
      << "{\"schema_version\": \"talmo.repository-config.v1\", \"gateway_url\": \"" << api->url()
      << "\", \"project_id\": \"proj-1\", \"repository_fingerprint\": \"\"}\n";
  // `-f` adds the file even if an ignore rule covers `.talmo`, as in a repository that carries the
  // binding in its history.
  ASSERT_EQ(Exec({"git", "add", "-f", ".talmo/config.json"}).status, 0);
  const std::string host = api->url().substr(std::string("http://").size());
  const std::string request = "protocol=http\nhost=" + host + "\npath=git/proj-1.git\n\n";
  // No login is run in this test, so the exported variable is the token the helper could hand out.
  // The request has the same form that gets an answer after a proper binding.
  Outcome exported = Talmo({"git-credential", "get"}, request, {std::string("TALMO_TOKEN=") + kToken});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
}

}  // namespace
}  // namespace talmo
