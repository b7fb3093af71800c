// Publishing a certified session's evidence to the project's proof ledger: a throw-away
// one-commit repository pushed to "refs/talmo/vuz/<session>" over Git's HTTP transport.
#include <signal.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/git.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "gitcommit/scratch.h"
#include "nativeproof/coordinator.h"

namespace talmo::nativeproof {

namespace stdfs = std::filesystem;
using base::Fail;
using base::Wrap;

namespace {

// Not a deliverable address: the ledger commit must not depend on who ran the command.
constexpr std::string_view kLedgerName = "TALMO CLI";
constexpr std::string_view kLedgerEmail = "proof-ledger@talmo.invalid";
// Prints TALMO_GIT_TOKEN for every prompt; the token itself never touches the disk.
constexpr std::string_view kAskpass = "#!/bin/sh\nprintf '%s\\n' \"$TALMO_GIT_TOKEN\"\n";

// What Git printed of its talk with the ledger (the server's replies among it), on the error's one
// line: a line feed in a reply must not print a line of this program's own.
std::string Replied(std::string_view s) { return base::term::ShowTerminalControls(base::text::TrimSpace(s)); }

base::Result<void> WriteFile(const stdfs::path& path, std::string_view data, int mode) {
  return proofstate::WriteAtomic(path, data, mode);
}

}  // namespace

base::Result<std::string> LedgerRemoteURL(const proofstate::RepositoryConfig& binding, std::string_view project_id) {
  const std::string remote = proofstate::LedgerURL(binding.ProofLedgerURL, binding.GatewayURL, project_id);
  auto u = base::url::Parse(remote);
  if (!u || u->host.empty()) return Fail("invalid proof ledger URL " + base::text::Quote(remote));
  if (!base::url::SecureOrLoopback(*u)) return Fail("proof ledger URL must use https: " + base::text::Quote(remote));
  if (!u->userinfo.empty()) return Fail("proof ledger URL must not carry credentials");
  // A ledger URL that merely restates the derived one stays on the gateway's host; any other is
  // the user's explicit choice.
  return remote;
}

base::Result<void> runGitCommand(const base::Context& ctx, const stdfs::path& dir,
                                 const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  base::proc::Command c;
  c.argv.push_back("git");
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  // Git reads the first of two entries of one name, so every variable set here is first removed;
  // the user's identity variables would otherwise outrank the ledger's fixed identity.
  std::vector<std::string_view> ours = {"GIT_CONFIG_NOSYSTEM", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                                        "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"};
  for (const std::string& kv : extra_env) ours.push_back(std::string_view(kv).substr(0, kv.find('=')));
  auto env = base::proc::EnvironWithout(ours);
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  c.env = std::move(env);
  c.combined_output = true;
  c.parent_death_signal = SIGTERM;
  base::proc::Output partial;
  auto r = base::proc::Run(ctx, c, &partial);
  if (!r) {
    return Fail("git " + (args.empty() ? std::string() : args.front()) + ": " + r.error().Text() + ": " +
                Replied(partial.out));
  }
  return {};
}

namespace {

// The environment of a Git run that talks to the ledger: the token reaches Git only through the
// credential script, never a prompt.
std::vector<std::string> LedgerEnv(std::vector<std::string> env, std::string_view token, const stdfs::path& askpass) {
  std::erase_if(env, [](const std::string& kv) {
    const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    return name == "GIT_CONFIG_NOSYSTEM" || name == "GIT_TERMINAL_PROMPT" || name == "GIT_ASKPASS" ||
           name == "TALMO_GIT_TOKEN";
  });
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_ASKPASS=" + askpass.string());
  env.push_back("TALMO_GIT_TOKEN=" + std::string(token));
  return env;
}

// LedgerEnv for a read run through the one Git runner (whose settings go first on the command
// line): no helper stores the token and no redirect carries it elsewhere, set by environment.
std::vector<std::string> LedgerReadEnv(std::vector<std::string> env, std::string_view token,
                                       const stdfs::path& askpass) {
  env = LedgerEnv(std::move(env), token, askpass);
  std::erase_if(env, [](const std::string& kv) {
    return kv.starts_with("GIT_CONFIG_COUNT=") || kv.starts_with("GIT_CONFIG_KEY_") ||
           kv.starts_with("GIT_CONFIG_VALUE_");
  });
  env.push_back("GIT_CONFIG_COUNT=2");
  env.push_back("GIT_CONFIG_KEY_0=credential.helper");
  env.push_back("GIT_CONFIG_VALUE_0=");
  env.push_back("GIT_CONFIG_KEY_1=http.followRedirects");
  env.push_back("GIT_CONFIG_VALUE_1=false");
  return env;
}


// Runs git in `dir` against its ledger remote "origin" as a read, with the push's guards.
base::Result<base::proc::Output> RunLedgerGit(const base::Context& ctx, const stdfs::path& dir,
                                              const std::vector<std::string>& args, std::string_view token,
                                              const stdfs::path& askpass) {
  auto cmd = base::git::ReadCommand(ctx, dir, args);
  if (!cmd) return Fail(std::move(cmd).error());
  cmd->env = LedgerReadEnv(cmd->env ? *cmd->env : base::proc::Environ(), token, askpass);
  cmd->parent_death_signal = SIGTERM;
  base::proc::Output partial;
  auto r = base::proc::Run(ctx, *cmd, &partial);
  if (!r) return Fail(base::git::WithComplaint(std::move(r).error(), Replied(partial.err)));
  return r;
}

// Pushes HEAD of `dir` to `ref` on "origin" (see runGitPush).
base::Result<void> PushLedgerHead(const base::Context& ctx, const stdfs::path& dir, const std::string& ref,
                                  std::string_view token, const stdfs::path& askpass, core::Sleeper* sleeper) {
  base::proc::Command c;
  // No credential helper may store the token, and no redirect may carry it to another host.
  c.argv = {"git", "-c", "credential.helper=", "-c", "http.followRedirects=false", "push", "origin", "HEAD:" + ref};
  c.dir = dir;
  c.env = LedgerEnv(base::proc::Environ(), token, askpass);
  c.combined_output = true;
  // A push finished after this process is gone would race the resume that takes its place.
  c.parent_death_signal = SIGTERM;
  std::chrono::milliseconds wait = kLedgerLockFirstWait;
  for (int attempt = 1;; ++attempt) {
    base::proc::Output partial;
    auto r = base::proc::Run(ctx, c, &partial);
    if (r) return {};
    const std::string failure = "git push proof ledger: " + r.error().Text() + ": " + Replied(partial.out);
    // Another push of this publication (a stopped run's) created the ref first: the ledger
    // commit depends only on the evidence, so a ref naming it is this publication.
    auto head = base::git::ReadOutput(ctx, dir, {"rev-parse", "--verify", "HEAD"});
    if (head) {
      const std::string expected(base::text::TrimSpace(*head));
      if (!expected.empty() && RemoteLedgerRef(ctx, dir, ref, token, askpass) == expected) return {};
    }
    // Or it still holds the ref's lock: wait for it, a bounded number of times.
    if (partial.out.find("cannot lock ref") == std::string::npos || attempt >= kLedgerPushAttempts) {
      return Fail(failure);
    }
    const bool waited = sleeper ? sleeper->Sleep(ctx, wait) : core::RealSleeper()->Sleep(ctx, wait);
    if (!waited) return Fail(failure);
    wait *= 2;
  }
}

// The local name a ledger ref is fetched to.
constexpr std::string_view kHeldRef = "refs/talmo-ledger/held";

// The three files of a session's publication, as the ledger commit holds them.
struct PublicationFiles {
  std::string bundle, events, artifacts;
};

base::Result<PublicationFiles> FilesOf(const proofwire::ProofManifest& manifest) {
  PublicationFiles f;
  auto bundle = base::json::Encode(manifest.Bundle, "  ");
  if (!bundle) return Fail(std::move(bundle).error());
  f.bundle = *bundle + "\n";
  for (const auto& e : manifest.Evidence.Events) {
    auto line = base::json::Encode(e);
    if (!line) return Fail(std::move(line).error());
    f.events += *line + "\n";
  }
  base::json::Writer aw("  ");
  aw.BeginArray();
  for (const auto& a : manifest.Bundle.Artifacts) base::json::to_json(aw, a);
  aw.EndArray();
  auto artifacts = std::move(aw).Finish();
  if (!artifacts) return Fail(std::move(artifacts).error());
  f.artifacts = *artifacts + "\n";
  return f;
}

base::Result<proofwire::ProofManifest> FrozenManifest(const proofstate::Repository& repo, std::string_view raw_digest) {
  std::string hex(raw_digest);
  if (hex.starts_with("sha256:")) hex.erase(0, 7);
  auto raw = base::fs::ReadFile(repo.TALMODir() / "transactions" / (hex + ".manifest.json"), 256u << 20);
  if (!raw) return Fail(Wrap("read frozen manifest", std::move(raw).error()));
  auto manifest = base::json::Decode<proofwire::ProofManifest>(*raw);
  if (!manifest) return Fail(Wrap("decode frozen manifest", std::move(manifest).error()));
  return std::move(*manifest);
}

enum class Held { kOther, kThis, kSession };

// What a ledger ref that refused the push holds: this publication (kThis, also somewhere in a
// history an earlier version stacked), this session's publication of another of its commits (a
// session that got two commits before one session held one commit: kSession), or anything else.
base::Result<Held> HeldByRef(const base::Context& ctx, const stdfs::path& dir, const std::string& ref,
                             std::string_view session, std::string_view token, const stdfs::path& askpass) {
  auto fetched = RunLedgerGit(ctx, dir, {"fetch", "--quiet", "--no-tags", "origin", "+" + ref + ":" + std::string(kHeldRef)},
                              token, askpass);
  if (!fetched) return Held::kOther;
  auto tip = base::git::ReadOutput(ctx, dir, {"log", "-1", "--format=%an <%ae>%n%s", std::string(kHeldRef)});
  if (!tip) return Fail(std::move(tip).error());
  const std::string publication = std::string(kLedgerName) + " <" + std::string(kLedgerEmail) + ">\nTALMO VUZ proof " +
                                  std::string(session) + "\n";
  if (*tip != publication) return Held::kOther;
  auto tree = base::git::ReadOutput(ctx, dir, {"rev-parse", "--verify", "HEAD^{tree}"});
  if (!tree) return Fail(std::move(tree).error());
  auto trees = base::git::ReadOutput(ctx, dir, {"log", "--format=%T", std::string(kHeldRef)});
  if (!trees) return Fail(std::move(trees).error());
  for (std::string_view t : base::text::Fields(*trees)) {
    if (t == base::text::TrimSpace(*tree)) return Held::kThis;
  }
  return Held::kSession;
}

// The commit of `session` other than `raw_digest` whose publication the fetched ref holds, by
// the local records of the session; empty when none of them is it.
std::string HeldCommit(const base::Context& ctx, const proofstate::Repository& repo, const stdfs::path& dir,
                       std::string_view session, std::string_view raw_digest) {
  auto held = base::git::ReadOutput(ctx, dir, {"cat-file", "blob", std::string(kHeldRef) + ":bundle.json"});
  auto txs = repo.ListTransactions();
  if (!held || !txs) return "";
  for (const auto& other : *txs) {
    if (other.SessionID != session || other.GitRawSHA256 == raw_digest) continue;
    auto manifest = FrozenManifest(repo, other.GitRawSHA256);
    if (!manifest) continue;
    auto files = FilesOf(*manifest);
    if (files && files->bundle == *held) return other.GitOID.empty() ? other.GitRawSHA256 : other.GitOID;
  }
  return "";
}

}  // namespace

// The commit the ledger's ref names now; empty when it has none or it cannot be asked.
std::string RemoteLedgerRef(const base::Context& ctx, const stdfs::path& dir, const std::string& ref,
                            std::string_view token, const stdfs::path& askpass) {
  auto out = RunLedgerGit(ctx, dir, {"ls-remote", "origin", ref}, token, askpass);
  if (!out) return "";
  auto fields = base::text::Fields(out->out);
  return fields.size() >= 2 && fields[1] == ref ? std::string(fields[0]) : "";
}

base::Result<void> FetchLedgerRef(const base::Context& ctx, const stdfs::path& dir, std::string_view remote,
                                  std::string_view refspec, std::string_view token, const stdfs::path& askpass) {
  // "--" keeps the remote's URL from ever being read as an option.
  const std::vector<std::string> args = {"fetch", "--quiet", "--no-tags", "--", std::string(remote),
                                         std::string(refspec)};
  // Without a token the fetch is the user's own Git's; with one, it has the ledger push's guards.
  if (token.empty()) {
    if (auto r = base::git::ReadOutput(ctx, dir, args); !r) return Fail(std::move(r).error());
    return {};
  }
  TALMO_TRY(WriteFile(askpass, kAskpass, 0700));
  if (auto r = RunLedgerGit(ctx, dir, args, token, askpass); !r) return Fail(std::move(r).error());
  return {};
}

base::Result<void> runGitPush(const base::Context& ctx, const stdfs::path& dir, std::string_view remote,
                              std::string_view session_id, std::string_view token, const stdfs::path& askpass,
                              core::Sleeper* sleeper) {
  TALMO_TRY(runGitCommand(ctx, dir, {"remote", "add", "origin", std::string(remote)}));
  return PushLedgerHead(ctx, dir, "refs/talmo/vuz/" + std::string(session_id), token, askpass, sleeper);
}

base::Result<void> Coordinator::publishLedger(const base::Context& ctx, const proofstate::Transaction& tx,
                                              const proofwire::ProofSubmission& submission) {
  (void)submission;
  auto binding = Repo.LoadConfig();
  if (!binding) return Fail(std::move(binding).error());
  auto auth = Repo.LoadAuth();
  if (!auth) return Fail(std::move(auth).error());
  auto remote = LedgerRemoteURL(*binding, tx.ProjectID);
  if (!remote) return Fail(std::move(remote).error());
  // The push carries the token: only to a ledger the user's own login recorded.
  TALMO_TRY(proofstate::RequireCredentialDestination(
      *auth, {.url = *remote, .ledger = true, .project = tx.ProjectID, .gateway = binding->GatewayURL}));
  auto manifest = FrozenManifest(Repo, tx.GitRawSHA256);
  if (!manifest) return Fail(std::move(manifest).error());
  auto files = FilesOf(*manifest);
  if (!files) return Fail(std::move(files).error());

  // The evidence (and the credential script Git runs) is written out for the push only: in the
  // user's private scratch directory outside the repository, removed on every way out and swept
  // by the next run when this one is killed.
  auto tmp = gitcommit::MakeScratch(Repo.Root, gitcommit::kLedgerDirPrefix, /*directory=*/true);
  if (!tmp) return Fail(Wrap("create proof ledger directory", std::move(tmp).error()));
  const stdfs::path dir = tmp->path();
  TALMO_TRY(WriteFile(dir / "bundle.json", files->bundle, 0600));
  TALMO_TRY(WriteFile(dir / "events.jsonl", files->events, 0600));
  TALMO_TRY(WriteFile(dir / "artifact-manifest.json", files->artifacts, 0600));

  // The ledger commit depends only on the evidence: fixed identity, dates from the bundle's
  // completion, so a repeated push of the same session is "up to date".
  std::string date = "@0 +0000";
  if (auto t = base::ParseRFC3339(manifest->Bundle.CompletedAt)) {
    date = "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t->time.time_since_epoch()).count()) +
           " +0000";
  }
  const std::vector<std::string> identity = {
      "GIT_AUTHOR_NAME=" + std::string(kLedgerName),  "GIT_AUTHOR_EMAIL=" + std::string(kLedgerEmail),
      "GIT_COMMITTER_NAME=" + std::string(kLedgerName), "GIT_COMMITTER_EMAIL=" + std::string(kLedgerEmail),
      "GIT_AUTHOR_DATE=" + date,                        "GIT_COMMITTER_DATE=" + date};
  TALMO_TRY(runGitCommand(ctx, dir, {"init", "--quiet"}));
  TALMO_TRY(runGitCommand(ctx, dir, {"add", "bundle.json", "events.jsonl", "artifact-manifest.json"}));
  TALMO_TRY(runGitCommand(ctx, dir,
                          {"-c", "user.name=" + std::string(kLedgerName), "-c",
                           "user.email=" + std::string(kLedgerEmail), "-c", "commit.gpgsign=false", "commit",
                           "--quiet", "--no-verify", "-m", "TALMO VUZ proof " + tx.SessionID},
                          identity));
  const stdfs::path askpass = dir / "askpass";
  TALMO_TRY(WriteFile(askpass, kAskpass, 0700));
  auto pushed = runGitPush(ctx, dir, *remote, tx.SessionID, auth->Token, askpass, &sleeper());
  if (pushed) return {};
  const std::string ref = "refs/talmo/vuz/" + tx.SessionID;
  auto held = HeldByRef(ctx, dir, ref, tx.SessionID, auth->Token, askpass);
  if (!held) return Fail(std::move(held).error());
  if (*held == Held::kThis) return {};
  if (*held == Held::kOther) return pushed;
  // The ledger takes one parentless publication per session: this commit's evidence cannot go
  // there, and no resume changes that.
  const std::string other = HeldCommit(ctx, Repo, dir, tx.SessionID, tx.GitRawSHA256);
  return Fail(base::Error(LedgerHeldNote(ref, other, tx.GitOID.empty() ? tx.GitRawSHA256 : tx.GitOID))
                  .WithCode(std::string(kLedgerHeldCode)));
}

}  // namespace talmo::nativeproof
