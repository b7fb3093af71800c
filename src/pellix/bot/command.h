// The harness's `telegram-bot` subcommand (alias `tg`): setup, status, run in the foreground,
// start in the background as a detached daemon with a PID file and a log file, stop, logs and
// reset. InstallTelegramBot plugs it into the harness entry.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/bot/engine.h"
#include "pellix/bot/runner.h"
#include "pellix/cli/args.h"
#include "pellix/cli/run.h"

namespace pellix::bot {

// What `telegram-bot run` takes from the run setup: the engine (agent and session) and what the
// status text shows. `refresh` runs before every turn (new credentials and model, then the
// runner's UpdateRuntimeConfig); `close` runs on the way out (the session).
struct TurnSetup {
  std::shared_ptr<TurnEngine> engine;
  std::string provider;
  std::string model;
  std::string auth_method;
  std::string cwd;
  std::function<base::Result<void>(Runner&)> refresh;
  std::function<void()> close;
};
using TurnSetupHook = std::function<base::Result<TurnSetup>(const cli::Args& args, std::string_view version)>;
// Installed by the run setup. Empty: the bot runs with UnavailableEngine and the flags' provider,
// model and directory.
TurnSetupHook& RunSetupHook();

// The streams the subcommand talks through; the process's own by default (tests replace them).
struct CommandIO {
  std::istream* in;
  std::ostream* out;
  std::ostream* err;
};
CommandIO& IO();

// Set in the environment of the daemon that `start` launches: that process neither makes nor
// prints a pairing code (its output goes to the log file; `start` showed one).
inline constexpr std::string_view kDetachedEnv = "PELLIX_BOT_DETACHED";
// Set with kDetachedEnv: the descriptor on which the daemon tells `start` that its set-up passed
// (one byte, then closed); its end unwritten means the daemon ended before.
inline constexpr std::string_view kReadyFDEnv = "PELLIX_BOT_READY_FD";

// nullopt when `words` do not start with a bot kind's name.
cli::SubcommandResult runBotCommand(const std::vector<std::string>& words, std::string_view version);

// The kind's help text.
std::string TelegramBotHelp();
std::string maskToken(std::string_view token);

// Sets cli::RunHooks().bot.
void InstallTelegramBot();

}  // namespace pellix::bot
