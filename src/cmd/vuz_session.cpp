/*
 * Binds a local supervised session to the login and project of the repository it is started from.
 * Starting and pairing both open the repository, build a client from its login and ask the server
 * who the user is; starting stores that user and project in the session, and pairing refuses a
 * session whose stored values no longer agree. Status reads the session without that login check
 * and may also clear a leftover starting mark. Starting depends on its order: identity, policy and
 * Git guards must all succeed before the session is created.
 */
#include "cmd/vuz_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/time.h"
#include "cmd/client_for.h"
#include "cmd/terminal_qr.h"
#include "dvesessions/client.h"
#include "gitcommit/hooks.h"
#include "nativeproof/principal.h"
#include "proofstate/repository.h"
#include "vuz_core/policy.h"
#include "vuz_core/event_log.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {

namespace {

using base::text::Quote;
using base::text::TrimSpace;

// The name `pair` prints in its scan line; the description of the `pair` subcommand spells it out
// again, so a rename has to touch both.
constexpr std::string_view kController = "VAZEZUZOZIRAZER";

// The two prefixes tell a file that cannot be read from one that was read but does not decode.
base::Result<vuz_core::Policy> ReadPolicy(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return base::Fail(base::Wrap("read policy", std::move(text).error()));
  auto policy = vuz_core::DecodePolicy(*text);
  if (!policy) return base::Fail(base::Wrap("parse policy", std::move(policy).error()));
  return policy;
}

// Settles the working directory, proves the identity, reads the policy, installs the guards and
// only then creates the session. Keep StartSession last among the steps that can fail, so that no
// earlier error leaves a session behind.
base::Result<void> Start(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string cwdFlag = cmd.GetString("cwd");
  std::string dir;
  if (!args.empty()) {
    // A --cwd of blanks only counts as not given, so it does not clash with a workspace argument.
    if (!TrimSpace(cwdFlag).empty()) {
      return base::Fail("set the session CWD with either --cwd or the workspace argument, not both");
    }
    dir = args[0];
  } else {
    dir = std::string(TrimSpace(cwdFlag));
    if (dir.empty()) dir = ".";
  }
  // Made absolute so that the session's directory does not depend on where later commands are run.
  auto cwd = base::fs::AbsPath(dir);
  if (!cwd) return base::Fail(std::move(cwd).error());

  // The repository is the current directory's, wherever the session's working directory lies.
  auto repo = proofstate::Open(".");
  if (!repo) return base::Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) {
    return base::Fail(base::Wrap("certifiable sessions require authentication and project binding", std::move(pc).error()));
  }
  const base::Context ctx = base::Context::Background();
  // The user id stored in the session comes from the server's answer; --user below can only
  // confirm it, not choose it.
  auto principal = nativeproof::CurrentPrincipal(ctx, pc->client);
  if (!principal) return base::Fail(base::Wrap("verify authenticated principal", std::move(principal).error()));

  const std::string projectFlag = cmd.GetString("project");
  // An assertion, not a choice: leaving the flag out passes, and a value other than the configured
  // project fails before hooks or session files are touched.
  if (!projectFlag.empty() && projectFlag != pc->config.ProjectID) {
    return base::Fail(fmt::format("--project {} conflicts with repository project {}", Quote(projectFlag),
                                  Quote(pc->config.ProjectID)));
  }
  const std::string userFlag = cmd.GetString("user");
  if (!userFlag.empty() && userFlag != principal->UserID) {
    return base::Fail(fmt::format("--user {} conflicts with authenticated principal {}", Quote(userFlag),
                                  Quote(principal->UserID)));
  }

  // Read ahead of the guard installation, so a missing or malformed policy file fails while the
  // repository's hooks are still as they were.
  std::optional<vuz_core::Policy> policy;
  if (const std::string path = cmd.GetString("policy"); !path.empty()) {
    auto p = ReadPolicy(path);
    if (!p) return base::Fail(std::move(p).error());
    policy = std::move(*p);
  }

  // The guards go in before the session becomes active, so no kill or failure leaves an active
  // session that plain `git commit` and `git push` get past (a session already active gets back
  // guards it lost).
  auto installed = NativeGitGuardInstaller()(repo->Root);
  if (!installed) return base::Fail(base::Wrap("install native Git guards", std::move(installed).error()));

  // Without --policy a null pointer is passed, which keeps "no policy given" distinct from a
  // policy that decoded to nothing much.
  auto ws = vuz_core::StartSession(*cwd, cmd.GetString("vuz"), principal->UserID, pc->config.ProjectID,
                                   policy ? &*policy : nullptr);
  if (!ws) return base::Fail(std::move(ws).error());

  cmd.Out() << "session started: " << (*ws)->SessionID() << "\n"
            << "cwd: " << *cwd << "\n"
            << "workspace base hash: " << (*ws)->BaseHash() << "\n"
            << "session dir: " << (*ws)->SessionDir().string() << "\n";
  // The session has started by now, so the note is a warning on standard error and the command
  // still succeeds.
  if (const auto& note = (*ws)->StartNote()) cmd.Err() << "warning: " << *note << "\n";
  return {};
}

// Prints the session summary as JSON on standard output and sends every note and warning to
// standard error, so a program reading the output gets the JSON alone. Keep new messages on the
// error side.
base::Result<void> Status(cli::Command& cmd) {
  // The repository's session, as the guards find it from any of its directories.
  auto ws = vuz_core::LatestSession(vuz_core::SessionProjectFor("."));
  if (!ws) {
    // Beside the failure, which keeps its words: what the guards do without a session.
    cmd.Err() << "note: nothing is recorded until 'talmo vuz session start' starts a session (a certified commit "
                 "ends its session)\n";
    return base::Fail(base::Wrap("no active session", std::move(ws).error()));
  }
  // Every field comes from the session's files (the working tree) or what guards kept of them: each
  // line is shown with its controls written out, so none acts on the terminal or starts a line.
  auto say = [&cmd](std::string_view kind, std::string_view line) {
    cmd.Err() << kind << ": " << base::term::ShowTerminalControls(line) << "\n";
  };
  base::json::Writer w("  ");
  to_json(w, (*ws)->Status());
  auto text = std::move(w).Finish();
  if (!text) return base::Fail(std::move(text).error());
  // JSON escapes C0 controls; C1 controls and direction marks become escapes JSON reads alike.
  cmd.Out() << base::term::ShowTerminalControls(*text, true) << "\n";
  // Said now, not first at the commit: beside the summary, which keeps its form.
  if (auto note = vuz_core::UncertifiableSession((*ws)->SessionID(), (*ws)->ProjectDir())) say("warning", *note);
  // A denial the session holds makes the next commit refuse it: said before any more work goes in.
  if (auto rejected = (*ws)->ReplayPolicy(); !rejected.empty()) {
    // The list is not empty here, so front() is valid. The warning gives the total but details one
    // decision: with three rejected it says "holds 3 recorded decision(s)" and describes the
    // first.
    const auto& first = rejected.front();
    say("warning",
        "session " + (*ws)->SessionID() + " can no longer be certified: it holds " + std::to_string(rejected.size()) +
            " recorded decision(s) its policy does not expect (first: " + first.EventType + " " + first.DecisionID +
            " expected=" + first.Expected + " actual=" + first.Actual + "), and 'talmo git commit' refuses it; " +
            vuz_core::AbandonSessionHint(std::filesystem::absolute((*ws)->ProjectDir()).lexically_normal(),
                                         (*ws)->SessionID()));
  }
  if (auto full = vuz_core::EventLogNearlyFull((*ws)->Layout().EventLog)) say("warning", *full);
  // A pointer a stopped commit left: the session it names takes no more records.
  if (auto head = vuz_core::ReadSessionHead((*ws)->SessionID()); head && *head) {
    // Reached only when the head was read and there is one; a failed read and a missing head are
    // both passed over without a message.
    if (auto past = vuz_core::PastItsCommit(**head)) say("note", *past);
    // A start that could not take its mark out: the pointer names the session, so it is in use.
    if ((*head)->Starting) {
      // Tried again on each status call while the mark remains; a failure is reported as a warning
      // and does not fail the command.
      if (auto ended = vuz_core::EndSessionStart((*ws)->SessionID()); !ended) {
        say("warning", "the recorded head of session " + (*ws)->SessionID() + " still marks it starting (" +
                           ended.error().Text() +
                           "); its first record takes the mark out, or fix the cause and run this again");
      }
    }
  }
  // Warnings do not change the result: success means the summary was printed, not that the session
  // can be certified.
  return {};
}

// Checks the local session against the repository's project and the logged-in user, picks the
// matching server session, and only then asks for a pairing code. No code is requested while any
// of those disagree.
base::Result<void> Pair(cli::Command& cmd) {
  auto ws = vuz_core::LatestSession(".");
  if (!ws) return base::Fail(base::Wrap("no active supervised session", std::move(ws).error()));
  auto repo = proofstate::Open(".");
  if (!repo) return base::Fail(std::move(repo).error());
  auto pc = clientFor(*repo);
  if (!pc) {
    return base::Fail(base::Wrap("session pairing requires authentication and project binding", std::move(pc).error()));
  }
  // Borrowed from `ws`, which must stay alive until the last use in the output below.
  const vuz_core::Workspace& session = **ws;
  // The session keeps the project it was started with, while the repository's configuration is
  // read afresh, so the two can differ; the user check further down covers a changed login in the
  // same way.
  if (session.ProjectID() != pc->config.ProjectID) {
    return base::Fail(fmt::format("active session project {} does not match repository project {}",
                                  Quote(session.ProjectID()), Quote(pc->config.ProjectID)));
  }
  const base::Context ctx = base::Context::Background();
  auto principal = nativeproof::CurrentPrincipal(ctx, pc->client);
  if (!principal) return base::Fail(base::Wrap("verify authenticated principal", std::move(principal).error()));
  if (session.UserID() != principal->UserID) {
    return base::Fail(fmt::format("active session user {} does not match authenticated principal {}",
                                  Quote(session.UserID()), Quote(principal->UserID)));
  }

  auto svc = dvesessions::New(pc->client);
  if (!svc) return base::Fail(std::move(svc).error());
  auto sessions = svc->ListProjectSessions(ctx, pc->config.ProjectID);
  if (!sessions) return base::Fail(std::move(sessions).error());
  auto chosen = chooseServerSession(*sessions, session.SessionID(), session.DVEID());
  if (!chosen) {
    return base::Fail(fmt::format(
        "no active RERUZODAROV VUZ session is bound to project {}; start one from talmo shell first",
        pc->config.ProjectID));
  }
  // Uses the server session's id, which need not equal the local one: the choice above may have
  // fallen back to the environment or to the latest activity.
  auto pairing = svc->MintChatPairing(ctx, chosen->ID);
  if (!pairing) return base::Fail(std::move(pairing).error());

  // One encoding feeds both the QR code and the printed payload line, so scanning and copying give
  // the same text.
  auto payload = base::json::Encode(*pairing);
  if (!payload) return base::Fail(std::move(payload).error());
  auto qr = EncodeQR(*payload);
  if (!qr) return base::Fail(std::move(qr).error());

  // In UTC, whole seconds.
  std::string expires = base::json::FormatZonedTime(std::nullopt);
  // A pairing without an expiry keeps the text FormatZonedTime gives for an absent time.
  if (pairing->ExpiresAt) expires = base::FormatRFC3339(pairing->ExpiresAt->time);
  // The pairing's texts are the server's: each stays on its line, every control written out.
  auto clean = [](std::string_view s) { return base::term::ShowTerminalControls(s); };
  cmd.Out() << "controller pairing for supervised session " << session.SessionID() << "\n"
            << "network session: " << clean(pairing->SessionID) << "\n"
            << "environment: " << clean(pairing->EnvironmentID) << "\n"
            << "code: " << clean(pairing->Code) << "\n"
            << "expires: " << expires << "\n"
            << "scan with " << kController << ":\n"
            << RenderHalfBlocks(*qr) << "payload: " << *payload << "\n";
  return {};
}

}  // namespace

// Returns a reference to one process-wide function object, which starts out as the
// prepare-commit-msg hook installer. Assigning through the reference changes what later `session
// start` calls run, until it is assigned again.
GitGuardInstaller& NativeGitGuardInstaller() {
  static GitGuardInstaller installer = gitcommit::InstallPrepareCommitMsgHook;
  return installer;
}

// Example: A is active in "e1" since 10:00, B idle in "e2" since 11:00, and C has another status
// in "e1" since 12:00. With no id match and local VUZ "e1", C is dropped, only A is a candidate,
// and A wins although B is more recent. With "vuz_local" both A and B are candidates and B wins.
std::optional<dvesessions::Session> chooseServerSession(const std::vector<dvesessions::Session>& sessions,
                                                        std::string_view localSessionID,
                                                        std::string_view localVuzID) {
  // Holds pointers into `sessions`, valid because the caller's vector is not changed during the
  // call; the result is copied out.
  std::vector<const dvesessions::Session*> live;
  for (const auto& s : sessions) {
    // Tested before the id, so a session that is no longer live is not chosen even when its id
    // matches.
    if (s.Status != "active" && s.Status != "idle") continue;
    // An id match ends the search at once, whatever the environment or the time of last activity.
    if (s.ID == localSessionID) return s;
    live.push_back(&s);
  }
  std::vector<const dvesessions::Session*> candidates;
  // "vuz_local" is the default of the --vuz flag of `session start`, so it says nothing about
  // which server environment is meant.
  if (!localVuzID.empty() && localVuzID != "vuz_local") {
    for (const auto* s : live) {
      if (s->EnvironmentID == localVuzID) candidates.push_back(s);
    }
  }
  // Covers both no usable VUZ id and one that matched nothing. `live` is not read after the move.
  if (candidates.empty()) candidates = std::move(live);
  // Empty only when the server listed no active or idle session; past this point front() is valid.
  if (candidates.empty()) return std::nullopt;
  // The zero time (no activity reported) is the earliest.
  auto when = [](const dvesessions::Session* s) { return s->LastActivity ? s->LastActivity->time : base::SysTime::min(); };
  // The comparison must stay a strict ">": with ">=" equal times would each come before the other,
  // which the sort does not allow. Being stable, it leaves equal times in the order they were
  // listed.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto* a, const auto* b) { return when(a) > when(b); });
  return *candidates.front();
}

// Each subcommand gets its flags and handler before it is moved into the group, because its
// pointer is empty afterwards.
std::unique_ptr<cli::Command> NewVuzSessionCommand() {
  auto session = std::make_unique<cli::Command>("session", "Manage a supervised VUZ session lifecycle");

  auto start = std::make_unique<cli::Command>("start [workspace]", "Start a new supervised session");
  // chooseServerSession tests for this same default value, so a change here must be made there
  // too.
  start->Flags().String(nullptr, "vuz", "vuz_local", "VUZ identifier for this session");
  start->Flags().String(nullptr, "user", "", "authenticated user assertion (must match /api/auth/me)");
  start->Flags().String(nullptr, "project", "", "project assertion (must match .talmo/config.json)");
  start->Flags().String(nullptr, "policy", "", "path to a policy.json file");
  start->Flags().String(nullptr, "cwd", "",
                        "local working directory for the new session (default: current directory)");
  start->handler = [](cli::Command& cmd, const std::vector<std::string>& args) { return Start(cmd, args); };
  session->AddCommand(std::move(start));

  auto status = std::make_unique<cli::Command>("status", "Show the current supervised session status");
  status->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Status(cmd); };
  session->AddCommand(std::move(status));

  auto pair = std::make_unique<cli::Command>("pair", "Pair VAZEZUZOZIRAZER with the active supervised session");
  pair->handler = [](cli::Command& cmd, const std::vector<std::string>&) { return Pair(cmd); };
  session->AddCommand(std::move(pair));

  auto commit = std::make_unique<cli::Command>(
      "commit", "Deprecated: production sessions are finalized by talmo git commit");
  // Fails on each call without reading or changing a session; its whole effect is to name the
  // command that does finalize one.
  commit->handler = [](cli::Command&, const std::vector<std::string>&) -> base::Result<void> {
    return base::Fail(
        "vuz session commit is not server-certifiable; use 'talmo git commit' so the proof binds an "
        "already-created Git commit");
  };
  session->AddCommand(std::move(commit));
  return session;
}

}  // namespace talmo::cmd
