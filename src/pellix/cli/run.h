// The harness entry: subcommand families first, then the flag-level entry that answers --help,
// --version and --list-models itself and hands everything else to one of five run modes.
//
// The run modes and subcommand families live in packages built on this one; each plugs into
// RunHooks() at program start-up. A mode or family whose hook is empty reports that it is not
// available in this build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/cli/args.h"

namespace pellix::tui {
class Terminal;
}
namespace pellix::modes {
class Interactive;
}

namespace pellix::cli {

namespace base = talmo::base;

// A subcommand family's answer: nullopt when the words are not its own, else its result.
using SubcommandResult = std::optional<base::Result<void>>;
using SubcommandHandler =
    std::function<SubcommandResult(const std::vector<std::string>& words, std::string_view version)>;

// A headless run mode.
using ModeRunner = std::function<base::Result<void>(const base::Context& ctx, std::string_view version, const Args& args)>;
// Called once with the interactive mode when it has been built, before its loop starts.
using OnReady = std::function<void(pellix::modes::Interactive&)>;
// The interactive mode; `terminal` null means the process's own terminal.
using InteractiveRunner = std::function<base::Result<void>(const base::Context& ctx, std::string_view version,
                                                           pellix::tui::Terminal* terminal, const OnReady& on_ready,
                                                           const Args& args)>;

struct Hooks {
  // Tried in this order before any flag is parsed.
  SubcommandHandler bot;         // "telegram-bot", "tg"
  SubcommandHandler ext;         // "ext"
  SubcommandHandler update;      // "update"
  SubcommandHandler pellixfile;  // "run", "pack", "verify", "inspect"
  // The run modes.
  ModeRunner rpc;
  ModeRunner json;
  ModeRunner print;
  ModeRunner swarm_agent;
  InteractiveRunner interactive;
  // Catalogue preparation before a run; empty: prepareRuntimeCatalog.
  std::function<void()> prepare_catalog;
};

// The process's hooks. Install them at start-up, before the first Run.
Hooks& RunHooks();

// The harness entry. The caller prints a returned error.
base::Result<void> Run(const std::vector<std::string>& words, std::string_view version);
// The flag-level entry: "rpc" as first word means --rpc; a parse error prints the help screen.
base::Result<void> runWithArgsRaw(const std::vector<std::string>& words, std::string_view version);
// Points the background model listing at the run's own endpoint (with the key the run uses)
// rather than the provider's public host when `args` gives a base URL; call before the catalogue
// is prepared.
void FollowRunEndpoint(const Args& args);
// Runs the mode `args` names, with a fresh background context. A run without --api-key takes the
// key a parent harness put into PELLIX_API_KEY.
base::Result<void> runWithArgs(std::string_view version, Args args);
// The interactive mode on a host program's terminal; nothing else is accepted there. A non-empty
// `initial_prompt` is the first input as typed: it never passes the flag parser, so a prompt
// that begins with "-" stays text.
base::Result<void> RunWithTerminalOptions(const std::optional<base::Context>& ctx, const std::vector<std::string>& words,
                                          std::string_view version, pellix::tui::Terminal* terminal,
                                          const OnReady& on_ready, const std::string& initial_prompt = {});

// Ends the process with `status` once the standard streams are flushed, without running
// destructors under threads that may still be going.
[[noreturn]] void ExitNow(int status);

// All of standard input, or "" when it is a console.
base::Result<std::string> readAllStdin();

}  // namespace pellix::cli
