#include "nativeproof/coordinator.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "gitcommit/commit_args.h"
#include "gitcommit/commit_guard.h"
#include "gitcommit/git_run.h"
#include "gitcommit/trailers.h"
#include "proofstate/destinations.h"
#include "proofwire/digest.h"
#include "proofwire/envelope.h"
#include "proofwire/projection.h"
#include "proofwire/storage_root.h"
#include "rerori_bundler/embedded_wasm.h"
#include "uievents/store.h"
#include "vuz_core/key_store.h"
#include "vuz_core/policy.h"

namespace talmo::nativeproof {

namespace stdfs = std::filesystem;
using base::Fail;
using base::Wrap;
using proofstate::Transaction;

namespace {

std::string HexOf(std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return std::string(digest);
}

base::Error ErrOf(auto&& r) { return std::move(r).error(); }

// A "prepared" record of session `session`'s commit before anything is frozen: the Git ids are
// those of `capture`, empty while the commit is still to be made.
Transaction BareTransaction(const proofstate::RepositoryConfig& binding, std::string_view session,
                            const gitcommit::CommitCapture& capture) {
  Transaction tx;
  tx.SchemaVersion = std::string(kTransactionSchema);
  tx.ProjectID = binding.ProjectID;
  tx.RepositoryFingerprint = binding.RepositoryFingerprint;
  tx.SessionID = std::string(session);
  tx.GitOID = capture.OID;
  tx.GitRawSHA256 = capture.RawSHA256;
  tx.Status = "prepared";
  tx.ObjectPaths = std::map<std::string, std::string>{};
  return tx;
}

// The number of "parent" headers of a commit body.
size_t ParentCount(std::string_view body) {
  const std::string_view headers = body.substr(0, body.find("\n\n"));
  size_t parents = headers.starts_with("parent ") ? 1 : 0;
  for (size_t at = headers.find("\nparent "); at != std::string_view::npos; at = headers.find("\nparent ", at + 1))
    ++parents;
  return parents;
}

// Whether HEAD is a merge commit, which no proof can certify.
bool HeadIsMerge(const base::Context& ctx, const stdfs::path& root) {
  auto head = gitcommit::gitOutputContext(ctx, root, {"rev-parse", "--verify", "HEAD"});
  if (!head) return false;
  auto object = gitcommit::ReadCommitObject(ctx, root, base::text::TrimSpace(*head));
  return object && ParentCount(object->Body) > 1;
}

// Outside text (the gateway's, the ledger's, what ".talmo/" holds) as one line: every control,
// a line feed too, written out visibly, so none acts and none starts a line of this program's.
std::string Shown(std::string_view outside) { return base::term::ShowTerminalControls(outside); }

base::Error NoTransaction(std::string_view commit) {
  return base::Error("no certified transaction for commit " + std::string(commit), base::ErrorKind::kNotFound);
}

// Runs git for the supervised commit: the user's own Git output passes through live.
base::Result<void> execGit(const base::Context& ctx, const stdfs::path& dir, std::ostream* out, std::ostream* err,
                           const std::vector<std::string>& extra_env, const std::vector<std::string>& args) {
  base::proc::Command c;
  c.argv.push_back("git");
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  std::vector<std::string> env = base::proc::Environ();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  c.env = std::move(env);
  // A commit finished after this process is gone would have no record at all.
  c.parent_death_signal = SIGTERM;
  // Git passes on what hooks and remotes print.
  auto r = base::proc::RunShown(ctx, std::move(c), out, err);
  if (!r) return Fail(std::move(r).error());
  return {};
}

}  // namespace

int statusRank(std::string_view s) {
  if (s == "prepared") return 0;
  if (s == "uploading") return 1;
  if (s == "uploaded") return 2;
  if (s == "verifying") return 3;
  if (s == "replicating") return 4;
  if (s == "mint_pending") return 5;
  if (s == "finalizing") return 6;
  if (s == "certified") return 7;
  if (s == "rejected" || s == "quarantined") return 8;
  return 0;
}

std::string commitMessage(std::string_view body) {
  auto at = body.find("\n\n");
  if (at == std::string_view::npos) return "";
  return std::string(body.substr(at + 2));
}

// HEAD's commit, when it is not `before` and carries this session's trailers: Git made the
// session's commit, whatever its exit said (a hook of the repository may end Git after it).
std::optional<std::string> SessionCommitMade(const base::Context& ctx, const stdfs::path& root,
                                             std::string_view before, std::string_view project,
                                             std::string_view session) {
  auto head = gitcommit::gitOutputContext(ctx, root, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!head) return std::nullopt;
  const std::string oid(base::text::TrimSpace(*head));
  if (oid.empty() || oid == before) return std::nullopt;
  auto object = gitcommit::ReadCommitObject(ctx, root, oid);
  if (!object) return std::nullopt;
  auto trailers = gitcommit::ExtractTrailers(commitMessage(object->Body));
  if (!trailers || trailers->Project != project || trailers->Session != session) return std::nullopt;
  return oid;
}

void zero(std::string& buf) {
  volatile char* p = buf.data();
  for (size_t i = 0; i < buf.size(); ++i) p[i] = 0;
}

stdfs::path resolvePath(const stdfs::path& root, std::string_view path) {
  stdfs::path p(path);
  if (p.is_absolute()) return p;
  return root / p;
}

base::Result<void> verifyFileDigestAtPath(const stdfs::path& path, std::string_view cid, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(base::ErrnoError("open " + path.string(), errno));
  base::crypto::Sha256 h;
  std::string buf(64 * 1024, '\0');
  int64_t n = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = in.gcount();
    if (got > 0) {
      h.Update(std::string_view(buf.data(), static_cast<size_t>(got)));
      n += got;
    }
  }
  if (in.bad()) return Fail("read " + path.string() + ": input/output error");
  auto d = h.Final();
  std::string got = "sha256:" + base::encoding::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
  if (got != cid || n != size) return Fail("frozen object mismatch for " + std::string(cid));
  return {};
}

base::Result<Coordinator> Open(const stdfs::path& dir, std::ostream* out, std::ostream* err,
                               CoordinatorOptions options) {
  auto repo = proofstate::Open(dir);
  if (!repo) return Fail(std::move(repo).error());
  auto cfg = repo->LoadConfig();
  if (!cfg) return Fail(Wrap("repository is not initialized; run 'talmo project init --project <id>'", ErrOf(cfg)));
  auto auth = repo->LoadAuth();
  if (!auth) return Fail(Wrap("not authenticated; run '" + proofstate::LoginCommand("<url>") + "'", ErrOf(auth)));
  // The same address rule as every other command that sends the token, before the first request.
  auto base_url = proofstate::CredentialGateway(*auth, *cfg);
  if (!base_url) return Fail(ErrOf(base_url));
  // The token as loaded here: it is not read again for this command.
  std::string token = auth->Token;
  auto client = proofclient::New(
      *base_url, [token](const base::Context&) -> base::Result<std::string> { return token; }, options.client);
  if (!client) return Fail(std::move(client).error());
  Coordinator c;
  c.Repo = std::move(*repo);
  c.Client = std::move(*client);
  c.Out = out;
  c.ErrOut = err;
  c.Options = std::move(options);
  return c;
}

core::Sleeper& Coordinator::sleeper() {
  if (!Options.sleeper) Options.sleeper = core::RealSleeper();
  return *Options.sleeper;
}

base::Clock& Coordinator::clock() { return Options.clock ? *Options.clock : base::RealClock(); }

void Coordinator::step(std::string_view name) {
  if (Options.at_step) Options.at_step(name);
}

std::string ResolveCommitRef(const base::Context& ctx, const stdfs::path& root, std::string_view value) {
  if (value.empty() || value.starts_with("sha256:")) return std::string(value);
  auto out = gitcommit::gitOutputContext(ctx, root,
                                         {"rev-parse", "--verify", "--end-of-options", std::string(value) + "^{commit}"});
  if (!out) return std::string(value);
  return std::string(base::text::TrimSpace(*out));
}

std::string ResumeCommand(const Transaction& tx) {
  // The transaction file lies in the working tree: its commit id is offered only as a word that
  // pastes as itself.
  if (auto word = proofstate::CommandWord(tx.GitOID.empty() ? tx.GitRawSHA256 : tx.GitOID)) {
    return "talmo git resume --commit " + *word;
  }
  return "talmo git resume --commit <the commit its file in .talmo/transactions names>";
}

namespace {
constexpr std::string_view kLedgerHeldLead = "the proof-ledger ref refs/talmo/vuz/";
}  // namespace

std::string LedgerHeldNote(std::string_view ref, std::string_view other, std::string_view commit) {
  return "the proof-ledger ref " + std::string(ref) + " holds this session's publication of " +
         (other.empty() ? std::string("another commit") : "commit " + std::string(other)) + "; the proof of commit " +
         std::string(commit) + " is certified at the network, and the ledger keeps one publication per session";
}

bool LedgerHeldElsewhere(const Transaction& tx) {
  return tx.Status == "certified" && tx.LedgerStatus == "failed" && tx.LastError.starts_with(kLedgerHeldLead);
}

bool UnfinishedPublication(const Transaction& tx) {
  return tx.Status == "certified" && tx.LedgerStatus != "published" && !LedgerHeldElsewhere(tx);
}

bool ResumableTransaction(const Transaction& tx) {
  if (tx.Status == "rejected" || tx.Status == "quarantined") return false;
  if (LedgerHeldElsewhere(tx)) return false;
  return !(tx.Status == "certified" && tx.LedgerStatus == "published");
}

base::Result<void> RequireSessionWithoutCommit(const proofstate::Repository& repo, std::string_view project,
                                               std::string_view session, std::string_view before) {
  auto txs = repo.ListTransactions();
  if (!txs) return Fail(std::move(txs).error());
  for (const Transaction& tx : *txs) {
    if (tx.SessionID != session || tx.ProjectID != project) continue;
    const std::string head = "session " + tx.SessionID + " already holds commit " + tx.GitOID;
    const std::string start = "start a new session with 'talmo vuz session start' before " + std::string(before);
    // Its proof finalises the session; a second commit in it would share that one proof.
    if (!ResumableTransaction(tx)) return Fail(head + " (" + Shown(tx.Status) + "); " + start);
    return Fail(head + ", whose proof is not finished (" + Shown(tx.Status) + "): finish it with '" +
                ResumeCommand(tx) + "', then " + start);
  }
  return {};
}

base::Result<Transaction> LoadCommitTransaction(const base::Context& ctx, const proofstate::Repository& repo,
                                                std::string_view value, std::string* resolved) {
  const std::string ref = ResolveCommitRef(ctx, repo.Root, value);
  if (resolved) *resolved = ref;
  auto tx = repo.LoadTransaction(ref);
  // An operation id that Git also happens to resolve is still found as given.
  if (!tx && tx.error().Is(base::ErrorKind::kNotFound) && ref != value) tx = repo.LoadTransaction(value);
  if (!tx && tx.error().Is(base::ErrorKind::kNotFound)) return Fail(NoTransaction(ref));
  return tx;
}

base::Result<std::vector<std::string>> UnrecordedSessionCommits(const base::Context& ctx,
                                                                const proofstate::Repository& repo,
                                                                std::string_view project, std::string_view session) {
  std::vector<std::string> found;
  if (project.empty() || session.empty()) return found;
  // Each commit comes with its parents and message in the same run ("commit <oid>\n<parents>\0
  // <message>\0\n"): a second Git run to read them would double the check's cost. The message's
  // own bytes, whatever output encoding the repository's configuration asks for.
  std::vector<std::string> args = {"rev-list",
                                   "--all",
                                   "--fixed-strings",
                                   "--grep=TALMO-Session: " + std::string(session),
                                   "--encoding=none",
                                   "--format=%P%x00%B%x00"};
  // Only commits made since the session started, as its id records the start: Git stops each
  // walk at the first older commit, so the cost follows the session, not the history. The margin
  // covers a clock that was set back a little while the session ran.
  if (auto started = vuz_core::SessionStartTime(session)) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(
        (*started - kSessionCommitClockMargin).time_since_epoch());
    args.push_back("--max-age=" + std::to_string(since.count()));
  }
  auto listed = gitcommit::gitOutputContext(ctx, repo.Root, args);
  if (!listed) return Fail(std::move(listed).error());
  std::set<std::string> recorded;
  bool transactionsRead = false;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const size_t parentsEnd = eol == std::string_view::npos ? eol : rest.find('\0', eol + 1);
    const size_t messageEnd = parentsEnd == std::string_view::npos ? parentsEnd : rest.find('\0', parentsEnd + 1);
    if (!rest.starts_with("commit ") || messageEnd == std::string_view::npos)
      return Fail("git rev-list: unexpected output while looking for the session's commits");
    const std::string_view oid = rest.substr(7, eol - 7);
    const std::string_view parents = rest.substr(eol + 1, parentsEnd - eol - 1);
    const std::string_view message = rest.substr(parentsEnd + 1, messageEnd - parentsEnd - 1);
    rest.remove_prefix(messageEnd + 1);
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    auto trailers = gitcommit::ExtractTrailers(message);
    if (!trailers || trailers->Project != project || trailers->Session != session) continue;
    // A merge cannot be certified (its capture is refused): no resume is named for it.
    if (base::text::Fields(parents).size() > 1) continue;
    if (!transactionsRead) {
      // Every transaction records its commit's id: one read of them answers for all commits.
      auto txs = repo.ListTransactions();
      if (!txs) return Fail(std::move(txs).error());
      for (const Transaction& tx : *txs) recorded.insert(base::text::ToLower(tx.GitOID));
      transactionsRead = true;
    }
    if (!recorded.contains(base::text::ToLower(oid))) found.emplace_back(oid);
  }
  return found;
}

base::Result<void> RequireRecordedSessionCommits(const base::Context& ctx, const proofstate::Repository& repo,
                                                 std::string_view project, std::string_view before) {
  auto session = vuz_core::ActiveSessionID(repo.Root);
  if (!session) return {};  // no active session: nothing of one can be unrecorded
  auto unrecorded = UnrecordedSessionCommits(ctx, repo, project, *session);
  if (!unrecorded) return Fail(std::move(unrecorded).error());
  if (unrecorded->empty()) return {};
  const std::string& oid = unrecorded->front();
  return Fail("supervised commit " + oid + " of session " + *session +
              " has no proof transaction; certify it with 'talmo git resume --commit " + oid + "' before " +
              std::string(before));
}

Coordinator::Outcome Coordinator::Commit(const base::Context& ctx, const std::vector<std::string>& args) {
  auto fail = [](base::Error e) { return Outcome{{}, std::move(e)}; };
  auto binding = Repo.LoadConfig();
  if (!binding) return fail(ErrOf(binding));
  auto auth = Repo.LoadAuth();
  if (!auth) return fail(ErrOf(auth));
  // Earlier proofs are finished or named first, whatever stops this commit below; those of the
  // active session are refused on instead.
  const auto active = vuz_core::ActiveSessionID(Repo.Root);
  if (auto r = FinishUnfinishedProofs(ctx, "git commit", active ? std::string_view(*active) : std::string_view());
      !r)
    return fail(ErrOf(r));
  auto ws = vuz_core::LatestSession(Repo.Root);
  if (!ws) return fail(Wrap("no explicit active VUZ session", ErrOf(ws)));
  vuz_core::Workspace& w = **ws;
  // The commit's cut: from here no guard call or other recorder adds to the session.
  if (auto h = w.HoldForCommit(); !h) return fail(ErrOf(h));
  if (auto r = RequireSessionPrincipal(w, *binding, *auth); !r) return fail(ErrOf(r));
  // A commit of this session that a stopped run left without a record would be buried under the
  // next one, whose proof finalises the session: it is certified first.
  if (auto r = RequireRecordedSessionCommits(ctx, Repo, binding->ProjectID, "committing again"); !r)
    return fail(ErrOf(r));
  if (auto r = RequireSessionWithoutCommit(Repo, binding->ProjectID, w.SessionID(), "committing again"); !r)
    return fail(ErrOf(r));
  if (auto r = RequirePolicyReplay(w); !r) return fail(ErrOf(r));
  // The artifacts' content is taken once, before Git runs: a file that differs from its record
  // refuses the commit here, and one changed later changes nothing certified.
  if (auto p = w.PinArtifacts(); !p) return fail(ErrOf(p));
  auto vk = Client.ValidatorKey(ctx);
  if (!vk) return fail(Wrap("fetch validator key", ErrOf(vk)));
  auto vpub = vk->Decode();
  if (!vpub) return fail(ErrOf(vpub));

  auto prepared = gitcommit::PrepareCommitArgs(Repo.Root, binding->ProjectID, w.SessionID(), args);
  if (!prepared) return fail(ErrOf(prepared));
  if (Out) *Out << "[talmo git commit] creating Git commit for session " << Shown(w.SessionID()) << "\n" << std::flush;
  // Declared after the message file, so the guard goes first on every way out.
  auto guard = gitcommit::AuthorizeCommit(Repo.Root, binding->ProjectID, w.SessionID());
  if (!guard) return fail(ErrOf(guard));
  // Synced to disk before Git runs: from the moment the commit exists, a process killed anywhere
  // leaves a record that resume turns into the commit's transaction.
  if (auto s = Repo.SavePendingCommit(BareTransaction(*binding, w.SessionID(), {})); !s) return fail(ErrOf(s));
  step("pending saved");
  // The cut goes into the session's head before Git runs: a run stopped anywhere from here on
  // leaves a session that takes no record past it, whether or not Git made the commit.
  if (auto c = vuz_core::MarkCommitCut(w.SessionID(), w.ProjectDir(), base::RealClock().Now()); !c) {
    Repo.RemovePendingCommit(w.SessionID());
    return fail(Wrap("mark the commit's cut in the recorded head of session " + w.SessionID(), ErrOf(c)));
  }
  step("cut marked");
  // No commit was made: the cut comes out again, so the session takes records as before. Should
  // that fail too, the head says how to go on (PastItsCommit).
  auto noCommit = [&](base::Error e) {
    if (auto c = vuz_core::ClearCommitCut(w.SessionID(), w.ProjectDir()); !c) {
      e = Wrap("session " + w.SessionID() + " takes no record until 'talmo git commit' runs again (its cut could "
               "not be taken out of its recorded head: " + c.error().Text() + ")",
               std::move(e));
    }
    return fail(std::move(e));
  };
  // HEAD before Git runs: a failing Git that moved it to this session's commit made the commit.
  auto before = gitcommit::gitOutputContext(ctx, Repo.Root, {"rev-parse", "--verify", "-q", "HEAD"});
  const std::string headBefore(before ? base::text::TrimSpace(*before) : std::string_view());
  if (auto r = execGit(ctx, Repo.Root, Out, ErrOut,
                       {std::string(gitcommit::kCommitNonceEnv) + "=" + guard->Nonce}, prepared->Args);
      !r) {
    if (auto made = SessionCommitMade(ctx, Repo.Root, headBefore, binding->ProjectID, w.SessionID())) {
      // The session is that commit's: its cut stays (nothing recorded since goes with it), and the
      // commit is left to its resume, as one whose run stopped after Git.
      base::Error cause = Wrap("git commit failed after it made commit " + *made + " of session " + w.SessionID() +
                                   " (the session keeps the commit's cut)",
                               ErrOf(r));
      if (auto m = vuz_core::MarkSessionCommitted(w.SessionID(), w.ProjectDir(), base::RealClock().Now()); !m) {
        cause = Wrap("mark session " + w.SessionID() + " committed in its recorded head: " + m.error().Text(),
                     std::move(cause));
      }
      auto capture = gitcommit::Capture(ctx, Repo.Root, *made);
      if (!capture) {
        return fail(Wrap("certify it with 'talmo git resume --commit " + *made + "'", std::move(cause)));
      }
      return fail(persistCaptureFailure(w, std::move(cause), *capture, *binding));
    }
    Repo.RemovePendingCommit(w.SessionID());
    return noCommit(Wrap("git commit", ErrOf(r)));
  }
  step("git committed");
  // From here the session is this Git commit's. A mark that could not be written is not passed
  // over: the cut marked above keeps records out, and the resume named below marks it.
  auto marked = vuz_core::MarkSessionCommitted(w.SessionID(), w.ProjectDir(), base::RealClock().Now());

  auto capture = gitcommit::Capture(ctx, Repo.Root, "");
  if (!capture) {
    // A merge is refused by the capture for good: no record is left to offer a resume that
    // cannot succeed.
    if (HeadIsMerge(ctx, Repo.Root)) Repo.RemovePendingCommit(w.SessionID());
    return fail(persistCaptureFailure(w, ErrOf(capture), gitcommit::CommitCapture{}, *binding));
  }
  auto trailers = gitcommit::ExtractTrailers(commitMessage(capture->Body));
  if (!trailers) return fail(persistCaptureFailure(w, ErrOf(trailers), *capture, *binding));
  if (trailers->Project != binding->ProjectID || trailers->Session != w.SessionID())
    return fail(persistCaptureFailure(
        w, base::Error("resulting commit does not contain the exact TALMO project/session trailers"), *capture,
        *binding));
  if (!marked) {
    return fail(persistCaptureFailure(
        w, Wrap("mark session " + w.SessionID() + " committed in its recorded head (it takes no record past the "
                "commit's cut meanwhile)", ErrOf(marked)),
        *capture, *binding));
  }

  // The commit's own transaction replaces the pending record before the freeze starts: a process
  // killed during the freeze leaves a transaction that resume re-freezes.
  if (auto pre = Repo.LoadTransaction(capture->RawSHA256); !pre) {
    if (auto s = Repo.SaveTransaction(BareTransaction(*binding, w.SessionID(), *capture)); !s) return fail(ErrOf(s));
  }
  Repo.RemovePendingCommit(w.SessionID());
  step("prepared saved");
  FreezeInputs in{*capture, *binding, *auth, *vk};
  auto frozen = freeze(ctx, w, *vpub, in);
  if (!frozen) return fail(ErrOf(frozen));
  return Resume(ctx, capture->RawSHA256);
}

base::Error Coordinator::persistCaptureFailure(vuz_core::Workspace& ws, base::Error cause,
                                               const gitcommit::CommitCapture& capture,
                                               const proofstate::RepositoryConfig& binding) {
  if (capture.RawSHA256.empty()) return cause;
  Transaction tx = BareTransaction(binding, ws.SessionID(), capture);
  tx.LastError = cause.Text();
  if (Repo.SaveTransaction(tx)) Repo.RemovePendingCommit(ws.SessionID());
  return Wrap("commit retained but proof preparation failed; fix the cause then run '" + ResumeCommand(tx) + "'",
              std::move(cause));
}

base::Result<Coordinator::PackedVUZ> Coordinator::buildCommitVUZ(vuz_core::Workspace& ws,
                                                                  const vuz_core::Bundle& bundle,
                                                                  const vuz_core::Evidence& evidence,
                                                                  const vuz_core::Signer& signer,
                                                                  const gitcommit::CommitCapture& capture) {
  auto store = uievents::NewStore(Repo.Root);
  auto events = store->List();
  if (!events) {
    (void)store->Close();
    return Fail(Wrap("snapshot UI event database", ErrOf(events)));
  }
  if (auto c = store->Close(); !c) return Fail(Wrap("close UI event database", ErrOf(c)));
  const std::string module = rerori_bundler::TemplateWASM();
  const std::string resolutions = (Repo.TALMODir() / "resolutions").string();
  vuz_artifact::BuildInput bi;
  bi.Template = module;
  bi.Bundle = &bundle;
  bi.Evidence = &evidence;
  bi.UIEvents = *events;
  bi.ResolutionsDir = resolutions;
  bi.GitOID = capture.OID;
  bi.GitRawSHA256 = capture.RawSHA256;
  bi.SessionTag = bundle.SessionID;
  bi.Signer = &signer;
  // The artifacts are packed from the content the commit took before Git ran.
  for (vuz_core::PinnedArtifact& p : ws.PinnedArtifacts()) bi.ArtifactCopies.emplace(p.Ref.Name, std::move(p.Copy));
  // Written as a stream: the session's artifacts are never held whole, whatever their size.
  const stdfs::path path = Repo.TALMODir() / "dves" / ("vuz-" + vuz_artifact::ArtifactSessionTag(bi) + ".wasm");
  auto art = vuz_artifact::BuildTo(bi, path);
  if (!art) return Fail(std::move(art).error());
  PackedVUZ out;
  out.RelPath = path.lexically_relative(Repo.Root).string();
  if (Out) *Out << "[talmo git commit] VUZ packed: " << out.RelPath << " (" << art->SHA256 << ")\n" << std::flush;
  out.Artifact = std::move(*art);
  return out;
}

base::Result<Transaction> Coordinator::freeze(const base::Context& ctx, vuz_core::Workspace& ws,
                                              std::string_view validator_public, const FreezeInputs& in) {
  auto r = [&]() -> base::Result<Transaction> {
    const auto& cap = in.Capture;
    const std::string& project = in.Binding.ProjectID;
    const std::string session = ws.SessionID();
    auto pol = ws.Policy();
    const vuz_core::Policy* polp = pol ? &*pol : nullptr;
    vuz_core::ProofPolicyV1 proof_policy = vuz_core::ProjectProofPolicy(polp);
    proofwire::EventBundlePolicy ebp;
    ebp.AllowedCommands = proof_policy.AllowedCommands;
    ebp.DeniedCommands = proof_policy.DeniedCommands;
    ebp.AllowNetwork = proof_policy.AllowNetwork;
    ebp.PolicyHash = pol ? pol->Hash : "";
    const std::string minter = in.Auth.UserID;
    // Called from several threads at once: it only reads what is captured, and the client may
    // be shared between tasks.
    auto mint = [&, session](const base::Context& c, vuz_core::PermissionDecision d) -> base::Result<std::string> {
      auto req = proofwire::ProjectEventBundleRequest(project, session, minter, d, ebp);
      auto resp = Client.MintEventBundle(c, req);
      if (!resp) return Fail(std::move(resp).error());
      return resp->BundleHash;
    };
    if (auto m = ws.MintEventBundles(ctx, mint, Options.mint_in_flight); !m) return Fail(Wrap("mint event bundles", ErrOf(m)));
    auto fin = ws.Commit();
    if (!fin) return Fail(Wrap("finalize VUZ", ErrOf(fin)));
    step("session finalized");
    if (fin->Report.Status == "rejected" || fin->Report.Status == "quarantined")
      return Fail("local server-compatible replay rejected the evidence bundle");
    auto pol2 = ws.Policy();
    vuz_core::ProofPolicyV1 policy = vuz_core::ProjectProofPolicy(pol2 ? &*pol2 : nullptr);
    auto pd = proofwire::CompactAndDigest(policy);
    if (!pd) return Fail(std::move(pd).error());
    if (fin->Bundle.PolicyHash != pd->Digest)
      return Fail("bundle policy hash " + fin->Bundle.PolicyHash + " does not bind proof policy " + pd->Digest);

    proofwire::ProofManifest m;
    m.SchemaVersion = std::string(proofwire::kManifestSchema);
    m.ProjectID = project;
    m.SessionID = session;
    m.RepositoryFingerprint = in.Binding.RepositoryFingerprint;
    m.Git = cap.Binding();
    m.GitCommitObject = cap.RawObject;
    m.GitDiff = cap.Diff.value_or("");
    m.Workspace = {fin->Bundle.WorkspaceBaseHash, fin->Bundle.WorkspaceFinalHash,
                   gitcommit::DiffHash(cap.Diff.value_or(""))};
    m.Policy = policy;
    m.Bundle = proofwire::ProjectBundle(fin->Bundle);
    m.Evidence = fin->Evidence;
    auto md = proofwire::CompactAndDigest(m);
    if (!md) return Fail(std::move(md).error());
    const std::string& root = md->Digest;

    auto enc = proofwire::EncryptManifest({}, md->JSON, project, root);
    if (!enc) return Fail(std::move(enc).error());
    // The data key lives in SecretBytes from here on and is wiped on every way out.
    auto owner = Repo.EnsureOwnerKey();
    if (!owner) return Fail(std::move(owner).error());
    auto owner_env = proofwire::WrapDEK({}, enc->DataKey.view(), owner->PublicKey, in.Auth.UserID,
                                        owner->Record.KeyID, project, root);
    if (!owner_env) return Fail(std::move(owner_env).error());
    auto val_env = proofwire::WrapDEK({}, enc->DataKey.view(), validator_public,
                                      std::string(proofwire::kValidatorRecipientID), in.ValidatorKey.KeyID, project,
                                      root);
    if (!val_env) return Fail(std::move(val_env).error());
    enc->DataKey.Wipe();
    proofwire::ObjectDescriptor obj{enc->CID, static_cast<int64_t>(enc->Object.size())};
    auto sroot = proofwire::StorageRoot({obj});
    if (!sroot) return Fail(std::move(sroot).error());
    if (!ws.KeyStore()) return Fail("session key store is not available");
    auto signer = ws.KeyStore()->DefaultSigner();
    if (!signer) return Fail(std::move(signer).error());

    proofwire::ProofSubmission sub;
    sub.SchemaVersion = std::string(proofwire::kSubmissionSchema);
    sub.BundleSchema = fin->Bundle.SchemaVersion;
    sub.ProjectID = project;
    sub.SessionID = session;
    sub.ProofRoot = root;
    sub.StorageRoot = *sroot;
    sub.EncryptedManifestCID = enc->CID;
    sub.Objects = std::vector<proofwire::ObjectDescriptor>{obj};
    sub.KeyEnvelopes = std::vector<proofwire::KeyEnvelope>{*owner_env, *val_env};
    sub.RepositoryFingerprint = in.Binding.RepositoryFingerprint;
    sub.Git = m.Git;
    sub.Workspace = m.Workspace;
    sub.PolicyHash = pd->Digest;
    sub.SignerID = in.Auth.UserID;
    sub.EventBundleRoot = fin->Bundle.EventBundleRoot;
    TALMO_TRY(sub.Sign(*signer));
    auto sub_json = proofwire::Marshal(sub);
    if (!sub_json) return Fail(std::move(sub_json).error());

    auto vuz = buildCommitVUZ(ws, fin->Bundle, fin->Evidence, *signer, cap);
    if (!vuz) return Fail(Wrap("build commit VUZ", ErrOf(vuz)));

    const std::string hex = HexOf(cap.RawSHA256);
    const stdfs::path dir = Repo.TALMODir();
    const stdfs::path obj_path = dir / "objects" / HexOf(enc->CID);
    const stdfs::path sub_path = dir / "transactions" / (hex + ".submission.json");
    TALMO_TRY(proofstate::WriteAtomic(obj_path, enc->Object, 0600));
    TALMO_TRY(proofstate::WriteAtomic(dir / "transactions" / (hex + ".manifest.json"), md->JSON, 0600));
    TALMO_TRY(proofstate::WriteAtomic(sub_path, *sub_json, 0600));

    Transaction tx;
    tx.SchemaVersion = std::string(kTransactionSchema);
    tx.ProjectID = project;
    tx.SessionID = session;
    tx.RepositoryFingerprint = in.Binding.RepositoryFingerprint;
    tx.GitOID = cap.OID;
    tx.GitRawSHA256 = cap.RawSHA256;
    tx.ProofRoot = root;
    tx.StorageRoot = *sroot;
    tx.EncryptedManifestCID = enc->CID;
    tx.Status = "prepared";
    tx.ObjectPaths = std::map<std::string, std::string>{{enc->CID, obj_path.lexically_relative(Repo.Root).string()}};
    tx.SubmissionPath = sub_path.lexically_relative(Repo.Root).string();
    tx.VUZPath = vuz->RelPath;
    tx.DVESHA256 = vuz->Artifact.SHA256;
    tx.VUZSchema = vuz->Artifact.Manifest.SchemaVersion;
    tx.VUZUnresolvedErrors = vuz->Artifact.Manifest.UnresolvedErrors;
    TALMO_TRY(Repo.SaveTransaction(tx));
    // The session is finalised: a pending record of it left by a stopped run is spent.
    Repo.RemovePendingCommit(session);
    step("frozen");
    if (Out) *Out << "[talmo git commit] transaction frozen: " << cap.RawSHA256 << "\n" << std::flush;
    return tx;
  }();
  if (!r) return Fail(persistCaptureFailure(ws, std::move(r).error(), in.Capture, in.Binding));
  return r;
}

namespace {

// The resume of `tx` as the user is told it: the command and the commit's raw digest.
std::string NamedResume(const Transaction& tx) {
  std::string named = "'" + ResumeCommand(tx) + "'";
  if (!tx.GitOID.empty() && !tx.GitRawSHA256.empty()) named += " (commit " + tx.GitRawSHA256 + ")";
  return named;
}

// The network refuses proofs signed with a key nobody provisioned for it: a resume alone is
// refused the same way until the repository's key is registered.
bool SigningKeyUnknown(const base::Error& err) {
  auto api = proofclient::AsAPIError(err);
  return api && api->StatusCode == 422 && api->Code == "signing_key_known";
}

}  // namespace

base::Error Coordinator::failTransport(base::Error cause, Transaction& tx) {
  tx.LastError = cause.Text();
  (void)Repo.SaveTransaction(tx);
  if (SigningKeyUnknown(cause)) {
    return Wrap("the network does not know this repository's signing key: register it with `talmo keys "
                "export-server` (provision the map it prints on the server), then finish the proof with " +
                    NamedResume(tx),
                std::move(cause));
  }
  return Wrap("proof transaction " + Shown(tx.Status) + " is resumable with '" + ResumeCommand(tx) + "'",
              std::move(cause));
}

Coordinator::Outcome Coordinator::refreeze(const base::Context& ctx, Transaction tx) {
  if (tx.SessionID.empty() || tx.GitOID.empty())
    return {tx, base::Error("transaction failed before cryptographic freeze and cannot be resumed without repairing "
                            "its local session")};
  auto binding = Repo.LoadConfig();
  if (!binding) return {tx, failTransport(ErrOf(binding), tx)};
  auto auth = Repo.LoadAuth();
  if (!auth) return {tx, failTransport(ErrOf(auth), tx)};
  auto ws = vuz_core::LoadSession(vuz_core::SessionsRoot(Repo.Root), tx.SessionID);
  if (!ws) return {tx, failTransport(Wrap("reload session " + tx.SessionID + " to retry proof freeze", ErrOf(ws)), tx)};
  // The cut, as a fresh commit's: nothing is recorded into the session while it is frozen.
  if (auto h = (*ws)->HoldForCommit(false); !h) return {tx, ErrOf(h)};
  // The freeze signs and finalises the session: it must pass what a fresh commit checks.
  auto certifiable = RequireSessionPrincipal(**ws, *binding, *auth);
  if (certifiable) certifiable = RequirePolicyReplay(**ws);
  if (certifiable) certifiable = (*ws)->PinArtifacts();
  if (!certifiable) {
    tx.LastError = certifiable.error().Text();
    (void)Repo.SaveTransaction(tx);
    return {tx, ErrOf(certifiable)};
  }
  auto cap = gitcommit::Capture(ctx, Repo.Root, tx.GitOID);
  if (!cap) return {tx, failTransport(ErrOf(cap), tx)};
  auto vk = Client.ValidatorKey(ctx);
  if (!vk) return {tx, failTransport(Wrap("fetch validator key", ErrOf(vk)), tx)};
  auto vpub = vk->Decode();
  if (!vpub) return {tx, failTransport(ErrOf(vpub), tx)};
  auto frozen = freeze(ctx, **ws, *vpub, FreezeInputs{*cap, *binding, *auth, *vk});
  if (frozen) return {*frozen, std::nullopt};
  auto again = Repo.LoadTransaction(tx.GitRawSHA256);
  return {again ? *again : tx, std::move(frozen).error()};
}

base::Result<void> Coordinator::publishStep(const base::Context& ctx, Transaction& tx,
                                            const proofwire::ProofSubmission& submission, std::string_view command) {
  auto save = [&]() -> base::Result<void> {
    TALMO_TRY(Repo.SaveTransaction(tx));
    step("saved " + tx.Status + " ledger " + tx.LedgerStatus);
    return {};
  };
  tx.LedgerStatus = "publishing";
  TALMO_TRY(save());
  if (auto pub = publishLedger(ctx, tx, submission); !pub) {
    tx.LedgerStatus = "failed";
    tx.LastError = pub.error().Text();
    if (pub.error().code() == kLedgerHeldCode) {
      TALMO_TRY(save());
      if (std::ostream* notes = ErrOut ? ErrOut : Out) {
        *notes << "[talmo " << command << "] " << Shown(tx.LastError) << "\n" << std::flush;
      }
      return {};
    }
    (void)save();
    return Fail(Wrap("publish proof ledger", ErrOf(pub)));
  }
  tx.LedgerStatus = "published";
  tx.LastError.clear();
  return save();
}

base::Result<void> Coordinator::FinishUnfinishedProofs(const base::Context& ctx, std::string_view command,
                                                       std::string_view skip_session) {
  auto txs = Repo.ListTransactions();
  if (!txs) return Fail(ErrOf(txs));
  // One bound for the whole pass: what is left when it ends is named without being tried.
  const base::Context bounded = base::Context::WithTimeout(ctx, kFinishPublicationDeadline);
  std::ostream* notes = ErrOut ? ErrOut : Out;
  auto note = [&](const std::string& line) {
    if (notes) *notes << "[talmo " << command << "] " << Shown(line) << "\n" << std::flush;
  };
  for (Transaction& tx : *txs) {
    if (!ResumableTransaction(tx)) continue;
    const bool local_certified = tx.Status == "certified";
    if (!local_certified && !skip_session.empty() && tx.SessionID == skip_session) continue;
    // The network may have certified what a stopped run left at "verifying" or "finalizing": one
    // lookup tells, and only then is it finished here.
    bool certified = local_certified;
    if (!certified && !tx.OperationID.empty()) {
      auto rec = Client.Proof(bounded, tx.ProjectID, tx.GitRawSHA256);
      certified = rec && rec->Status == "certified" && rec->ChainReceipt && rec->ChainReceipt->Final;
    }
    if (!certified) {
      note("commit " + tx.GitOID + " (session " + tx.SessionID + ") has an unfinished proof (" + tx.Status +
           "); finish it with '" + ResumeCommand(tx) + "'");
      continue;
    }
    if (Out) {
      *Out << "[talmo " << command << "] finishing the proof-ledger publication of commit " << Shown(tx.GitOID)
           << " (session " << Shown(tx.SessionID) << ")\n"
           << std::flush;
    }
    base::Result<void> done = [&]() -> base::Result<void> {
      if (!local_certified) {
        auto r = Resume(bounded, tx.GitRawSHA256);
        if (r.Err) return Fail(std::move(*r.Err));
        return {};
      }
      auto bytes = base::fs::ReadFile(resolvePath(Repo.Root, tx.SubmissionPath));
      if (!bytes) return Fail(ErrOf(bytes));
      auto sub = base::json::Decode<proofwire::ProofSubmission>(*bytes);
      if (!sub) return Fail(ErrOf(sub));
      return publishStep(bounded, tx, *sub, command);
    }();
    if (!done) {
      note(std::string(local_certified ? "the proof-ledger publication" : "the proof") + " of commit " + tx.GitOID +
           " did not finish (" + done.error().Text() +
           "); finish it with '" + ResumeCommand(tx) + "'");
    }
  }
  bounded.Cancel();
  return {};
}

void Coordinator::progressLine(std::string_view state, std::chrono::steady_clock::duration elapsed, bool last) {
  if (!Options.progress || !ErrOut) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // The state is the server's text: it reaches the terminal only through the sanitiser.
  *ErrOut << "\r\033[K[talmo git commit] waiting for finality: " << Shown(state) << " (" << secs << "s)";
  if (last) *ErrOut << "\n";
  ErrOut->flush();
}

base::Result<Transaction> Coordinator::adoptPendingCommit(const base::Context& ctx, std::string_view oid) {
  auto object = gitcommit::ReadCommitObject(ctx, Repo.Root, oid);
  if (!object) return Fail(NoTransaction(oid));
  auto trailers = gitcommit::ExtractTrailers(commitMessage(object->Body));
  if (!trailers || trailers->Session.empty()) return Fail(NoTransaction(oid));
  auto pending = Repo.LoadPendingCommit(trailers->Session);
  if (!pending || pending->ProjectID != trailers->Project) {
    // No record of the run that made it (a later run of the session replaced it): a commit of the
    // active session of this repository's project is still that session's to certify.
    auto binding = Repo.LoadConfig();
    if (!binding || binding->ProjectID != trailers->Project) return Fail(NoTransaction(oid));
    auto active = vuz_core::LatestSession(Repo.Root);
    if (!active || (*active)->SessionID() != trailers->Session || (*active)->ProjectID() != trailers->Project)
      return Fail(NoTransaction(oid));
    pending = BareTransaction(*binding, trailers->Session, {});
  }
  // The commit is this record's: from here on what fails is said as it is.
  auto capture = gitcommit::Capture(ctx, Repo.Root, oid);
  if (!capture) return Fail(std::move(capture).error());
  Transaction tx = std::move(*pending);
  tx.GitOID = capture->OID;
  tx.GitRawSHA256 = capture->RawSHA256;
  TALMO_TRY(Repo.SaveTransaction(tx));
  Repo.RemovePendingCommit(tx.SessionID);
  return tx;
}

Coordinator::Outcome Coordinator::Resume(const base::Context& ctx, std::string_view key) {
  std::string ref;
  auto loaded = LoadCommitTransaction(ctx, Repo, key, &ref);
  // A commit made by a run that stopped before saving its transaction: its session's pending
  // record becomes the commit's transaction.
  if (!loaded && loaded.error().Is(base::ErrorKind::kNotFound) && !ref.starts_with("sha256:"))
    loaded = adoptPendingCommit(ctx, ref);
  if (!loaded) return {{}, ErrOf(loaded)};
  Transaction tx = std::move(*loaded);
  // Complete only with a stored final receipt and a published ledger, or a ledger that cannot take
  // this publication (said when it was found).
  if (tx.Status == "certified" && (tx.LedgerStatus == "published" || LedgerHeldElsewhere(tx))) return {tx, std::nullopt};
  if (tx.Status == "rejected" || tx.Status == "quarantined")
    return {tx, base::Error("proof is terminal: " + tx.Status + ": " + Shown(tx.LastError))};
  if (tx.SubmissionPath.empty() || !tx.ObjectPaths || tx.ObjectPaths->empty()) {
    auto re = refreeze(ctx, tx);
    if (re.Err) return re;
    tx = std::move(re.Tx);
  }
  auto sub_bytes = base::fs::ReadFile(resolvePath(Repo.Root, tx.SubmissionPath));
  if (!sub_bytes) return {tx, ErrOf(sub_bytes)};
  auto sub = base::json::Decode<proofwire::ProofSubmission>(*sub_bytes);
  if (!sub) return {tx, ErrOf(sub)};
  auto save = [&]() -> base::Result<void> {
    TALMO_TRY(Repo.SaveTransaction(tx));
    step("saved " + tx.Status + (tx.LedgerStatus.empty() ? "" : " ledger " + tx.LedgerStatus));
    return {};
  };

  if (tx.OperationID.empty()) {
    tx.Status = "uploading";
    if (auto s = save(); !s) return {tx, ErrOf(s)};
    const auto objects = sub->Objects.value_or(std::vector<proofwire::ObjectDescriptor>{});
    auto batch = Client.Batch(ctx, tx.ProjectID, objects);
    if (!batch) return {tx, failTransport(ErrOf(batch), tx)};
    for (const auto& target : batch->Missing) {
      auto p = tx.ObjectPaths->find(target.CID);
      if (p == tx.ObjectPaths->end())
        return {tx, failTransport(base::Error("server requested unknown object " + target.CID), tx)};
      const proofwire::ObjectDescriptor* desc = nullptr;
      for (const auto& o : objects)
        if (o.CID == target.CID) desc = &o;
      if (!desc) return {tx, failTransport(base::Error("missing frozen descriptor " + target.CID), tx)};
      const stdfs::path path = resolvePath(Repo.Root, p->second);
      if (auto v = verifyFileDigestAtPath(path, desc->CID, desc->Size); !v) return {tx, failTransport(ErrOf(v), tx)};
      if (tx.Uploaded.contains(target.CID) && tx.Uploaded[target.CID]) {
        auto exists = Client.HeadObject(ctx, target.Path);
        if (exists && *exists) continue;
      }
      proofclient::ObjectOpener open = [path]() -> base::Result<std::unique_ptr<proofclient::ObjectSource>> {
        struct FileSource : proofclient::ObjectSource {
          std::ifstream in;
          base::Result<size_t> Read(std::span<char> buf) override {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            if (in.bad()) return Fail("read frozen object: input/output error");
            return static_cast<size_t>(in.gcount());
          }
        };
        auto src = std::make_unique<FileSource>();
        src->in.open(path, std::ios::binary);
        if (!src->in) return Fail(base::ErrnoError("open " + path.string(), errno));
        return std::unique_ptr<proofclient::ObjectSource>(std::move(src));
      };
      if (auto put = Client.PutObject(ctx, target, open, desc->Size); !put) return {tx, failTransport(ErrOf(put), tx)};
      tx.Uploaded[target.CID] = true;
      if (auto s = save(); !s) return {tx, ErrOf(s)};
    }
    tx.Status = "uploaded";
    if (auto s = save(); !s) return {tx, ErrOf(s)};
    auto op = Client.Submit(ctx, tx.ProjectID, *sub);
    if (!op) return {tx, failTransport(ErrOf(op), tx)};
    if (op->OperationID.empty())
      return {tx, failTransport(base::Error("server accepted proof without operation id"), tx)};
    tx.OperationID = op->OperationID;
    // The server's "certified" is adopted only with a stored final receipt, below.
    tx.Status = op->Status.empty() ? "verifying" : (op->Status == "certified" ? "finalizing" : op->Status);
    if (auto s = save(); !s) return {tx, ErrOf(s)};
  }

  const auto started = clock().Monotonic();
  const auto deadline = started + kPollDeadline;
  std::chrono::nanoseconds wait = kFirstPollWait;
  for (;;) {
    if (clock().Monotonic() > deadline) {
      progressLine(tx.Status, clock().Monotonic() - started, true);
      return {tx, failTransport(base::Error("operation polling deadline exceeded"), tx)};
    }
    auto op = Client.Operation(ctx, tx.ProjectID, tx.OperationID);
    if (!op) {
      progressLine(tx.Status, clock().Monotonic() - started, true);
      return {tx, failTransport(ErrOf(op), tx)};
    }
    // Until the final receipt is stored, a server "certified" counts as "finalizing" locally.
    std::string answer = op->Status;
    if (answer == "certified" && tx.Status != "certified") answer = "finalizing";
    if (statusRank(answer) >= statusRank(tx.Status)) tx.Status = answer;
    tx.LastError = op->Message;
    if (auto s = save(); !s) return {tx, ErrOf(s)};
    progressLine(op->Status, clock().Monotonic() - started, op->Status != "verifying" && statusRank(op->Status) >= 7);
    if (op->Status == "certified") {
      auto rec = Client.Proof(ctx, tx.ProjectID, tx.GitRawSHA256);
      if (!rec) return {tx, failTransport(ErrOf(rec), tx)};
      if (!rec->ChainReceipt || !rec->ChainReceipt->Final)
        return {tx, failTransport(base::Error("server reported certified without a final ZADODUREDE receipt"), tx)};
      ReceiptRecord receipt{std::string(kReceiptSchema), tx.ProjectID, tx.GitRawSHA256, tx.ProofRoot,
                            *rec->ChainReceipt};
      const stdfs::path rpath = Repo.TALMODir() / "receipts" / (HexOf(tx.GitRawSHA256) + ".json");
      if (auto w = proofstate::WriteJSONAtomic(rpath, receipt, 0600); !w) return {tx, ErrOf(w)};
      step("receipt stored");
      tx.Status = "certified";
      tx.LastError.clear();
      if (auto p = publishStep(ctx, tx, *sub); !p) {
        // The proof is certified; only its publication is left, and a resume finishes it.
        const base::Error& failed = p.error();
        base::Error named(failed.Text() + "; the proof of commit " + tx.GitOID +
                              " is certified: finish its proof-ledger publication with " + NamedResume(tx),
                          failed.kind());
        return {tx, std::move(named)};
      }
      return {tx, std::nullopt};
    }
    if (op->Status == "rejected" || op->Status == "quarantined")
      return {tx, base::Error("proof " + op->Status + ": " + Shown(op->Message))};
    if (!sleeper().Sleep(ctx, wait)) {
      progressLine(tx.Status, clock().Monotonic() - started, true);
      auto e = ctx.Err();
      return {tx, failTransport(e ? *e : base::Error("context canceled"), tx)};
    }
    if (wait < kMaxPollWait) wait = std::min<std::chrono::nanoseconds>(wait * 2, kMaxPollWait);
  }
}

}  // namespace talmo::nativeproof
