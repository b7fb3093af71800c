// The swarm child's loop: inbox lines in, prompts on the agent one at a time, every event out
// through the emitter. Inbox lines: "shutdown" ends the loop, "cancel" cancels the running
// prompt, "user <text>" starts a prompt; anything else is answered with an "error" line.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/core/agent.h"
#include "pellix/session/session.h"
#include "pellix/swarmchild/emitter.h"

namespace pellix::swarmchild {

class swarmChild {
 public:
  // `agent`, `session` (may be null) and `emitter` outlive the child.
  swarmChild(base::Context ctx, core::Agent& agent, session::Session* session, swarmEmitter& emitter);
  // Cancels a prompt still running and joins it.
  ~swarmChild();
  swarmChild(const swarmChild&) = delete;
  swarmChild& operator=(const swarmChild&) = delete;

  // Starts `initial` as the first prompt (when not empty), then handles `inbox` lines until
  // "shutdown", the queue's close or the cancellation of the mode's context. A prompt still
  // running then is cancelled and joined before "agent_stopped" is written, so nothing writes to
  // the session or the output after the loop returns. Returns the context's error when cancelled.
  base::Result<void> serve(base::Channel<std::string>& inbox, const std::string& initial);

  // One inbox line (the loop calls this; tests may too).
  void handleLine(const std::string& line);

 private:
  void startPrompt(const std::string& text);
  void runPrompt(const base::Context& turn, int step, const std::string& text);
  void stopPrompt();

  base::Context ctx_;
  base::Context loop_;  // cancelled by "shutdown" to wake the loop
  core::Agent& agent_;
  session::Session* session_;
  swarmEmitter& em_;
  bool shutdown_ = false;  // loop thread only

  // Turn state.
  std::mutex mu_;
  bool busy_ = false;
  int turn_ = 0;
  std::optional<base::Context> cancel_;
  std::jthread prompt_;  // the last prompt task; started and joined on the loop thread
};

}  // namespace pellix::swarmchild
