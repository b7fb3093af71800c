// The commit-proof coordinator: one supervised `git commit`, the freeze of its proof into the
// repository's ".talmo/" state, and the restartable road from the frozen transaction to a final
// chain receipt and the published proof ledger. Every state change is saved before the next
// network step, so a run stopped anywhere is taken up again by Resume.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/sleeper.h"
#include "gitcommit/capture.h"
#include "proofclient/client.h"
#include "proofstate/repository.h"
#include "proofwire/records.h"
#include "vuz_artifact/artifact.h"
#include "vuz_core/workspace.h"

namespace talmo::nativeproof {

inline constexpr std::string_view kTransactionSchema = "talmo.cli-transaction.v1";
inline constexpr std::string_view kReceiptSchema = "talmo.cli-receipt.v1";
inline constexpr std::chrono::seconds kPollDeadline{300};
inline constexpr std::chrono::milliseconds kFirstPollWait{500};
inline constexpr std::chrono::seconds kMaxPollWait{8};
inline constexpr std::chrono::milliseconds kLedgerLockFirstWait{250};
inline constexpr int kLedgerPushAttempts = 6;  // waits of 0.25 s doubling: under 8 s in all
// The bound of the pass in which `git commit` or `git push` finishes earlier unfinished proofs:
// short, since what it cannot finish is only named and the command goes on.
inline constexpr std::chrono::seconds kFinishPublicationDeadline{30};
// How much older than its session's start a commit of the session may be dated and still be found
// by UnrecordedSessionCommits.
inline constexpr std::chrono::hours kSessionCommitClockMargin{24};
// Event-bundle mint requests of one freeze in flight at once.
inline constexpr size_t kMintInFlight = 8;

// The local receipt of a certified commit ("receipts/<hex>.json").
struct ReceiptRecord {
  std::string SchemaVersion;
  std::string ProjectID;
  std::string GitRawSHA256;
  std::string ProofRoot;
  proofwire::ChainReceipt ChainReceipt;
};

template <class IO>
void mapping(IO& io, ReceiptRecord& r) {
  io.record("nativeproof.ReceiptRecord");
  io.member("schema_version", r.SchemaVersion);
  io.member("project_id", r.ProjectID);
  io.member("git_raw_sha256", r.GitRawSHA256);
  io.member("proof_root", r.ProofRoot);
  io.member("chain_receipt", r.ChainReceipt);
}

// Rank of a transaction status while polling; unknown texts rank 0.
int statusRank(std::string_view status);

// Test seams; the defaults are the real ones.
struct CoordinatorOptions {
  proofclient::Options client;                 // the proof API client's transport seams
  std::shared_ptr<core::Sleeper> sleeper;      // waits between operation polls
  base::Clock* clock = nullptr;                // the polling deadline's clock
  // Progress while waiting for finality; written only when the error stream is a terminal.
  bool progress = false;
  // Called after each durable step with its name ("pending saved", "git committed", "prepared
  // saved", "session finalized", "frozen", "saved <status>", "receipt stored"); tests stop the
  // process there to prove that every stopping point can be resumed.
  std::function<void(std::string_view step)> at_step;
  // Mint requests in flight at once during the freeze (1: one after another).
  size_t mint_in_flight = kMintInFlight;
};

class Coordinator {
 public:
  proofstate::Repository Repo;
  proofclient::Client Client;
  std::ostream* Out = nullptr;     // progress lines and Git's standard output; may be null
  std::ostream* ErrOut = nullptr;  // Git's standard error
  CoordinatorOptions Options;

  // Runs one supervised commit and takes its proof to finality. On a failure before Resume the
  // returned transaction is empty.
  struct Outcome {
    proofstate::Transaction Tx;
    std::optional<base::Error> Err;
  };
  Outcome Commit(const base::Context& ctx, const std::vector<std::string>& args);

  // Takes on every earlier transaction a resume can finish, within one short bound, and never
  // stops the caller. One certified by the network (locally "certified" with its publication
  // unfinished, or anything from "verifying" on that the server now certifies) is finished here:
  // receipt stored, ledger published, announced by "[talmo <command>] finishing the proof-ledger
  // publication of commit ...". What does not finish, and every other unfinished transaction, is
  // named in one line on the error stream with the resume that finishes it. Transactions of
  // `skip_session` that are not yet certified are left to the caller, which refuses on them.
  base::Result<void> FinishUnfinishedProofs(const base::Context& ctx, std::string_view command,
                                            std::string_view skip_session = {});

  // Drives the transaction `key` names (raw digest, any Git revision of a commit, or operation
  // id) to finality. A commit whose run stopped before its transaction was saved is taken up
  // through its session's pending record.
  Outcome Resume(const base::Context& ctx, std::string_view key);

  // Internal steps, public for the tests.
  struct FreezeInputs {
    gitcommit::CommitCapture Capture;
    proofstate::RepositoryConfig Binding;
    proofstate::AuthRecord Auth;
    proofwire::ValidatorKey ValidatorKey;
  };
  base::Result<proofstate::Transaction> freeze(const base::Context& ctx, vuz_core::Workspace& ws,
                                               std::string_view validator_public, const FreezeInputs& in);
  struct PackedVUZ {
    vuz_artifact::Artifact Artifact;
    std::string RelPath;
  };
  base::Result<PackedVUZ> buildCommitVUZ(vuz_core::Workspace& ws, const vuz_core::Bundle& bundle,
                                         const vuz_core::Evidence& evidence, const vuz_core::Signer& signer,
                                         const gitcommit::CommitCapture& capture);
  base::Error persistCaptureFailure(vuz_core::Workspace& ws, base::Error cause,
                                    const gitcommit::CommitCapture& capture,
                                    const proofstate::RepositoryConfig& binding);
  Outcome refreeze(const base::Context& ctx, proofstate::Transaction tx);
  base::Error failTransport(base::Error cause, proofstate::Transaction& tx);
  base::Result<void> publishLedger(const base::Context& ctx, const proofstate::Transaction& tx,
                                   const proofwire::ProofSubmission& submission);
  // Resume's publishing step: ledger "publishing" saved, the push, then "published" or "failed"
  // saved ("publish proof ledger: %w" on failure). A ledger ref holding the session's publication
  // of another commit leaves "failed" with LedgerHeldNote in last_error, said once on the notes
  // stream under "[talmo <command>] ", and is no failure of the command.
  base::Result<void> publishStep(const base::Context& ctx, proofstate::Transaction& tx,
                                 const proofwire::ProofSubmission& submission,
                                 std::string_view command = "git commit");
  // The commit `oid` whose trailers name a session with a pending record becomes that record's
  // "prepared" transaction; anything else fails with "no certified transaction for commit %s".
  base::Result<proofstate::Transaction> adoptPendingCommit(const base::Context& ctx, std::string_view oid);

 private:
  void step(std::string_view name);
  core::Sleeper& sleeper();
  base::Clock& clock();
  void progressLine(std::string_view state, std::chrono::steady_clock::duration elapsed, bool last);
};

// Opens the repository containing `dir`, its binding and login, and a client for its gateway.
base::Result<Coordinator> Open(const std::filesystem::path& dir, std::ostream* out, std::ostream* err,
                               CoordinatorOptions options = {});

// The command that takes `tx` up again: "talmo git resume --commit <commit id>" (the raw digest
// for a record without one).
std::string ResumeCommand(const proofstate::Transaction& tx);
// Certified, with a proof-ledger publication that did not finish and can still be finished.
bool UnfinishedPublication(const proofstate::Transaction& tx);
// The error code of a publication the ledger cannot take: its session's ref holds the session's
// publication of another commit (a state only earlier versions made, two commits in one session).
inline constexpr std::string_view kLedgerHeldCode = "ledger_held";
// "the proof-ledger ref <ref> holds this session's publication of commit <other> (of another commit
// when `other` is empty); the proof of commit <commit> is certified at the network, and the ledger
// keeps one publication per session".
std::string LedgerHeldNote(std::string_view ref, std::string_view other, std::string_view commit);
// Certified, with the ledger status "failed" because the session's ref holds another commit's
// publication: finished as far as any resume can take it.
bool LedgerHeldElsewhere(const proofstate::Transaction& tx);
// Neither complete (certified and published) nor terminal (rejected, quarantined): a resume can
// take it on.
bool ResumableTransaction(const proofstate::Transaction& tx);
// A session holds one commit: fails when a transaction of `session` already records one, naming
// the resume that finishes it (or the session start, when it is finished) "before <before>".
base::Result<void> RequireSessionWithoutCommit(const proofstate::Repository& repo, std::string_view project,
                                               std::string_view session, std::string_view before);

// The user's "--commit" value as a transaction key: a "sha256:" raw digest as it is, any other
// value resolved by Git to its full commit id; what Git cannot resolve (an operation id) as given.
std::string ResolveCommitRef(const base::Context& ctx, const std::filesystem::path& root, std::string_view value);
// The stored transaction of the commit `value` names (see ResolveCommitRef), else "no certified
// transaction for commit %s" (kind not-found) with the resolved value, which goes to `resolved`
// when given.
base::Result<proofstate::Transaction> LoadCommitTransaction(const base::Context& ctx,
                                                            const proofstate::Repository& repo,
                                                            std::string_view value, std::string* resolved = nullptr);

// Supervised commits of `session` (its project and session trailers) that no transaction records,
// newest first: made by a run that stopped before it saved the commit's record. Only commits of
// the refs dated since the session's start (less kSessionCommitClockMargin) are read.
base::Result<std::vector<std::string>> UnrecordedSessionCommits(const base::Context& ctx,
                                                                const proofstate::Repository& repo,
                                                                std::string_view project, std::string_view session);
// Fails, naming the first such commit of the repository's active session and the resume that
// certifies it, when there is one: "... before <before>". No active session passes.
base::Result<void> RequireRecordedSessionCommits(const base::Context& ctx, const proofstate::Repository& repo,
                                                 std::string_view project, std::string_view before);

// The session's project is the binding's and its user the login's: "session project %q does not
// match configured project %q", "session user %q does not match authenticated principal %q".
base::Result<void> RequireSessionPrincipal(const vuz_core::Workspace& ws, const proofstate::RepositoryConfig& binding,
                                           const proofstate::AuthRecord& auth);
// Every decision the session recorded replays under its policy: "policy replay rejected %d
// recorded decision(s) before commit; first: ...".
base::Result<void> RequirePolicyReplay(const vuz_core::Workspace& ws);
// The commit `ref` names on the ledger remote "origin" of `dir` (`git ls-remote` with the push's
// guards); empty when it has none or it cannot be asked.
std::string RemoteLedgerRef(const base::Context& ctx, const std::filesystem::path& dir, const std::string& ref,
                            std::string_view token, const std::filesystem::path& askpass);
// `git fetch` of `refspec` from the ledger at `remote` into the repository `dir`, a read through
// the one Git runner. With a token, Git's credential questions get it as the push's do (the
// credential script written to `askpass`, no helper, no redirect); without one nobody answers.
// Failure: the run's error and Git's complaint ("exit status 128: fatal: ...").
base::Result<void> FetchLedgerRef(const base::Context& ctx, const std::filesystem::path& dir, std::string_view remote,
                                  std::string_view refspec, std::string_view token,
                                  const std::filesystem::path& askpass);

// The message of a commit body: what follows the first empty line; empty when there is none.
std::string commitMessage(std::string_view body);
// Overwrites the buffer with zeros in a way the compiler keeps.
void zero(std::string& buf);

// Frozen object check: the file's SHA-256 and length must equal the CID and size.
base::Result<void> verifyFileDigestAtPath(const std::filesystem::path& path, std::string_view cid, int64_t size);
// An absolute path as it is; any other joined to `root`.
std::filesystem::path resolvePath(const std::filesystem::path& root, std::string_view path);

// The proof ledger's remote: the explicit ledger URL, else "<gateway>/git/<project>.git". Only
// https (or http to a loopback host) is accepted, and a derived URL must stay on the gateway's host.
base::Result<std::string> LedgerRemoteURL(const proofstate::RepositoryConfig& binding, std::string_view project_id);

// Runs git in `dir` with GIT_CONFIG_NOSYSTEM=1 and `extra_env`, no identity variables of the
// user's, output captured together:
// "git <first arg>: <cause>: <output>" on failure.
base::Result<void> runGitCommand(const base::Context& ctx, const std::filesystem::path& dir,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& extra_env = {});
// The push of the ledger commit to "refs/talmo/vuz/<session>". A failed push whose ref already
// names the commit pushed (another push of the same publication got there first) is a success;
// one refused because another push holds the ref's lock is tried again after a wait (doubling
// from kLedgerLockFirstWait, kLedgerPushAttempts tries in all; null `sleeper`: real waits).
base::Result<void> runGitPush(const base::Context& ctx, const std::filesystem::path& dir, std::string_view remote,
                              std::string_view session_id, std::string_view token,
                              const std::filesystem::path& askpass, core::Sleeper* sleeper = nullptr);

}  // namespace talmo::nativeproof
