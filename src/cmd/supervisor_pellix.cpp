/*
 * Puts the Pellix harness behind two commands that share one handler path. The commands leave
 * their words unparsed and pass them to runPellixSupervisor, which first refuses an interactive
 * run without a terminal, then lets workspacePellixArgs add the missing workspace options, and
 * finally enters the harness in this process. Words that begin with a harness subcommand family
 * skip both the terminal check and the fitting.
 */
#include "cmd/supervisor_pellix.h"

#include "pellix/selfcmd/selfcmd.h"

#include <filesystem>

#include <unistd.h>

#include "base/fs.h"
#include "base/term.h"
#include "base/text.h"
#include "pellix/cli/args.h"
#include "pellix/cli/run.h"

namespace talmo::cmd {

namespace {

constexpr const char* kSupervisorLong =
    "The supervisor drives a coding-agent session through a declarative phase\n"
    "graph (plan → review → develop → commit → review → loop-or-complete), with\n"
    "evidence-based phase advancement, agent fallback chains, bounded retries, and\n"
    "a recovery cycle circuit breaker.\n"
    "\n"
    "Every phase transition is gated by artifacts recorded in the active\n"
    "vuz.Workspace session — never agent self-report or exit code. This is the\n"
    "core loop that turns TALMO's existing single-shot commands into an\n"
    "autonomous, auditable supervision pipeline.\n"
    "\n"
    "With no workflow subcommand, supervisor opens the complete Pellix coding-agent\n"
    "TUI in-process. Use 'talmo supervisor pellix [args...]' for unambiguous access to\n"
    "every Pellix CLI mode and subcommand.";

// The version every caller in this program hands the harness.
constexpr std::string_view kPellixVersion = "0.0.0";

// Accepts both spellings: "--cwd" as a word of its own and "--cwd=/w". The "=" is part of the
// prefix, so a longer name such as "--cwdx" does not match.
bool HasFlag(const std::vector<std::string>& args, std::string_view name) {
  const std::string with_eq = std::string(name) + "=";
  for (const std::string& a : args) {
    if (a == name || base::text::HasPrefix(a, with_eq)) return true;
  }
  return false;
}

std::string JoinClean(const std::string& base_dir, std::initializer_list<const char*> parts) {
  std::filesystem::path p(base_dir);
  for (const char* part : parts) p /= part;
  return base::fs::CleanPath(p.string());
}

std::unique_ptr<cli::Command> NewSupervisorGroup() {
  auto c = std::make_unique<cli::Command>("supervisor [pellix arguments...]", "Open the native Pellix supervisor",
                                          kSupervisorLong);
  // With parsing off, options such as --cwd arrive in the handler as plain words instead of being
  // rejected as unknown flags of this command.
  c->disable_flag_parsing = true;
  // The harness prints its own help on bad words; the command's usage would only bury it.
  c->silence_usage = true;
  c->handler = [](cli::Command&, const std::vector<std::string>& args) { return runPellixSupervisor(args); };
  return c;
}

}  // namespace

// Looking for an existing child first makes the call repeatable: families may ask for the group in
// whatever order they are attached, and they share one node. The tree owns it; callers get only a
// reference.
cli::Command& SupervisorCommand(cli::Command& root) {
  if (cli::Command* existing = root.FindChild("supervisor")) return *existing;
  return root.AddCommand(NewSupervisorGroup());
}

std::unique_ptr<cli::Command> NewSupervisorPellixCommand() {
  auto c = std::make_unique<cli::Command>("pellix [pellix arguments...]",
                                          "Run the complete Pellix coding-agent CLI as the TALMO supervisor");
  c->aliases = {"ui", "tui"};
  c->disable_flag_parsing = true;
  // The harness prints its own help on bad words; the command's usage would only bury it.
  c->silence_usage = true;
  c->handler = [](cli::Command&, const std::vector<std::string>& args) { return runPellixSupervisor(args); };
  return c;
}

// The flag in the result tells an absent name from an empty value. For "--cwd", the words
// {"--cwd=/a", "--cwd", "/b"} give "/a", as the first match wins, while {"--cwd"} alone gives an
// empty string and true.
std::pair<std::string, bool> flagValue(const std::vector<std::string>& args, std::string_view name) {
  const std::string with_eq = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) return {i + 1 < args.size() ? args[i + 1] : std::string(), true};
    if (base::text::HasPrefix(args[i], with_eq)) return {args[i].substr(with_eq.size()), true};
  }
  return {std::string(), false};
}

namespace {

// The harness's subcommand families: they take their own words.
bool NamesASubcommandFamily(const std::vector<std::string>& args) {
  // Only the first word is compared, so "run" later in the list, for instance inside a prompt,
  // does not turn the fitting off.
  static constexpr std::string_view kPassThrough[] = {"tg",           "bot",  "ext",    "run",    "update",
                                                      "telegram-bot", "pack", "verify", "inspect"};
  if (args.empty()) return false;
  for (auto w : kPassThrough) {
    if (args[0] == w) return true;
  }
  return false;
}

}  // namespace

// In "/w", the words {"rpc", "--chat-db=x"} become {"rpc", "--cwd", "/w", "--session-root",
// "/w/.talmo/pellix", "--chat-db=x"}. Options already given are neither repeated nor changed.
std::vector<std::string> workspacePellixArgs(const std::vector<std::string>& args) {
  if (NamesASubcommandFamily(args)) return args;
  const bool has_cwd = HasFlag(args, "--cwd");
  const bool has_root = HasFlag(args, "--session-root");
  const bool has_db = HasFlag(args, "--chat-db");
  std::string dir = ".";
  std::error_code ec;
  // If the current directory cannot be read, "." stays as the starting point.
  if (auto cwd = std::filesystem::current_path(ec); !ec) dir = cwd.string();
  if (has_cwd) {
    // A given --cwd also moves the default session root and chat database, so state stays beside
    // the workspace it belongs to. A blank value is ignored here and the current directory is used
    // for those defaults.
    if (auto [value, found] = flagValue(args, "--cwd"); found && !base::text::TrimSpace(value).empty()) dir = value;
  }
  if (auto abs = base::fs::AbsPath(dir)) dir = *abs;

  std::vector<std::string> out;
  // "rpc" names the mode only as the first word: it stays in front of the added options.
  const bool rpc_first = !args.empty() && args[0] == "rpc";
  if (rpc_first) out.push_back(args[0]);
  if (!has_cwd) {
    out.push_back("--cwd");
    out.push_back(dir);
  }
  if (!has_root) {
    out.push_back("--session-root");
    out.push_back(JoinClean(dir, {".talmo", "pellix"}));
  }
  if (!has_db) {
    out.push_back("--chat-db");
    out.push_back(JoinClean(dir, {".talmo", "ui", "chat.db"}));
  }
  // The leading "rpc" was already copied, so the rest starts one word later in that case.
  out.insert(out.end(), args.begin() + (rpc_first ? 1 : 0), args.end());
  return out;
}

// Parses the words only to learn which mode they ask for. Help, version, model listing and the
// headless modes pass without a terminal.
base::Result<void> requireTerminalForInteractive(const std::vector<std::string>& args, bool terminal) {
  if (terminal || NamesASubcommandFamily(args)) return {};
  std::vector<std::string> words = args;
  // The parser is given the option spelling of a leading "rpc", so the mode is recognised. This
  // changes a local copy; the words that run later are untouched.
  if (!words.empty() && words[0] == "rpc") words[0] = "--rpc";
  auto parsed = pellix::cli::ParseArgs(words);
  // A bad word is the harness's to report, with its help.
  if (!parsed || parsed->Help || parsed->Version || parsed->ListModels ||
      parsed->Mode != pellix::cli::kModeInteractive) {
    return {};
  }
  return base::Fail(
      "talmo supervisor pellix needs a terminal for its interactive mode, and standard input or output is not "
      "one; without a terminal run a headless mode: -p \"<prompt>\" (prints the final text), --json \"<prompt>\" "
      "(one JSON event per line) or rpc (a JSON-RPC loop on standard input and output)");
}

base::Result<void> runPellixSupervisor(const std::vector<std::string>& args) {
  // The full-screen interface would wait for keys that never come.
  TALMO_TRY(requireTerminalForInteractive(
      args, base::term::IsTerminal(STDIN_FILENO) && base::term::IsTerminal(STDOUT_FILENO)));
  // The terminal check above works on the words as typed; only the harness run receives the fitted
  // ones.
  const std::vector<std::string> words = workspacePellixArgs(args);
  return pellix::selfcmd::withSelfPrefix([&] { return pellix::cli::Run(words, kPellixVersion); });
}

}  // namespace talmo::cmd
