// The half of `telegram-bot run`'s setup that follows the run setup: given the harness agent the
// run setup built, open the bot's session (unless --no-session) and persist the agent's
// transcript, usage and compactions into it, and hand the runner an engine over the agent.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pellix/bot/command.h"
#include "pellix/cli/args.h"
#include "pellix/core/agent.h"
#include "pellix/session/session.h"

namespace pellix::bot {

struct AgentRun {
  std::shared_ptr<core::Agent> agent;
  std::string provider;
  std::string model;
  std::string auth_method;
  // Before every turn: resolve again (credentials refreshed on disk, model changed in the
  // configuration), give the agent the new client and model and tell the runner
  // (UpdateRuntimeConfig). May be empty.
  std::function<base::Result<void>(core::Agent&, Runner&)> refresh;
};

// Sessions of the bot live under `home` (never under --session-root or --chat-db), filed by the
// --cwd directory. With --continue the newest one of that directory is reopened and its
// transcript given to the agent; without it, or when there is none, a new one is made.
base::Result<session::Session> openOrCreateSessionForBot(core::Agent& agent, std::string_view home,
                                                         std::string_view version, const cli::Args& args,
                                                         std::string_view provider, std::string_view model);

// The TurnSetup for `run`. A session that cannot be opened is reported on `err` ("session: ...")
// and the bot runs without one.
TurnSetup AgentTurnSetup(AgentRun run, std::string_view home, const cli::Args& args, std::string_view version,
                         std::ostream& err);

}  // namespace pellix::bot
