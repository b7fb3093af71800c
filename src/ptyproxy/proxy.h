// Runs a coding CLI without a hook interface on a pseudo terminal between it and the user's
// terminal. The confirmation prompt its adapter recognises in the child's raw output is decided by
// the policy engine and answered by that decision (the decision is recorded as evidence), or
// without a policy answered with a static answer or only observed; a copy of the child's screen
// says when: only while the prompt waits there (prompt_screen.h). A prompt decided no is refused
// at the CLI with its own no, so that the user's next key cannot run it. A CLI without an adapter
// is bridged and observed only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "hookguard/guard.h"

namespace talmo::ptyproxy {

// Where policy decisions are recorded (the VUZ session's HookguardSink behind an adapter).
class EvidenceSink {
 public:
  virtual ~EvidenceSink() = default;
  virtual base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                            std::string_view action, std::string_view input, std::string_view reason,
                                            std::string_view approverID, bool allowed,
                                            std::string_view resources) = 0;
  virtual base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) = 0;
  // Keeps in the user's own state that the record `what` of a judged denial failed (`cause`), where
  // the sink has a session to keep it for and the denial was the engine's; the error that says
  // what became of it.
  virtual base::Error KeepLostRecord(std::string_view /*what*/, const base::Error& cause) { return cause; }
};

// The policy engine's single operation, as the hook guard uses it.
using PolicyClient = hookguard::PolicyClient;

// A byte stream to write to; an error ends the output task when it is the child's output.
using WriteFunc = std::function<base::Result<void>(std::string_view)>;
// Writes everything to a descriptor.
WriteFunc FDWriter(int fd);

struct PolicyEvent {
  std::string Adapter;
  std::string Description;
  std::string ActionType;
  std::map<std::string, std::string> Context;
  std::string Mode;  // "policy", "observed" or "static"
  bool Allowed = false;
  bool Paused = false;
  std::string Reason;
};

struct Options {
  std::string Tool;
  std::string Command;  // required
  std::vector<std::string> Args;
  std::vector<std::string> InitialSends;
  WriteFunc Output;       // default: standard output
  WriteFunc ErrorOutput;  // default: standard error
  // ErrorOutput shows on the terminal the child draws on: the terminal's last row is then kept for
  // talmo's lines (the child gets the rows above it), never written at the child's cursor; on a
  // screen too small to give a row up they are only in the Result's `Said`.
  bool ErrorOutputOnScreen = false;
  // The run's mode in one line, shown on the kept row until a prompt is handled.
  std::string ModeLine;
  int Input = -1;           // the user's keyboard; default standard input
  int OutputTerminal = -1;  // the terminal whose size the child follows; default standard output
  PolicyClient* Policy = nullptr;  // none: static mode
  std::string PolicyID;            // default "default"
  std::string NodeID;              // default "cli-local"
  std::string SessionID;           // for the caller; not read here
  EvidenceSink* Evidence = nullptr;
  std::function<void(const PolicyEvent&)> OnPolicyEvent;
  // Called once a denied decision is recorded: the line that says what it means for the session
  // it went into (that it can no longer be certified, and the way on); empty: nothing to say.
  std::function<std::string()> DenialNote;
  bool AutoConfirm = false;
  std::string PromptAnswer;
  bool ObserveOnly = false;
  // An answer is typed only once the prompt has stood unchanged on the child's screen, with the
  // cursor on it, for this long after the decision (output elsewhere does not count); 0: 300 ms.
  std::chrono::milliseconds QuietInterval{0};
  // Test seams: the clock of the 2-second repeat rule and the decision-id uniquifier.
  base::Clock* Clock = nullptr;
  hookguard::Uniquifier Uniquifier;
};

struct Result {
  int ExitCode = 0;
  std::string AdapterName;
  bool ObserveOnly = false;
  int64_t PromptsDetected = 0;
  int64_t PromptsAnswered = 0;  // answers typed that the CLI took, refusals included
  int64_t PromptsAllowed = 0;
  int64_t PromptsDenied = 0;
  int64_t PromptsPaused = 0;  // denied prompts left waiting for the user: no key refuses them, or not taken
  int64_t PolicyEvaluated = 0;
  int64_t PolicyErrors = 0;
  bool UnsupportedTool = false;
  std::string UnsupportedCause;
  // talmo's lines about prompts, in the order written (without their blank lines), for the
  // summary the caller writes once the CLI has left the screen.
  std::vector<std::string> Said;
};

// Runs the child to its end. The Result is filled as far as the run got, also on failure. The
// user's terminal is restored and the child's process group killed on every way out; SIGINT,
// SIGTERM and SIGHUP to the program end the child first and are then re-raised.
base::Result<void> Run(const base::Context& ctx, Options opts, Result& result);

// The bytes typed for a static answer: "y\r" for y/yes/allow/approve, "n\r" for n/no/deny/reject
// (trimmed, any case), else the answer as given and "\r". Empty: "prompt response cannot be empty".
base::Result<std::string> NormalizeStaticAnswer(std::string_view answer);

}  // namespace talmo::ptyproxy
