/*
 * Opens, picks, trims and writes the chat sessions of a run. openOrCreateSession yields the
 * starting session and loads its transcript into the agent; RunSessions then holds the current
 * session and appends to it through the agent's hooks. Its written_ index tells the flush methods
 * where in the agent's messages to start, and mu_ guards it together with the session. LoadSession
 * and ChangeCWD prepare the replacement first, then write the old session's tail, close it and
 * swap. They take run_mu and mu_ one after the other, not nested, and call the environment's
 * callbacks with neither held.
 */
#include "pellix/cli/sessions.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <iostream>

#include "base/fs.h"
#include "base/term_sanitize.h"
#include "base/git.h"
#include "base/text.h"
#include "pellix/cli/config.h"
#include "pellix/cli/home.h"
#include "pellix/pellixfile/manifest.h"
#include "pellix/session/catalogue.h"
#include "pellix/session/portable.h"

namespace pellix::cli {

namespace stdfs = std::filesystem;

namespace {

using base::text::TrimSpace;

// Only the exact value "true" counts; a message with the key and another value is treated as an
// ordinary one.
bool IsCompactionSummary(const provider::Message& m) {
  auto it = m.meta.find("compaction");
  return it != m.meta.end() && it->second == "true";
}

// A legacy session file named while a chat database is in use is imported first.
base::Result<std::string> ImportIfLegacy(const std::string& locator, const Args& args, std::string_view version) {
  // Without a chat database, or when the locator already points into one, the locator is passed
  // through unchanged; otherwise the caller gets the locator of the imported copy.
  if (args.ChatDB.empty() || session::IsDatabaseLocator(locator)) return locator;
  auto imported = session::ImportSession(locator, args.ChatDB, args.CWD, version);
  if (!imported) return base::Fail(base::Wrap("import legacy session", std::move(imported).error()));
  return std::move(*imported);
}

base::Result<session::OpenedSession> OpenLocator(const std::string& locator, const Args& args,
                                                 std::string_view version) {
  auto loc = ImportIfLegacy(locator, args, version);
  if (!loc) return base::Fail(std::move(loc).error());
  return session::OpenSession(*loc);
}

// Carries the earlier cost and last-turn usage into the agent, so its totals go on from the stored
// session instead of from zero. Missing usage data is not an error: the agent's counters are then
// left as they are.
void SeedUsage(core::Agent& agent, const std::string& locator) {
  auto detail = session::SessionUsageDetail(locator);
  if (!detail) return;
  agent.SeedCost(detail->cumulative);
  agent.SeedLastTurnUsage(detail->last_turn);
}

base::Error Plain(std::string text) { return base::Error(std::move(text)); }

}  // namespace

// A chat database wins over everything else, the agent name included. Otherwise the root is
// SessionRoot, or home when that is blank, and a named agent gets its own folder: with SessionRoot
// "/data" and a name that safeAgentName leaves as "bot", the result is
// "/data/sessions/agents/bot".
std::string agentSessionsRoot(std::string_view home, const Args& args) {
  if (!TrimSpace(args.ChatDB).empty()) return base::fs::CleanPath(args.ChatDB);
  std::string root = TrimSpace(args.SessionRoot).empty() ? std::string(home) : base::fs::CleanPath(args.SessionRoot);
  if (!args.AgentName.empty()) {
    root = (stdfs::path(root) / "sessions" / "agents" / pellixfile::safeAgentName(args.AgentName)).string();
  }
  return root;
}

// What the session store left out, one line each; its words come from the store's files.
void SayWarnings(std::ostream& err, const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) err << "pellix: warning: " << base::term::StripTerminalControls(w, false) << "\n";
  if (!warnings.empty()) err << std::flush;
}

base::Result<std::optional<session::Session>> openOrCreateSession(core::Agent& agent, std::string_view version,
                                                                  const Args& args, const Resolved& resolved) {
  return openOrCreateSession(agent, version, args, resolved, PellixHome(), std::cin, std::cerr);
}

base::Result<std::optional<session::Session>> openOrCreateSession(core::Agent& agent, std::string_view version,
                                                                  const Args& args, const Resolved& resolved,
                                                                  std::string_view home, std::istream& in,
                                                                  std::ostream& err) {
  // An empty optional is a success that means the run keeps no session; callers must tell it apart
  // from an error.
  if (args.NoSess) return std::optional<session::Session>();
  // A chat database the run cannot write keeps its rows here, in the user's own store.
  session::SetSpillDir((stdfs::path(home) / "sessions" / "unsaved").string());
  const std::string root = agentSessionsRoot(home, args);
  // A chat database in a workspace's .talmo holds the whole conversation and tool output: kept
  // out of Git as the rest of .talmo is, so `git add -A` never commits it.
  if (const stdfs::path project = base::fs::ParentOfElement(root, ".talmo"); !project.empty()) {
    talmo::base::git::EnsureTalmoExcluded(project);
  }
  // Runs before sessions are listed, so that --continue and the picker do not offer empty ones,
  // and before a new one is created, which would itself still be empty.
  session::PruneEmptySessions(root, args.CWD);

  std::optional<session::OpenedSession> opened;
  if (!args.Session.empty()) {
    auto o = OpenLocator(args.Session, args, version);
    if (!o) {
      // Only a session that does not exist is created at the given path. Any other failure ends
      // the call, so a session that exists but cannot be read is not replaced by a new one.
      if (!o.error().Is(base::ErrorKind::kNotFound)) return base::Fail(std::move(o).error());
      auto created = session::NewSessionAtPath(args.Session, args.CWD, resolved.Provider, resolved.Model, version);
      if (!created) return base::Fail(std::move(created).error());
      return std::optional<session::Session>(std::move(*created));
    }
    opened = std::move(*o);
  } else if (args.Continue) {
    std::vector<std::string> warnings;
    const std::vector<std::string> list = session::ListSessions(root, args.CWD, &warnings);
    SayWarnings(err, warnings);
    // An empty list is no error: opened stays unset and a new session is made below.
    if (!list.empty()) {
      auto o = OpenLocator(list.front(), args, version);
      if (!o) return base::Fail(std::move(o).error());
      opened = std::move(*o);
    }
  } else if (args.Resume) {
    auto choice = pickSession(root, args.CWD, in, err);
    if (!choice) return base::Fail(std::move(choice).error());
    // pickSession returns an empty string when there was nothing to choose from, which also leads
    // to a new session; a bad answer has already returned as an error.
    if (!choice->empty()) {
      auto o = OpenLocator(*choice, args, version);
      if (!o) return base::Fail(std::move(o).error());
      opened = std::move(*o);
    }
  }

  if (!opened) {
    auto created = session::NewSession(root, args.CWD, resolved.Provider, resolved.Model, version);
    if (!created) return base::Fail(std::move(created).error());
    return std::optional<session::Session>(std::move(*created));
  }
  SayWarnings(err, opened->warnings);
  // The whole transcript is handed over here, without the trimming that LoadSession applies.
  agent.SetMessages(std::move(opened->transcript));
  // The path has to be read before the next line moves the session out of opened.
  SeedUsage(agent, opened->session.Path());
  return std::optional<session::Session>(std::move(opened->session));
}

// Lists the sessions on err and reads one line from in. An empty string means there were none, so
// nothing was asked; an unusable answer is an error.
base::Result<std::string> pickSession(std::string_view root, std::string_view cwd, std::istream& in,
                                      std::ostream& err) {
  std::vector<std::string> warnings;
  const std::vector<std::string> list = session::ListSessions(root, cwd, &warnings);
  SayWarnings(err, warnings);
  if (list.empty()) {
    err << "no sessions for " << base::term::StripTerminalControls(cwd, false) << "\n" << std::flush;
    return std::string();
  }
  // Chat ids and file names are written by whatever writes the session root.
  for (size_t i = 0; i < list.size(); ++i) {
    // The padding lines numbers up to 99 up on the right: 9 gets three spaces and 10 gets two.
    err << (i + 1 < 10 ? "   " : "  ") << (i + 1) << ") " << base::term::StripTerminalControls(list[i], false) << "\n";
  }
  err << "pick #: " << std::flush;
  std::string line;
  std::getline(in, line);
  const std::string_view answer = TrimSpace(line);
  // A decimal number at the start of the answer, with an optional sign, as a scanf would read it.
  size_t pos = 0;
  // The plus sign must be skipped by hand because std::from_chars does not accept one. Text after
  // the digits is ignored, so "2) old" picks entry 2.
  if (pos < answer.size() && (answer[pos] == '+' || answer[pos] == '-')) ++pos;
  long long n = 0;
  const char* first = answer.data() + pos;
  const char* last = answer.data() + answer.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  // Covers an empty line, end of input, an answer without leading digits, and a number too large
  // for long long.
  if (ec != std::errc() || ptr == first) return base::Fail("invalid selection");
  if (pos == 1 && answer[0] == '-') n = -n;
  // The range is checked on the signed value before the cast, so 0 and "-1" are refused instead of
  // wrapping to a huge index.
  if (n < 1 || n > static_cast<long long>(list.size())) return base::Fail("invalid selection");
  return list[static_cast<size_t>(n - 1)];
}

// Keeps about the last `keep` messages. A leading compaction summary is kept on top of that
// number, because it stands for the turns that were cut. A `keep` of zero or less means no limit,
// and both paths repair orphaned tool results.
std::vector<provider::Message> trimMessagesForResume(const std::vector<provider::Message>& msgs, int keep) {
  if (keep <= 0 || msgs.size() <= static_cast<size_t>(keep)) return provider::RepairOrphanedToolResults(msgs);
  std::vector<provider::Message> out;
  size_t cut = msgs.size() - static_cast<size_t>(keep);
  if (IsCompactionSummary(msgs.front())) {
    out.push_back(msgs.front());
    if (cut < 1) cut = 1;
  }
  while (cut < msgs.size() && msgs[cut].role == provider::kRoleTool) ++cut;
  out.insert(out.end(), msgs.begin() + static_cast<std::ptrdiff_t>(cut), msgs.end());
  return provider::RepairOrphanedToolResults(out);
}

// Appends the agent's messages from index `start` on, then a usage record, and returns a warning
// to show or nothing. RunSessions calls it with mu_ held. A `start` at or past the end appends no
// message.
std::optional<std::string> writeNewTranscriptLocked(core::Agent* agent, session::Session* s, size_t start) {
  if (agent == nullptr || s == nullptr) return std::nullopt;
  std::optional<base::Error> failed;
  // Remembers only the first failure and does not stop the loop, so one failed append does not
  // keep later messages from being tried.
  const auto keep = [&](base::Result<void> r) {
    if (!r && !failed) failed = std::move(r).error();
  };
  const std::vector<provider::Message> msgs = agent->Messages();
  for (size_t i = start; i < msgs.size(); ++i) keep(s->AppendMessage(msgs[i]));
  const provider::Usage total = agent->Cost();
  // Written on each call, even when no message was new, with the agent's running total in both
  // places.
  keep(s->AppendUsage(total, total));
  // The session's own warning takes precedence; a failed append is reported only when there is
  // none.
  if (std::string moved = s->TakeWarning(); !moved.empty()) return moved;
  if (failed) return "chat history is not being saved: " + failed->Text();
  return std::nullopt;
}

// --- RunSessions ---

RunSessions::RunSessions(RunSessionsEnv env) : env_(std::move(env)), warn_(&std::cerr) {}

// Appends nothing by itself: messages past written_ reach the session only if a flush or
// SaveAndClose ran before.
RunSessions::~RunSessions() = default;

// Takes over an open session. `written` is the index in the agent's messages from which the next
// flush starts, so messages the session already holds must be counted in it or they are appended
// twice.
void RunSessions::Adopt(session::Session s, size_t written) {
  std::lock_guard lk(mu_);
  session_ = std::move(s);
  written_ = written;
}

// A null writer silences the warnings; the caller keeps ownership, and the stream must outlive its
// use here.
void RunSessions::SetWarningWriter(std::ostream* w) {
  std::lock_guard lk(mu_);
  warn_ = w;
}

// Reports a failed append once per object, since a broken store would otherwise interrupt the
// terminal on each message. The caller must hold mu_.
void RunSessions::WarnLocked(const base::Error& err) {
  if (warned_ || warn_ == nullptr) return;
  warned_ = true;
  *warn_ << "\r\n[chat-db] chat history is not being saved: " << err.Text() << "\r\n" << std::flush;
}

// Unlike WarnLocked this prints each warning it is given, and it does not touch warned_.
void RunSessions::SayLocked(const std::optional<std::string>& warning) {
  if (!warning || warning->empty() || warn_ == nullptr) return;
  *warn_ << "\r\n[chat-db] " << base::term::StripTerminalControls(*warning, false) << "\r\n" << std::flush;
}

// The hooks capture `this`, so this object must outlive the agent's use of them. They look up
// session_ on each call, which lets a swapped session take effect without attaching again and
// makes them do nothing once it is closed.
void RunSessions::AttachPersistenceHooks(core::Agent& agent) {
  agent.on_message_appended = [this](const provider::Message& m) {
    std::lock_guard lk(mu_);
    if (!session_) return;
    if (auto r = session_->AppendMessage(m); !r) {
      WarnLocked(r.error());
      return;
    }
    SayLocked(session_->TakeWarning());
    // Counted only after a successful append, because the flush methods start at this index.
    ++written_;
  };
  agent.on_usage = [this](const provider::Usage& u) {
    std::lock_guard lk(mu_);
    if (!session_) return;
    if (auto r = session_->AppendUsage(u, u); !r) WarnLocked(r.error());
    SayLocked(session_->TakeWarning());
  };
  agent.on_transcript_compacted = [this](const std::vector<provider::Message>& msgs) {
    std::lock_guard lk(mu_);
    if (!session_) return;
    if (auto r = session_->AppendCompaction(msgs); !r) {
      WarnLocked(r.error());
      return;
    }
    SayLocked(session_->TakeWarning());
    // Compaction replaces the agent's messages, so the old index no longer fits. If 80 messages
    // shrink to 12, written_ becomes 12 and the next flush starts with the first message after
    // them.
    written_ = msgs.size();
  };
}

std::string RunSessions::CurrentSessionPath() {
  std::lock_guard lk(mu_);
  return session_ ? session_->Path() : std::string();
}

void RunSessions::FlushSession() {
  // The callback runs before mu_ is taken, so it may itself use methods of this class that lock.
  std::shared_ptr<core::Agent> agent = env_.current_agent ? env_.current_agent() : nullptr;
  if (!agent) return;
  std::lock_guard lk(mu_);
  if (!session_) return;
  SayLocked(writeNewTranscriptLocked(agent.get(), &*session_, written_));
  written_ = agent->Messages().size();
}

// Does the same as FlushSession for an agent the caller names, for when current_agent would not
// return the right one.
void RunSessions::FlushUnsaved(core::Agent* agent) {
  if (agent == nullptr) return;
  std::lock_guard lk(mu_);
  if (!session_) return;
  SayLocked(writeNewTranscriptLocked(agent, &*session_, written_));
  written_ = agent->Messages().size();
}

// Writes the remaining messages and then drops the session, after which the hooks find none and
// return. With a null agent it only closes.
void RunSessions::SaveAndClose(core::Agent* agent) {
  std::lock_guard lk(mu_);
  if (!session_) return;
  if (agent != nullptr) {
    SayLocked(writeNewTranscriptLocked(agent, &*session_, written_));
    written_ = agent->Messages().size();
  }
  (void)session_->Close();
  session_.reset();
}

// Closes without writing messages past written_; use SaveAndClose to keep them.
void RunSessions::Close() {
  std::lock_guard lk(mu_);
  if (!session_) return;
  (void)session_->Close();
  session_.reset();
}

bool RunSessions::HasSession() {
  std::lock_guard lk(mu_);
  return session_.has_value();
}

size_t RunSessions::Written() {
  std::lock_guard lk(mu_);
  return written_;
}

base::Result<void> RunSessions::PersistModel(const std::string& provider, const std::string& model) {
  // One step under the configuration lock, so a settings change made meanwhile is not written
  // over; an unreadable config.json is left as it is rather than replaced by one holding only
  // the model.
  (void)UpdateConfig([&](Config& c) {
    c.Provider = provider;
    c.Model = model;
    return true;
  });
  // Taken only after the configuration update has finished, so the two locks are not held
  // together. The result speaks for the session alone, and having no session counts as success.
  std::lock_guard lk(mu_);
  if (!session_) return {};
  return session_->UpdateModel(provider, model);
}

base::Result<void> RunSessions::LoadSession(const std::string& locator) {
  std::shared_ptr<core::Agent> agent = env_.current_agent ? env_.current_agent() : nullptr;
  if (!agent) return base::Fail("no agent running; log in first");
  Args args;
  {
    std::unique_lock<std::mutex> run_lk;
    if (env_.run_mu != nullptr) run_lk = std::unique_lock(*env_.run_mu);
    // Copied under run_mu so that opening the session, which may be slow, works on a stable
    // snapshot without holding the lock.
    args = *env_.args;
  }
  auto opened = OpenLocator(locator, args, env_.version);
  // Nothing has been changed up to here, so a failed open leaves the current session and agent as
  // they were.
  if (!opened) return base::Fail(std::move(opened).error());
  if (warn_ != nullptr) {
    for (const std::string& w : opened->warnings) {
      *warn_ << "\r\n[session] " << base::term::StripTerminalControls(w, false) << "\r\n" << std::flush;
    }
  }
  const size_t read = opened->transcript.size();
  std::vector<provider::Message> trimmed = trimMessagesForResume(opened->transcript, 100);
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (session_) {
      // The old tail must be written before SetMessages below replaces the agent's messages, or it
      // would be lost.
      SayLocked(writeNewTranscriptLocked(agent.get(), &*session_, written_));
      (void)session_->Close();
    }
    session_ = std::move(opened->session);
    agent->SetMessages(std::move(trimmed));
    SeedUsage(*agent, session_->Path());
    written_ = read;
    // Copied out under the lock so the callback below can run after mu_ is released.
    id = session_->ID();
  }
  if (env_.set_active_session) env_.set_active_session(id);
  return {};
}

base::Result<void> RunSessions::ChangeCWD(const std::string& given) {
  if (given.empty()) return base::Fail("empty path");
  std::string path = given;
  // Only "~" and "~/..." are expanded: with the home "/home/u", "~/src" becomes "/home/u/src". A
  // name such as "~bob" is treated as a relative path.
  if (path == "~" || base::text::HasPrefix(path, "~/")) {
    auto home = base::fs::HomeDir();
    if (!home || home->empty()) {
      return base::Fail(Plain("cannot expand ~: " + (home ? std::string("<nil>") : home.error().Text())));
    }
    path = path == "~" ? home->string() : (*home / path.substr(2)).string();
  }
  Args next;
  {
    std::unique_lock<std::mutex> run_lk;
    if (env_.run_mu != nullptr) run_lk = std::unique_lock(*env_.run_mu);
    next = *env_.args;
  }
  // Relative paths start from the run's own directory, not the process's: with a CWD of "/work/a",
  // "b" means "/work/a/b".
  if (!stdfs::path(path).is_absolute()) path = (stdfs::path(next.CWD) / path).string();
  auto abs = base::fs::AbsPath(path);
  if (!abs) return base::Fail(std::move(abs).error());
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(abs->c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + *abs, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(Plain("not a directory: " + *abs));
  const std::string dir = *abs;

  std::shared_ptr<core::Agent> current = env_.current_agent ? env_.current_agent() : nullptr;
  if (!current) return base::Fail("no agent running; log in first");

  // The new agent and its session are made before anything of the run moves, so a failure
  // leaves the run, its session and its persistence as they were.
  next.CWD = dir;
  // Done before the agent is built, so the builder already receives the permissions for the new
  // directory.
  if (next.PermissionSet) next.PermissionSet = next.PermissionSet->Expand(dir, next.AgentDataDir);
  if (!env_.build_agent) return base::Fail("rebuild agent: no agent builder");
  auto built = env_.build_agent(next);
  if (!built) return base::Fail(Plain("rebuild agent: " + built.error().Text()));
  std::optional<session::Session> fresh;
  if (!next.NoSess) {
    const std::string root = agentSessionsRoot(env_.home, next);
    // Pruning comes before creation, because the new session is still empty and could be swept
    // away with the others.
    session::PruneEmptySessions(root, dir);
    auto created = session::NewSession(root, dir, built->provider, built->model, env_.version);
    if (!created) return base::Fail(Plain("open session in " + dir + ": " + created.error().Text()));
    fresh = std::move(*created);
  }

  {
    std::unique_lock<std::mutex> run_lk;
    if (env_.run_mu != nullptr) run_lk = std::unique_lock(*env_.run_mu);
    // From here on no step returns an error, so the arguments, the sandbox and the session move
    // together.
    env_.args->CWD = dir;
    env_.args->PermissionSet = next.PermissionSet;
    if (env_.resolved != nullptr) {
      env_.resolved->CWD = dir;
      if (env_.resolved->Sandbox) env_.resolved->Sandbox->SetRoot(dir);
    }
  }
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (session_) {
      // Still uses the agent held from before the switch, whose messages belong to the session
      // being closed.
      SayLocked(writeNewTranscriptLocked(current.get(), &*session_, written_));
      (void)session_->Close();
      session_.reset();
    }
    session_ = std::move(fresh);
    // The new session is empty, so the next flush starts at the new agent's first message. With
    // NoSess set, session_ is now empty and nothing is written.
    written_ = 0;
    if (session_) id = session_->ID();
  }
  // The callbacks run with no lock held, so they may call back into this object. The agent is
  // installed before the directory change is announced, and the session id is passed on last, only
  // if there is one.
  if (env_.set_agent) env_.set_agent(built->agent);
  if (env_.apply_changed_cwd) env_.apply_changed_cwd(*built, dir);
  if (!id.empty() && env_.set_active_session) env_.set_active_session(id);
  return {};
}

}  // namespace pellix::cli
