#include "cmd/git_native.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>

#include "base/proc.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "cmd/client_for.h"
#include "cmd/git_commit.h"
#include "gitcommit/capture.h"
#include "gitcommit/git_run.h"
#include "gitcommit/trailers.h"
#include "nativeproof/coordinator.h"
#include "proofstate/destinations.h"
#include "proofstate/repository.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {

namespace {

using base::Fail;
using base::Result;

constexpr std::chrono::seconds kResumeDeadline{600};
constexpr size_t kMaxInputLine = 64 * 1024;

// Outside text (the gateway's, the ledger's, what ".talmo/" holds) as one line: every control,
// a line feed too, written out visibly, so none acts and none starts a line of this program's.
std::string Shown(std::string_view outside) { return base::term::ShowTerminalControls(outside); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Reads one line of at most kMaxInputLine bytes (without its line feed); false at the end of input.
Result<bool> readLine(std::istream& in, std::string& line) {
  line.clear();
  if (!std::getline(in, line)) {
    if (in.bad()) return Fail("read standard input: input/output error");
    return false;
  }
  if (line.size() > kMaxInputLine) return Fail("pre-push input line too long");
  return true;
}

Result<void> Status(cli::Command& cmd) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());
  auto txs = repo->ListTransactions();
  if (!txs) return Fail(std::move(txs).error());
  auto pending = repo->ListPendingCommits();
  if (!pending) return Fail(std::move(pending).error());
  // Commits of an unfinished session that no transaction records (a run stopped around its Git
  // commit): those of the active session and of every session with a pending record.
  const base::Context ctx = base::Context::Background();
  std::vector<std::pair<std::string, std::string>> unrecorded;  // commit, session
  std::set<std::string> sessions_with_commit;
  if (auto binding = repo->LoadConfig()) {
    std::set<std::string> sessions;
    if (auto active = vuz_core::ActiveSessionID(repo->Root)) sessions.insert(*active);
    for (const auto& tx : *pending) sessions.insert(tx.SessionID);
    for (const auto& session : sessions) {
      auto found = nativeproof::UnrecordedSessionCommits(ctx, *repo, binding->ProjectID, session);
      if (!found) return Fail(std::move(found).error());
      for (auto& oid : *found) {
        unrecorded.emplace_back(std::move(oid), session);
        sessions_with_commit.insert(session);
      }
    }
  }
  if (txs->empty() && pending->empty() && unrecorded.empty()) {
    cmd.Out() << "no native proof transactions\n";
    return {};
  }
  const std::string operation = cmd.GetString("operation");
  // Every value comes from ".talmo/" or the server: shown only through the sanitiser.
  auto line = [&cmd](std::string_view commit, std::string_view status, std::string_view op, std::string_view note) {
    std::string shown = Shown(status);
    if (shown.size() < 12) shown.resize(12, ' ');
    cmd.Out() << Shown(commit) << "  " << shown << "  " << Shown(op) << "  " << Shown(note) << "\n";
  };
  std::set<std::string> sessions_with_transaction;
  for (const auto& tx : *txs) {
    sessions_with_transaction.insert(tx.SessionID);
    if (!operation.empty() && operation != tx.OperationID) continue;
    if (!nativeproof::ResumableTransaction(tx)) {
      line(tx.GitOID, tx.Status, tx.OperationID, tx.LastError);
      continue;
    }
    // Whatever state a stopped run left it in, the row names what finishes it.
    std::string note = "run '" + nativeproof::ResumeCommand(tx) + "'";
    if (nativeproof::UnfinishedPublication(tx)) {
      note = "proof ledger " + (tx.LedgerStatus.empty() ? std::string("unpublished") : tx.LedgerStatus) + ": " + note;
    }
    if (!tx.LastError.empty()) note += " (" + tx.LastError + ")";
    line(tx.GitOID, tx.Status, tx.OperationID, note);
  }
  if (!operation.empty()) return {};
  for (const auto& [oid, session] : unrecorded) {
    line(oid, "uncertified, resumable", "", "session " + session + ": run 'talmo git resume --commit " + oid + "'");
  }
  // A run stopped before Git made its commit: no commit of the session is unrecorded, so there is
  // nothing to resume; what was staged for it is still staged.
  for (const auto& tx : *pending) {
    // Spent: the session's commit exists, recorded by a transaction or named above.
    if (sessions_with_commit.contains(tx.SessionID) || sessions_with_transaction.contains(tx.SessionID)) continue;
    line("(no commit)", tx.Status, "",
         "session " + tx.SessionID + ": stopped before Git made the commit; nothing needs resuming, the change is "
                                     "still staged");
  }
  return {};
}

Result<void> Resume(cli::Command& cmd) {
  const std::string ref = cmd.GetString("commit");
  if (ref.empty()) return Fail("--commit is required");
  auto c = nativeproof::Open(".", &cmd.Out(), &cmd.Err(), CommandCoordinatorOptions(cmd));
  if (!c) return Fail(std::move(c).error());
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kResumeDeadline);
  auto outcome = c->Resume(ctx, ref);
  ctx.Cancel();
  if (outcome.Err) return Fail(std::move(*outcome.Err));
  cmd.Out() << Shown(outcome.Tx.GitRawSHA256) << ": " << Shown(outcome.Tx.Status) << "\n";
  return {};
}

// Why a push without arguments had nowhere to go, and the command that sets where.
base::Error noUpstreamNote(const base::Context& ctx, const std::filesystem::path& root) {
  auto branch = gitcommit::gitOutputContext(ctx, root, {"symbolic-ref", "--short", "HEAD"});
  auto remotes = gitcommit::gitOutputContext(ctx, root, {"remote"});
  const std::string b = branch ? std::string(base::text::TrimSpace(*branch)) : "<branch>";
  const std::vector<std::string_view> names = remotes ? fields(*remotes) : std::vector<std::string_view>{};
  // Git's own first choice, else the only one; with several, the user names it.
  std::string r = names.size() == 1 ? std::string(names.front()) : "<remote>";
  if (std::find(names.begin(), names.end(), "origin") != names.end()) r = "origin";
  return base::Error("the branch " + b + " has no upstream branch to push to: push it once with 'talmo git push "
                         "--set-upstream " + r + " " + b + "'" +
                         (names.empty() ? ", after naming the remote with 'git remote add <remote> <url>'" : "") +
                         "; later pushes need no arguments",
                     base::ErrorKind::kInvalid);
}

// What to do about a ref lock a push found taken: a push or receive-pack killed before it finished
// leaves its lock file for good, and Git cannot tell it from one still at work.
std::string lockedRefNote(const std::string& lock) {
  struct stat st {};
  const bool here = ::lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const auto word = proofstate::CommandWord(lock);
  std::string note = "the push found a ref locked: the lock file " + (word ? *word : base::text::Quote(lock)) +
                     " exists, left by a push that was stopped (a killed git-receive-pack) or held by one still "
                     "running; once no Git process runs in that repository, remove it";
  if (!here) note += " on the machine that holds the repository";
  if (word) note += " (`rm " + *word + "`)";
  return note + " and push again";
}

Result<void> Push(cli::Command& cmd, const std::vector<std::string>& args) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) return Fail(std::move(pc).error());
  TALMO_TRY(RestoreSessionGuards(repo->Root, "git push", cmd.Err()));
  const base::Context ctx = base::Context::Background();
  // A commit of the active session that no proof covers would block the push at its lookup; it
  // is named with the resume that certifies it instead.
  TALMO_TRY(nativeproof::RequireRecordedSessionCommits(ctx, *repo, pc->config.ProjectID, "pushing"));
  // Earlier proofs a stopped run or an outage left unfinished: finished within a short bound when
  // the network certified them, else named; the push goes on either way.
  if (auto txs = repo->ListTransactions();
      txs && std::any_of(txs->begin(), txs->end(), nativeproof::ResumableTransaction)) {
    auto c = nativeproof::Open(".", &cmd.Out(), &cmd.Err(), CommandCoordinatorOptions(cmd));
    if (!c) return Fail(std::move(c).error());
    TALMO_TRY(c->FinishUnfinishedProofs(ctx, "git push"));
  }
  auto commits = commitsToPush(repo->Root);
  if (!commits) return Fail(std::move(commits).error());
  for (const auto& oid : *commits) {
    TALMO_TRY(requireCertifiedCommit(ctx, pc->client, repo->Root, oid, pc->config, /*prefixed=*/false));
  }
  base::proc::Command git;
  git.argv = {"git", "push"};
  git.argv.insert(git.argv.end(), args.begin(), args.end());
  git.dir = repo->Root;
  // The remote's messages come from a server the repository's configuration names. Git starts each
  // of them with "remote: "; their colours go too, since one left open could hide that start (or
  // paint this program's lines after them) and pass the rest off as a line of Git's or talmo's own.
  // Git colours nothing of its own here: its output is no terminal.
  base::term::ControlStripper outText(/*keepColours=*/false, /*keepTabs=*/true), errText(false, true);
  git.on_stdout = [&](std::string_view s) { cmd.Out() << outText.Feed(s) << std::flush; };
  git.on_stderr = [&](std::string_view s) { cmd.Err() << errText.Feed(s) << std::flush; };
  base::proc::Output shown;
  auto run = base::proc::Run(ctx, git, &shown);
  cmd.Out() << outText.Finish() << std::flush;
  cmd.Err() << errText.Finish() << std::flush;
  if (!run) {
    if (auto lock = pushLockFile(shown.err)) return Fail(base::Wrap(lockedRefNote(*lock), std::move(run).error()));
    // Git's own hint names `git push`, which skips the proof check: the way on through talmo.
    if (shown.err.find("has no upstream branch") != std::string::npos) return Fail(noUpstreamNote(ctx, repo->Root));
    return Fail(std::move(run).error());
  }
  return {};
}

Result<void> PrePushGuard(std::istream& in) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) return Fail(base::Wrap("offline supervised push denied", std::move(pc).error()));
  const base::Context ctx = base::Context::Background();
  std::set<std::string> checked;
  std::string line;
  for (;;) {
    auto more = readLine(in, line);
    if (!more) return Fail(std::move(more).error());
    if (!*more) break;
    auto parsed = parsePrePushLine(line);
    if (!parsed) return Fail(std::move(parsed).error());
    if (zeroOID(parsed->LocalOID)) continue;  // a remote ref being deleted
    std::vector<std::string> revs = {"rev-list", "--end-of-options", parsed->LocalOID};
    if (!zeroOID(parsed->RemoteOID)) revs.push_back("^" + parsed->RemoteOID);
    auto listed = gitcommit::gitOutputContext(ctx, repo->Root, revs);
    if (!listed) return Fail(base::Wrap("enumerate pushed commits", std::move(listed).error()));
    for (auto oid : fields(*listed)) {
      if (!checked.emplace(oid).second) continue;
      TALMO_TRY(requireCertifiedCommit(ctx, pc->client, repo->Root, oid, pc->config));
    }
  }
  return {};
}

}  // namespace

std::string commitBody(std::string_view body) {
  const size_t at = body.find("\n\n");
  if (at == std::string_view::npos) return "";
  return std::string(body.substr(at + 2));
}

bool zeroOID(std::string_view oid) { return oid.find_first_not_of('0') == std::string_view::npos; }

std::optional<std::string> pushLockFile(std::string_view gitErr) {
  constexpr std::string_view kEnd = ".lock'";
  for (size_t end = gitErr.find(kEnd); end != std::string_view::npos; end = gitErr.find(kEnd, end + 1)) {
    const size_t open = gitErr.rfind('\'', end);
    if (open == std::string_view::npos) continue;
    const std::string_view path = gitErr.substr(open + 1, end + kEnd.size() - 1 - (open + 1));
    if (path.starts_with('/') && path.find('\n') == std::string_view::npos) return std::string(path);
  }
  return std::nullopt;
}

Result<PrePushLine> parsePrePushLine(std::string_view line) {
  auto f = fields(line);
  if (f.size() != 4) return Fail("malformed Git pre-push input");
  return PrePushLine{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])};
}

Result<void> requireCertifiedCommit(const base::Context& ctx, const proofclient::Client& client,
                                    const std::filesystem::path& root, std::string_view oid,
                                    const proofstate::RepositoryConfig& binding, bool prefixed) {
  auto object = gitcommit::ReadCommitObject(ctx, root, oid);
  if (!object) return Fail(std::move(object).error());
  auto trailers = gitcommit::ExtractTrailers(commitBody(object->Body));
  if (!trailers) return Fail(std::move(trailers).error());
  if (trailers->Project.empty() && trailers->Session.empty()) return {};
  const std::string id(oid);
  if (trailers->Project != binding.ProjectID || trailers->Session.empty()) {
    return Fail(std::string(prefixed ? "push blocked: " : "") + "supervised commit " + id +
                " has invalid TALMO trailers");
  }
  // A proof missing for a commit this repository holds a transaction of: named with the resume
  // that submits it.
  auto resume_hint = [&]() -> std::string {
    proofstate::Repository repo;
    repo.Root = root.string();
    auto tx = repo.LoadTransaction(object->RawSHA256);
    if (!tx || !nativeproof::ResumableTransaction(*tx)) return "";
    return "; certify it with 'talmo git resume --commit " + id + "'";
  };
  auto record = client.Proof(ctx, binding.ProjectID, object->RawSHA256);
  if (!record) {
    base::Error blocked = base::Wrap("push blocked: proof lookup for " + id, std::move(record).error());
    const std::string hint = resume_hint();
    return Fail(hint.empty() ? std::move(blocked) : base::Error(blocked.Text() + hint));
  }
  if (record->Status != "certified" || !record->ChainReceipt || !record->ChainReceipt->Final) {
    return Fail("push blocked: supervised commit " + id + " is not certified with a final receipt" + resume_hint());
  }
  return {};
}

Result<std::vector<std::string>> commitsToPush(const std::filesystem::path& root) {
  const base::Context ctx = base::Context::Background();
  auto out = gitcommit::gitOutputContext(ctx, root, {"rev-list", "@{upstream}..HEAD"});
  if (!out) out = gitcommit::gitOutputContext(ctx, root, {"rev-list", "HEAD"});
  if (!out) return Fail(std::move(out).error());
  std::vector<std::string> oids;
  for (auto f : fields(*out)) oids.emplace_back(f);
  return oids;
}

std::unique_ptr<cli::Command> NewGitStatusCommand() {
  auto c = std::make_unique<cli::Command>("status", "Show durable native proof transactions");
  c->Flags().String(nullptr, "operation", "", "filter by operation id");
  c->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Status(cmd); };
  return c;
}

std::unique_ptr<cli::Command> NewGitResumeCommand() {
  auto c = std::make_unique<cli::Command>("resume", "Resume an immutable native proof transaction");
  c->Flags().String(nullptr, "commit", "", "Git oid or sha256 raw-object digest");
  c->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Resume(cmd); };
  return c;
}

std::unique_ptr<cli::Command> NewGitPushCommand() {
  auto c = std::make_unique<cli::Command>("push [git push arguments]",
                                          "Push only after supervised commits reach chain finality");
  c->disable_flag_parsing = true;
  c->leading_help = true;  // the program's help, not Git's manual page
  c->handler = [](cli::Command& cmd, const std::vector<std::string>& args) { return Push(cmd, args); };
  return c;
}

std::unique_ptr<cli::Command> NewGitPrePushGuardCommand(std::istream* in) {
  auto c = std::make_unique<cli::Command>("pre-push-guard", "");
  c->hidden = true;
  c->disable_flag_parsing = true;
  c->handler = [in](cli::Command&, const std::vector<std::string>&) {
    return PrePushGuard(in != nullptr ? *in : std::cin);
  };
  return c;
}

}  // namespace talmo::cmd
