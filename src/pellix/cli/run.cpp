/*
 * Takes a command line from its words to a running mode. Run offers the words to the subcommand
 * families and falls back to runWithArgsRaw, which parses flags, prepares the catalogue and passes
 * the Args to runWithArgs to pick a mode. RunWithTerminalOptions is a separate way in for a host
 * program's terminal and skips the families. Both flag paths open a RefreshScope before preparing
 * the catalogue, so a background listing is stopped when they return.
 */
#include "pellix/cli/run.h"

#include "pellix/cli/pellixfile_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/fs.h"
#include "cli/command.h"
#include "pellix/cli/help.h"
#include "pellix/cli/model_files.h"
#include "pellix/selfcmd/selfcmd.h"

namespace pellix::cli {

namespace {

base::Error NotAvailable(std::string_view what) {
  return base::Error(std::string(what) + " is not available in this build", base::ErrorKind::kUnsupported);
}

void PrepareCatalog() {
  if (const auto& prepare = RunHooks().prepare_catalog) {
    prepare();
  } else {
    prepareRuntimeCatalog();
  }
}

}  // namespace

// Built on the first call and handed out by mutable reference without a lock, which is why hooks
// must be installed before runs begin.
Hooks& RunHooks() {
  // The portable-agent package sits below this one, so its subcommands are always here.
  static Hooks hooks = [] {
    Hooks h;
    h.pellixfile = PellixfileCommand;
    return h;
  }();
  return hooks;
}

base::Result<void> Run(const std::vector<std::string>& words, std::string_view version) {
  TakeInheritedEnvironment();
  const Hooks& h = RunHooks();
  for (const SubcommandHandler* family : {&h.bot, &h.ext, &h.update, &h.pellixfile}) {
    if (!*family) continue;
    // The condition tests whether the family answered, not whether it succeeded: an error from a
    // family also ends the search, and later families never see the words.
    if (SubcommandResult r = (*family)(words, version)) return std::move(*r);
  }
  // The families this build does not carry still own their words.
  if (!words.empty()) {
    const std::string& w = words[0];
    if (!h.bot && (w == "telegram-bot" || w == "tg")) return base::Fail(NotAvailable(pellix::selfcmd::CommandName() + " " + w));
    if (!h.ext && w == "ext") return base::Fail(NotAvailable(pellix::selfcmd::CommandName() + " ext"));
    if (!h.update && w == "update") return base::Fail(NotAvailable(pellix::selfcmd::CommandName() + " update"));
    if (!h.pellixfile && (w == "run" || w == "pack" || w == "verify" || w == "inspect")) {
      return base::Fail(NotAvailable(pellix::selfcmd::CommandName() + " " + w));
    }
  }
  return runWithArgsRaw(words, version);
}


// Works on a copy because TakeInheritedAPIKey may change the arguments it is given. Without a base
// URL the empty endpoint is still stored, which clears one left by an earlier call.
void FollowRunEndpoint(const Args& args) {
  std::optional<RunEndpoint> endpoint;
  if (!args.BaseURL.empty()) {
    Args run = args;
    TakeInheritedAPIKey(run);
    endpoint = RunEndpoint{run.Provider, run.BaseURL, run.APIKey};
  }
  SetRefreshRunEndpoint(std::move(endpoint));
}

// The catalog for a run: its background listing follows the run's own endpoint.
static void prepareCatalogFor(const Args& args) {
  // Must come first: preparation can start the refresh thread, which reads the endpoint when it
  // runs.
  FollowRunEndpoint(args);
  PrepareCatalog();
}

base::Result<void> runWithArgsRaw(const std::vector<std::string>& words, std::string_view version) {
  std::vector<std::string> w = words;
  // Only the first word is rewritten; "rpc" further along reaches the parser unchanged.
  if (!w.empty() && w[0] == "rpc") w[0] = "--rpc";
  auto args = ParseArgs(w);
  if (!args) {
    PrintHelp(version);
    return base::Fail(std::move(args).error());
  }
  // Help and version return before the catalogue is touched, so they start no background refresh.
  if (args->Help) {
    PrintHelp(version, /*asked=*/true);
    return {};
  }
  if (args->Version) {
    std::cout << "pellix " << version << "\n" << std::flush;
    return {};
  }
  // Declared before preparation so that each return below cancels and joins the refresh.
  RefreshScope refresh;
  prepareCatalogFor(*args);
  if (args->ListModels) {
    printModels();
    return {};
  }
  return runWithArgs(version, std::move(*args));
}

base::Result<void> runWithArgs(std::string_view version, Args args) {
  TakeInheritedAPIKey(args);
  if (args.Mode == kModeSwarmAgent) {
    // Bounds are applied before a runner is chosen; if that fails, the mode never starts.
    if (auto bounds = ApplyChildBounds(args); !bounds) return bounds;
  }
  const Hooks& h = RunHooks();
  const base::Context ctx = base::Context::Background();
  // Stays null for a mode not matched below, which then goes to the interactive hook. A non-null
  // pointer may still refer to an empty hook, hence the second test at the call.
  const ModeRunner* runner = nullptr;
  if (args.Mode == kModeRPC) {
    runner = &h.rpc;
  } else if (args.Mode == kModeJSON) {
    runner = &h.json;
  } else if (args.Mode == kModePrint) {
    runner = &h.print;
  } else if (args.Mode == kModeSwarmAgent) {
    runner = &h.swarm_agent;
  }
  if (runner != nullptr) {
    base::Result<void> r = *runner ? (*runner)(ctx, version, args) : base::Fail(NotAvailable(args.Mode + " mode"));
    if (!r && (args.Mode == kModeRPC || args.Mode == kModeJSON)) {
      // Their readers take standard output as JSON lines only (JSON mode has already written its
      // error line there), and the caller would print the error there too: it goes to standard
      // error alone.
      std::cerr << talmo::cli::FailureLine(r.error());
      // Does not return, so the caller's RefreshScope destructor is skipped and nothing waits for
      // the listing.
      ExitNow(1);
    }
    if (!r && (args.Mode == kModePrint || args.Mode == kModeSwarmAgent)) {
      // Standard output is the answer (a parent's event stream for a sub-agent): the failure is
      // said once, on standard error, and the caller only takes the status.
      std::cerr << talmo::cli::FailureLine(r.error()) << std::flush;
      // A normal return, unlike the exit above: scopes unwind and the status 1 travels up as an
      // error.
      return std::unexpected(talmo::cli::QuietExit(1));
    }
    return r;
  }
  if (!h.interactive) return base::Fail(NotAvailable("interactive mode"));
  return h.interactive(ctx, version, nullptr, OnReady(), args);
}

base::Result<void> RunWithTerminalOptions(const std::optional<base::Context>& ctx, const std::vector<std::string>& words,
                                          std::string_view version, pellix::tui::Terminal* terminal,
                                          const OnReady& on_ready, const std::string& initial_prompt) {
  if (terminal == nullptr) return base::Fail("embedded terminal is nil");
  TakeInheritedEnvironment();
  auto args = ParseArgs(words);
  if (!args) return base::Fail(std::move(args).error());
  if (!initial_prompt.empty()) args->Prompt = initial_prompt;
  // Checked before the catalogue is prepared, so a refused request starts no background work.
  if (args->Help || args->Version || args->ListModels || args->Mode != kModeInteractive) {
    return base::Fail("embedded terminal supports Pellix interactive mode only");
  }
  TakeInheritedAPIKey(*args);
  RefreshScope refresh;
  prepareCatalogFor(*args);
  const Hooks& h = RunHooks();
  if (!h.interactive) return base::Fail(NotAvailable("interactive mode"));
  return h.interactive(ctx.value_or(base::Context::Background()), version, terminal, on_ready, *args);
}

// Flushing has to be explicit, since _exit runs neither atexit handlers nor static destructors and
// would drop buffered output.
void ExitNow(int status) {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::_exit(status);
}

base::Result<std::string> readAllStdin() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return base::Fail(base::ErrnoError("stat stdin", errno));
  // A character device gives an empty string at once, so a run at a terminal does not block
  // waiting for input. Pipes and files are read to their end.
  if (S_ISCHR(st.st_mode)) return std::string();
  std::string out;
  char buf[65536];
  for (;;) {
    // A read may return less than the buffer holds, so only zero ends the loop: 100000 bytes can
    // arrive as 65536, then 34464, then 0. An interrupted read is retried; another error discards
    // what was collected.
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read stdin", errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace pellix::cli
