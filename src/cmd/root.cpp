/*
 * Builds the root command and carries out the start-up work shared by the commands below it. Flag
 * values are parsed into one static struct, which the initialiser reads for the config path and
 * the pre-run reads for the log set-up. The global store sees the same flags through bindings that
 * look at them only when asked. Start-up also depends on which command is running: those that work
 * inside an agent's directory are recognised by their path below the root and skip its .env file.
 */
#include "cmd/root.h"

#include <algorithm>

#include "agentpolicy/agentpolicy.h"
#include "cmd/beads_bootstrap.h"
#include "cmd/config_file.h"
#include "cmd/state.h"
#include "globalconfig/dotenv.h"

namespace talmo::cmd {

RootFlagValues& RootFlags() {
  static RootFlagValues flags;
  return flags;
}

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(
      "talmo", "TALMO Network CLI tool for blockchain and model operations",
      "TALMO Network CLI is a comprehensive command-line interface for interacting with the TALMO "
      "ecosystem.\nIt enables developers to manage wallets, register capabilities, forge models, "
      "and interact with the blockchain ecosystem.");
  root->persistent_pre_run = rootPersistentPreRun;
  // The raw pointer stays good when the unique_ptr is moved to the caller, since the command
  // object itself does not move. Running() is asked when the initialiser fires, not here.
  root->OnInitialize([r = root.get()] { initConfig(r->Running()); });

  RootFlagValues& v = RootFlags();
  // The flags below are given the addresses of these fields, so each root built shares the same
  // storage, and building another one resets what an earlier one had parsed.
  v = RootFlagValues{};
  cli::FlagSet& pf = root->PersistentFlags();
  pf.String(&v.config, "config", "", "config file (default is $HOME/.talmo.yaml)");
  pf.String(&v.node_url, "node-url", "", "URL of the ZADODUREDE node");
  pf.Bool(&v.verbose, "verbose", false, "enable verbose logging");
  pf.String(&v.log_level, "log-level", "info", "set logging level (debug, info, warn, error)");
  pf.String(&v.log_format, "log-format", "text", "set logging format (text, json)");
  pf.String(&v.ai_provider, "ai-provider", "openai", "AI provider to use (openai, anthropic)");
  pf.String(&v.ai_model, "ai-model", "", "AI model to use for generation");
  pf.Bool(&v.tui, "tui", false, "enable terminal UI mode with the built-in full-screen terminal interface");
  pf.String(&v.theme, "theme", "default", "set UI theme (default, dark, light, high-contrast, brux)");
  pf.String(&v.color_mode, "color-mode", "256", "set color mode (16, 256, truecolor)");
  pf.Bool(&v.no_animations, "no-animations", false, "disable UI animations");
  pf.Bool(&v.no_graphics, "no-graphics", false, "disable inline bitmap rendering of PTY panels");

  AttachCommandFamilies(*root);
  return root;
}

void BindRootFlags(cli::Command& root, globalconfig::Store& store) {
  // The flags config, verbose and no-graphics have no key here; code that needs them reads
  // RootFlags().
  static constexpr std::pair<const char*, const char*> kBindings[] = {
      {"node_url", "node-url"},         {"log_level", "log-level"},
      {"log_format", "log-format"},     {"ai.provider", "ai-provider"},
      {"ai.default_model", "ai-model"}, {"ui.enable_tui", "tui"},
      {"ui.theme", "theme"},            {"ui.color_mode", "color-mode"},
      {"ui.animation_speed", "no-animations"},
  };
  for (auto [key, name] : kBindings) {
    cli::Flag* f = root.PersistentFlags().Lookup(name);
    if (!f) continue;
    // The lambdas hold the flag's pointer and run later, so a binding made before parsing still
    // reports the parsed value. `changed` tells a flag given by the user from one left at its
    // default.
    store.BindFlag(key, globalconfig::FlagBinding{
                            [f] { return f->changed; },
                            [f] { return f->ValueText(); },
                            f->default_text,
                        });
  }
}

cli::Command& Root() {
  // The static's initialiser runs once even with concurrent first calls, so the flags are bound to
  // the global store a single time.
  static std::unique_ptr<cli::Command> root = [] {
    auto r = NewRootCommand();
    BindRootFlags(*r, globalconfig::Global());
    return r;
  }();
  return *root;
}

bool NamesAGuardCommand(const std::vector<std::string>& words) {
  static const std::vector<std::vector<std::string>> guards = {{"hook", "claude-code"}, {"pty", "run"}, {"git-credential"}};
  for (const auto& g : guards) {
    // The size test comes first because std::equal reads as many words as the guard has. {"pty",
    // "run", "x"} matches, {"pty"} does not.
    if (words.size() >= g.size() && std::equal(g.begin(), g.end(), words.begin())) return true;
  }
  return false;
}

std::vector<std::string> CommandWords(const cli::Command* cmd) {
  std::vector<std::string> words;
  if (cmd == nullptr) return words;
  // The walk goes from leaf to root, so each name is put in front: "claude-code", then "hook"
  // before it. The root has no parent and ends the loop without being added.
  for (const cli::Command* c = cmd; c->Parent() != nullptr; c = c->Parent()) words.insert(words.begin(), c->Name());
  return words;
}

bool RunsInsideTheAgentsWorkspace(const cli::Command* cmd) {
  // With no known command, or the root itself, the answer is false, so initConfig goes on to read
  // .env.
  if (cmd == nullptr || cmd->Parent() == nullptr) return false;
  return NamesAGuardCommand(CommandWords(cmd));
}

std::string DotEnvLeftOutMessage(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  std::string allowed;
  for (std::string_view n : globalconfig::DotEnvAllowedNames()) allowed += (allowed.empty() ? "" : ", ") + std::string(n);
  return "Not applied from .env: " + list + " (a .env file sets only how talmo looks: " + allowed +
         "; export anything else in your own environment)";
}

void initConfig(const cli::Command* running) {
  base::log::Logger& log = CommandLogger();

  ensureBeadsAtStartup(running);

  // A failure here is only logged; start-up continues without the defaults.
  if (auto dir = agentpolicy::EnsureGlobalDefaults(); !dir) {
    log.Warn("Could not initialize global agent policies: " + dir.error().Text());
  } else {
    log.Debug("Global agent policies: " + dir->string());
  }

  // Loaded ahead of the store set-up below, so that variables taken from .env are already in the
  // environment when the config file is chosen and the store turns to it.
  if (!RunsInsideTheAgentsWorkspace(running)) {
    std::vector<std::string> left_out;
    if (globalconfig::LoadDotEnv(".env", &left_out)) log.Debug("Loaded environment variables from .env");
    if (!left_out.empty()) log.Warn(DotEnvLeftOutMessage(left_out));
  }

  globalconfig::Store& store = globalconfig::Global();
  if (auto file = ChooseConfigFile(store, RootFlags().config, &log)) store.SetConfigFile(*file);
  store.AutomaticEnv(true);
  if (store.ReadInConfig()) log.Debug("Using config file: " + store.ConfigFileUsed().string());
}

void rootPersistentPreRun(cli::Command&, const std::vector<std::string>&) {
  using base::log::Level;
  const RootFlagValues& v = RootFlags();
  const std::string& log_level = v.log_level;
  const std::string& log_format = v.log_format;
  Level level = Level::kInfo;
  // --verbose beats --log-level: given with `--log-level error` it still yields debug. A level
  // that matches no branch, "info" included, stays at info.
  if (v.verbose) {
    level = Level::kDebug;
  } else if (log_level == "debug") {
    level = Level::kDebug;
  } else if (log_level == "warn") {
    level = Level::kWarn;
  } else if (log_level == "error") {
    level = Level::kError;
  }
  base::log::Logger& log = CommandLogger();
  log.SetLevel(level);
  // Every value other than exactly "json" selects the full text format.
  log.SetFormat(log_format == "json" ? base::log::Format::kJSON : base::log::Format::kTextFull);
}

}  // namespace talmo::cmd
