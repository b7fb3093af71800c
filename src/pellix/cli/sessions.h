// Where a harness run keeps its conversation and how it gets there: the session root of a run,
// opening the session a run starts with (new, newest, picked, or named), trimming a resumed
// transcript, and writing the messages an agent added. RunSessions holds the session of an
// interactive run and answers the interactive mode's session hooks (load, change directory,
// flush, current path, model switch) under one lock.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/cli/args.h"
#include "pellix/cli/run_setup.h"
#include "pellix/core/agent.h"
#include "pellix/provider/message.h"
#include "pellix/session/session.h"

namespace pellix::cli {

// The chat database when one is named, else --session-root (or the harness home), with a
// portable agent's sessions kept under "sessions/agents/<safe name>".
std::string agentSessionsRoot(std::string_view home, const Args& args);

// The session a run starts with: none with --no-session; the one --session names (created there
// when the file does not exist), the newest of the directory with --continue, the one picked with
// --resume; else a new one. An opened session's whole transcript goes to the agent and its usage
// seeds the agent's totals.
base::Result<std::optional<session::Session>> openOrCreateSession(core::Agent& agent, std::string_view version,
                                                                  const Args& args, const Resolved& resolved);
// The same with the harness home and the picker's streams given.
base::Result<std::optional<session::Session>> openOrCreateSession(core::Agent& agent, std::string_view version,
                                                                  const Args& args, const Resolved& resolved,
                                                                  std::string_view home, std::istream& in,
                                                                  std::ostream& err);

// Lists the directory's sessions on `err` and reads the user's choice from `in`. Empty when there
// is nothing to pick; "invalid selection" for an answer that is not a listed number.
base::Result<std::string> pickSession(std::string_view root, std::string_view cwd, std::istream& in,
                                      std::ostream& err);

// The last `keep` messages (a leading compaction summary always kept), never starting with tool
// results, with results whose call is gone dropped.
std::vector<provider::Message> trimMessagesForResume(const std::vector<provider::Message>& msgs, int keep);

// Appends the agent's messages from `start` on and one usage row with its totals. The caller
// holds the session lock. Returns the warning the user is owed, if any: where the rows went when
// the chat database could not take them, or that they could not be written at all.
std::optional<std::string> writeNewTranscriptLocked(core::Agent* agent, session::Session* s, size_t start);
// Writes warnings as "pellix: warning: <text>" lines, cleaned for a terminal.
void SayWarnings(std::ostream& err, const std::vector<std::string>& warnings);

// What the session hooks of an interactive run need from its wiring.
struct RunSessionsEnv {
  std::string version;
  std::string home;  // the harness home
  // The run's command line and setup, shared with the wiring's builders; ChangeCWD moves them to
  // the new directory under `run_mu` (held only while they change).
  Args* args = nullptr;
  Resolved* resolved = nullptr;
  std::mutex* run_mu = nullptr;
  // The interactive mode's agent, or the wiring's while there is no interactive mode.
  std::function<std::shared_ptr<core::Agent>()> current_agent;
  // Builds an agent (with the persistence hooks attached) for the command line given.
  struct Built {
    std::shared_ptr<core::Agent> agent;
    std::string provider, model;
  };
  std::function<base::Result<Built>(const Args&)> build_agent;
  // The wiring's agent cell takes a rebuilt agent.
  std::function<void(std::shared_ptr<core::Agent>)> set_agent;
  // Hands a rebuilt agent to the interactive mode when it exists.
  std::function<void(const Built&, const std::string& dir)> apply_changed_cwd;
  // Tells the swarm the active session's id.
  std::function<void(const std::string& id)> set_active_session;
};

class RunSessions {
 public:
  explicit RunSessions(RunSessionsEnv env);
  ~RunSessions();
  RunSessions(const RunSessions&) = delete;
  RunSessions& operator=(const RunSessions&) = delete;

  // The session opened at start-up; `written` messages of the agent count as saved.
  void Adopt(session::Session s, size_t written);
  // Where the persistence warning goes (standard error until the wiring picks the terminal).
  void SetWarningWriter(std::ostream* w);

  // Sets the agent's message, usage and compaction callbacks to write into the open session.
  // This object outlives every agent it attaches to.
  void AttachPersistenceHooks(core::Agent& agent);

  // The interactive mode's hooks.
  base::Result<void> LoadSession(const std::string& locator);
  base::Result<void> ChangeCWD(const std::string& path);
  void FlushSession();
  std::string CurrentSessionPath();
  base::Result<void> PersistModel(const std::string& provider, const std::string& model);

  // Writes what `agent` has not saved yet (the end of the run); nothing without an agent.
  void FlushUnsaved(core::Agent* agent);
  // The same, then closes the session and empties the cell (the signal task).
  void SaveAndClose(core::Agent* agent);
  // Closes whatever session is open (teardown).
  void Close();

  bool HasSession();
  size_t Written();

 private:
  void WarnLocked(const base::Error& err);
  // Writes a warning the session owes the user (where its rows went).
  void SayLocked(const std::optional<std::string>& warning);

  RunSessionsEnv env_;
  std::mutex mu_;
  std::optional<session::Session> session_;
  size_t written_ = 0;
  bool warned_ = false;
  std::ostream* warn_;
};

}  // namespace pellix::cli
