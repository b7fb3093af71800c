// A whole session in a Git repository: started by one process, recorded into by two processes at
// once (as hook invocations do), then loaded by a third that mints event bundles through a fake
// callback and commits. The written bundle verifies; tampering with any written file is caught
// with the check's code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/event_log.h"
#include "vuz_core/merkle.h"
#include "vuz_core/recorders.h"
#include "vuz_core/verify_error.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {
namespace {

namespace stdfs = std::filesystem;

// The expected totals below are derived from this, and the tampering step edits the payload of
// pass 7 of process 1, so it has to stay above 7.
constexpr int kPerProcess = 40;

// An ASSERT in a helper leaves the helper alone, not the test, and needs a void return type. A
// failed git call is therefore reported here while the calling test runs on.
void Git(const stdfs::path& dir, std::vector<std::string> args) {
  base::proc::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  auto out = base::proc::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
}

// Creates missing parent directories first and replaces an existing file's content, so the test
// can use it to lay out the repository, to tamper with a file and to put the original text back.
void Put(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  ASSERT_TRUE(base::fs::WriteFile(p, content).has_value());
}

// What one recording process does: find the active session, wait for the start signal, then
// record events and decisions as a hook guard would. Exit status 0 on success.
int RecordingProcess(const stdfs::path& root, int startFd, int who) {
  // Each failing step has its own exit code: 10 for no session, 11 for no start byte, 12 for an
  // event and 13 for a decision. The parent prints the raw wait status, in which Linux keeps the
  // code in the second byte, so 12 shows as 3072.
  auto ws = LatestSession(root);
  if (!ws) return 10;
  char go;
  // Blocks until the parent writes. Taking exactly one byte leaves the other recorder's byte in
  // the pipe; a closed pipe gives 0 and ends the process with 11.
  if (::read(startFd, &go, 1) != 1) return 11;
  HookguardSink sink{ws->get()};
  for (int i = 0; i < kPerProcess; ++i) {
    // The process number is part of the id, so the two recorders never use the same one.
    const std::string id = "p" + std::to_string(who) + ":" + std::to_string(i);
    // For process 1 and pass 7 the payload is {"who":"p1:7"}, the text that the tampering step
    // later looks for in the log.
    if (!sink.RecordEvent("tool.run", R"({"who":")" + id + "\"}")) return 12;
    // Passes 0, 3, 6 and so on up to 39 are denied, which gives 14 denied and 26 allowed decisions
    // per process, so both outcomes go through minting and commit.
    const bool allowed = i % 3 != 0;
    const std::string input = allowed ? "git status" : "rm -rf /";
    if (!sink.RecordDecision(id, "", "command.requested", allowed ? "approved" : "denied", input, "r", "hook",
                             allowed, R"([{"kind":"skill","id":"s"}])")) {
      return 13;
    }
  }
  return 0;
}

// Cuts an error at its first colon: "signature: unknown signing key" gives "signature". A text
// without a colon comes back whole, because substr accepts npos as a length.
std::string CodeOf(const std::string& errorText) { return errorText.substr(0, errorText.find(':')); }

// The steps build on one another and their order matters: recording has to end before the session
// is loaded for minting, minting comes before the commit, and the tampering checks need the
// committed bundle and its evidence.
TEST(WorkspaceE2E, TwoRecordersMintCommitVerifyAndTamper) {
  base::fs::TempDir tmp;
  // canonical() needs a path that exists, so it is applied to the temporary directory and "repo"
  // is appended afterwards.
  const stdfs::path root = stdfs::canonical(tmp.path()) / "repo";
  Put(root / "main.go", "package main\n");
  Put(root / "docs" / "README.md", "# repo\n");
  Git(root, {"init", "-q"});
  // An identity set in the repository itself lets the commit succeed on a machine where Git has
  // none configured.
  Git(root, {"config", "user.name", "Test"});
  Git(root, {"config", "user.email", "test@example.com"});
  Git(root, {"add", "."});
  Git(root, {"commit", "-q", "-m", "initial"});

  std::string sessionID;
  {
    // The handle lives in this block alone. From here on the session is found again through
    // LatestSession, which is given nothing but the root.
    auto started = StartSession(root, "vuz-1", "user-1", "proj-1", nullptr);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    sessionID = (*started)->SessionID();
  }
  // The info/exclude file hides the workspace directory from Git's untracked files without
  // changing a file that the repository tracks.
  EXPECT_NE(base::fs::ReadFile(root / ".git" / "info" / "exclude").value().find(".talmo/\n"), std::string::npos);

  // Two processes record at once; a pipe releases both after they have loaded the session.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int who = 0; who < 2; ++who) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its copy of the write end, since an open copy would keep its own read from
    // ever seeing end of file. It leaves through _exit so that destructors do not run in it: the
    // copied TempDir would otherwise delete the repository under the parent.
    if (pid == 0) {
      ::close(start[1]);
      ::_exit(RecordingProcess(root, start[0], who));
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  // One byte for each recorder. Both children have been forked by now, and a byte written before a
  // child reads waits in the pipe.
  ASSERT_EQ(::write(start[1], "gg", 2), 2);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    // Waiting for both recorders makes the log complete before it is loaded and counted below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "recorder exit " << status;
  }

  // An artifact the session produced.
  auto latest = LatestSession(root);
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  Workspace& ws = **latest;
  Put(ws.Layout().Artifacts / "plan.md", "# plan\n");
  ASSERT_TRUE(RecordHeadArtifact(ws.SessionID(), "plan.md", sha256Hex("# plan\n")));
  StatusSummary s = ws.Status();
  // Each pass logs two events, because a decision is also an event: 2 processes × 40 passes × 2 is
  // 160, and one more event does not come from the recorders, giving 161.
  EXPECT_EQ(s.EventCount, 1 + 4 * kPerProcess);
  EXPECT_EQ(s.Decisions, 2 * kPerProcess);

  std::vector<std::string> minted;
  // The fake bundle hash depends on the decision's ID alone, so the expected value can be computed
  // again for every decision read back. The list of IDs shows how often the callback ran.
  auto mint = [&](const base::Context&, PermissionDecision d) -> base::Result<std::string> {
    minted.push_back(d.ID);
    return sha256Hex("bundle:" + d.ID);
  };
  ASSERT_TRUE(ws.MintEventBundles(base::Context::Background(), mint).has_value());
  // 80 calls, one per decision, so denied decisions get a bundle as well as allowed ones.
  EXPECT_EQ(minted.size(), static_cast<size_t>(2 * kPerProcess));
  // Read back from the file, which shows that minting stored the hashes on disk and not just in
  // the loaded workspace.
  auto decisions = readDecisions(DecisionsPath(ws.Layout()));
  ASSERT_TRUE(decisions.has_value());
  ASSERT_EQ(decisions->size(), static_cast<size_t>(2 * kPerProcess));
  for (const auto& d : *decisions) EXPECT_EQ(d.EventBundleHash, sha256Hex("bundle:" + d.ID));

  // A change to a tracked file before the commit is what makes the final workspace hash differ
  // from the base hash.
  Put(root / "main.go", "package main\n\nfunc main() {}\n");
  auto committed = ws.Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_EQ(committed->Report.Status, "verified") << committed->Report.Summary;
  EXPECT_FALSE(stdfs::exists(ActiveSessionPath(root)));
  EXPECT_NE(committed->Bundle.WorkspaceFinalHash, committed->Bundle.WorkspaceBaseHash);
  ASSERT_EQ(committed->Bundle.Artifacts.size(), 1u);

  const stdfs::path bundleFile = ws.SessionDir() / "bundle.json";
  const auto policy = ws.Policy();
  auto verified = VerifyBundleFile(bundleFile, ws.KeyStore(), &*policy);
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  EXPECT_EQ(verified->Report.Status, "verified") << verified->Report.Summary;
  EXPECT_EQ(verified->Bundle, committed->Bundle);

  // What is on disk is what was signed: the chain of the event log's lines, in the order they
  // stand (each writer hashed its lines in its own chain; a load links them as they stand),
  // verifies against the bundle's root, and the artifact files against its artifact root.
  const stdfs::path logFile = ws.Layout().EventLog;
  auto chainOnDisk = [&]() -> std::vector<Event> {
    auto events = readEventLog(logFile);
    EXPECT_TRUE(events.has_value());
    if (!events) return {};
    // The line's position replaces the stored index before the chain is built. A line taken out
    // therefore shifts the later indexes without a gap, and the loss shows up as a wrong chain,
    // not as a wrong index.
    for (size_t i = 0; i < events->size(); ++i) (*events)[i].Index = static_cast<int64_t>(i);
    EXPECT_TRUE(BuildEventLog(*events).has_value());
    return *events;
  };
  auto logged = chainOnDisk();
  EXPECT_TRUE(VerifyEventLog(logged, committed->Bundle.EventLogRoot).has_value());
  EXPECT_EQ(logged, committed->Evidence.Events);
  for (const auto& d : committed->Bundle.PermissionDecisions) {
    // Every signed decision must have its event in the log, matched by hash.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const Event& e) { return e.Hash == d.DecisionHash; }))
        << d.ID;
  }
  // Reads the directory again on each call, so an artifact edited later is seen. A failed read is
  // reported and gives an empty list.
  auto artifactHashes = [&] {
    std::vector<std::string> out;
    auto collected = collectArtifacts(ws.Layout().Artifacts);
    EXPECT_TRUE(collected.has_value());
    for (const auto& a : collected.value_or(std::vector<ArtifactRef>{})) out.push_back(a.Hash);
    return out;
  };
  EXPECT_EQ(MerkleRoot(artifactHashes()), committed->Bundle.ArtifactMerkleRoot);
  Evidence fromDisk{logged, artifactHashes()};
  EXPECT_EQ(VerifyBundle(verified->Bundle, ws.KeyStore()->Resolver(), &*policy, &fromDisk).Status, "verified");

  // Tampering, one file at a time.
  const std::string bundleText = base::fs::ReadFile(bundleFile).value();
  // Replaces the first match, verifies the file and restores the original text before returning,
  // so each case starts from the signed bundle. A rejected bundle still yields a result; the
  // rejection is in its report.
  auto withBundle = [&](std::string_view from, std::string_view to) {
    std::string t = bundleText;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    Put(bundleFile, t);
    auto r = VerifyBundleFile(bundleFile, ws.KeyStore(), &*policy);
    Put(bundleFile, bundleText);
    EXPECT_TRUE(r.has_value());
    return r ? r->Report : ValidationReport{};
  };
  // The cases change a plain field, lengthen a hash by one digit, and swap in a well-formed hash
  // that belongs elsewhere. Each must be reported as a signature failure first.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"user_id\": \"user-1\"", "\"user_id\": \"user-2\""},
           {"\"workspace_final_hash\": \"sha256:", "\"workspace_final_hash\": \"sha256:0"},
           {"\"eventlog_root\": \"" + committed->Bundle.EventLogRoot,
            "\"eventlog_root\": \"" + committed->Bundle.ArtifactMerkleRoot}}) {
    ValidationReport r = withBundle(from, to);
    EXPECT_EQ(r.Status, "rejected") << from;
    ASSERT_FALSE(r.Errors.empty()) << from;
    EXPECT_EQ(CodeOf(r.Errors.front()), kCodeSignature) << r.Errors.front();
  }
  // Naming a key that the store does not hold fails at the key lookup, which has its own message
  // under the same signature code.
  ValidationReport unknownKey = withBundle(committed->Bundle.Signature->KeyID, "talmo-ed25519-" + std::string(32, '0'));
  ASSERT_FALSE(unknownKey.Errors.empty());
  EXPECT_EQ(unknownKey.Errors.front(), "signature: unknown signing key talmo-ed25519-" + std::string(32, '0'));

  const std::string logText = base::fs::ReadFile(logFile).value();
  // The chain is rebuilt from the tampered log, so its events agree with one another and the
  // mismatch lies with the committed bundle. The log can be restored before verification because
  // the evidence is already in memory.
  auto chainCode = [&](std::string_view from, std::string_view to) {
    std::string t = logText;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    Put(logFile, t);
    Evidence e{chainOnDisk(), artifactHashes()};
    Put(logFile, logText);
    ValidationReport r = VerifyBundle(committed->Bundle, ws.KeyStore()->Resolver(), &*policy, &e);
    EXPECT_EQ(r.Status, "rejected") << from;
    return r.Errors.empty() ? std::string() : CodeOf(r.Errors.front());
  };
  // An edited payload, and a line taken out.
  EXPECT_EQ(chainCode(R"("who":"p1:7")", R"("who":"p1:8")"), kCodeHashChain);
  // This is the offset just after the first newline, so the line removed below is the second one,
  // with its newline. If the first two lines take 100 and 50 bytes, the offset is 100 and the
  // length 149 + 1 - 100 = 50.
  const size_t firstLine = logText.find('\n') + 1;
  EXPECT_EQ(chainCode(logText.substr(firstLine, logText.find('\n', firstLine) + 1 - firstLine), ""), kCodeHashChain);
  // Evidence whose events carry indexes out of place.
  Evidence shuffled{logged, artifactHashes()};
  // The swapped events keep their own indexes, so position 3 now holds index 4. No renumbering
  // follows here, unlike in chainOnDisk, and the index check reports it.
  std::swap(shuffled.Events[3], shuffled.Events[4]);
  ValidationReport outOfPlace = VerifyBundle(committed->Bundle, ws.KeyStore()->Resolver(), &*policy, &shuffled);
  ASSERT_FALSE(outOfPlace.Errors.empty());
  EXPECT_EQ(CodeOf(outOfPlace.Errors.front()), kCodeEventIndex);

  const stdfs::path plan = ws.Layout().Artifacts / "plan.md";
  // The log is intact again at this point, so the artifact root is what no longer matches.
  Put(plan, "# plan, edited\n");
  Evidence edited{logged, artifactHashes()};
  ValidationReport r = VerifyBundle(committed->Bundle, ws.KeyStore()->Resolver(), &*policy, &edited);
  EXPECT_EQ(r.Status, "rejected");
  ASSERT_FALSE(r.Errors.empty());
  EXPECT_EQ(CodeOf(r.Errors.front()), kCodeMerkleRoot);
}

}  // namespace
}  // namespace talmo::vuz_core
