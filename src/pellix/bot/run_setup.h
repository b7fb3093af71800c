// The bot's run setup: the harness agent a `telegram-bot run` works with, resolved like any run
// (a credential required), with its session and a refresh that picks up new credentials and a
// changed model before each turn.
#pragma once

#include <string_view>

#include "base/error.h"
#include "pellix/bot/command.h"
#include "pellix/cli/args.h"

namespace pellix::bot {

base::Result<TurnSetup> AgentRunSetup(const cli::Args& args, std::string_view version);

// Puts AgentRunSetup into RunSetupHook().
void InstallRunSetup();

}  // namespace pellix::bot
