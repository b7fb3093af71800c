#include <iostream>

#include "pellix/swarmchild/child.h"

#include "pellix/cli/sessions.h"
#include "pellix/headless/event_json.h"

namespace pellix::swarmchild {

namespace json = base::json;

namespace {

swarm::Fields FieldsOf(const json::Value& obj) {
  swarm::Fields f;
  for (const auto& [k, v] : obj.items()) f[k] = v;
  return f;
}

}  // namespace

swarmChild::swarmChild(base::Context ctx, core::Agent& agent, session::Session* session, swarmEmitter& emitter)
    : ctx_(ctx), loop_(base::Context::WithCancel(ctx)), agent_(agent), session_(session), em_(emitter) {}

swarmChild::~swarmChild() { stopPrompt(); }

base::Result<void> swarmChild::serve(base::Channel<std::string>& inbox, const std::string& initial) {
  if (!initial.empty()) startPrompt(initial);
  std::string reason;
  for (;;) {
    if (ctx_.Done()) {
      stopPrompt();
      em_.emit("agent_stopped", swarm::Fields{{"reason", "cancelled"}});
      return base::Fail(*ctx_.Err());
    }
    if (shutdown_) {
      reason = "shutdown";
      break;
    }
    std::optional<std::string> line = inbox.Receive(loop_);
    if (!line) {
      if (ctx_.Done() || shutdown_) continue;
      reason = "inbox-closed";
      break;
    }
    handleLine(*line);
  }
  stopPrompt();
  em_.emit("agent_stopped", swarm::Fields{{"reason", reason}});
  return {};
}

void swarmChild::handleLine(const std::string& line) {
  if (line == "shutdown") {
    shutdown_ = true;
    loop_.Cancel();
  } else if (line == "cancel") {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_->Cancel();
  } else if (line.starts_with("user ")) {
    startPrompt(line.substr(5));
  } else {
    em_.emit("error", swarm::Fields{{"message", "unknown supervisor message: " + truncateForLog(line, 200)}});
  }
}

void swarmChild::startPrompt(const std::string& text) {
  std::optional<base::Context> turn;
  int step;
  {
    std::lock_guard lk(mu_);
    if (busy_) {
      em_.emit("error", swarm::Fields{{"message", "agent busy; send 'cancel' first"}});
      return;
    }
    busy_ = true;
    step = ++turn_;
    turn = base::Context::WithCancel(ctx_);
    cancel_ = turn;
  }
  // The previous task has left its turn already; joining it only waits for its thread to end.
  if (prompt_.joinable()) prompt_.join();
  prompt_ = std::jthread([this, turn = *turn, step, text] { runPrompt(turn, step, text); });
}

void swarmChild::runPrompt(const base::Context& turn, int step, const std::string& text) {
  em_.emit("turn_start", swarm::Fields{{"step", step}});
  const size_t before = agent_.Messages().size();
  auto r = agent_.Prompt(turn, text, {}, [this](const core::AgentEvent& ev) {
    em_.emit(std::string(core::Type(ev)), FieldsOf(headless::EventToJSON(ev)));
  });
  if (auto warning = cli::writeNewTranscriptLocked(&agent_, session_, before)) cli::SayWarnings(std::cerr, {*warning});
  {
    // Idle before "turn_end" is written: a parent that answers it with the next prompt at once
    // must not be told the agent is busy. The next prompt's task starts only after this one has
    // ended (startPrompt joins it), so its lines still come after this "turn_end".
    std::lock_guard lk(mu_);
    busy_ = false;
    cancel_.reset();
  }
  em_.emit("turn_end", swarm::Fields{{"step", step}, {"error", r ? std::string() : r.error().Text()}});
}

void swarmChild::stopPrompt() {
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_->Cancel();
  }
  if (prompt_.joinable()) prompt_.join();
}

}  // namespace pellix::swarmchild
