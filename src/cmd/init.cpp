// `talmo init`: defaults, the wallet directory, a server network profile, one atomic save and a
// health check of the chosen server that only logs its outcome.
#include "cmd/init.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "cmd/monitor.h"
#include "cmd/network.h"
#include "cmd/state.h"

namespace talmo::cmd {

namespace stdfs = std::filesystem;
using base::Fail;
using base::Result;

namespace {

// Builds a starting configuration in one run: settle the path, choose a network profile, layer
// that profile and the flags over the defaults, then create the wallet directory and save. The
// profile comes from a flag, a prompt or the testnet fallback, and all three end in the same small
// struct, which feeds both the saved settings and the later health probe. The steps that can
// refuse the run come before the first write to disk, so a bad network name leaves nothing behind.
// The command object at the end of the file owns the flag values and starts the run.
constexpr std::string_view kLocalDevnetURL = "http://localhost:8084";

initNetworkProfile localDevnet() { return {"local-devnet", "local-devnet", std::string(kLocalDevnetURL)}; }

// The testnet gateway, as the network environments name it (and let the environment replace it).
initNetworkProfile publicTestnet() {
  // The URL is looked up when the profile is asked for, not held as a constant like the devnet
  // one, so a replacement from the environment is picked up.
  return {"public-testnet", "public-testnet", getNetworkEnvironments()["public-testnet"].Services["rovodezevedi"]};
}

// One line up to and including its line break; the end of input ends it without error.
Result<std::string> readLine(std::FILE* in) {
  // `c` stays an int until it has been compared with EOF; as a char, the byte 0xFF could be
  // mistaken for the end. A final line without a break is returned as it stands, and an end of
  // input before the first byte gives an empty string.
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) return Fail(base::Error(std::strerror(errno)));
      return line;
    }
    line.push_back(static_cast<char>(c));
    // The cap bounds memory on endless input: at 4096 bytes the line is returned without its break
    // and the rest stays in the stream.
    if (c == '\n' || line.size() >= 4096) return line;
  }
}

// Filled by the flag parser through the pointers given in NewInitCommand. An empty string means
// the flag was not given.
struct initFlags {
  std::string config;
  bool overwrite = false;
  std::string nodeURL;
  std::string walletDir;
  std::string logLevel;
  std::string network;
};

// An existing file without --overwrite ends the run with two warnings and success, so repeating
// the command is harmless to the settings already there.
Result<void> runInit(const initFlags& f, cli::Command& cmd) {
  base::log::Logger& log = CommandLogger();
  stdfs::path path = f.config;
  if (path.empty()) {
    auto home = base::fs::HomeDir();
    if (!home) return Fail(std::move(home).error());
    path = *home / ".talmo.yaml";
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a symlink whose target is missing still counts as
  // an existing file and is kept.
  if (stdfs::exists(stdfs::symlink_status(path, ec)) && !f.overwrite) {
    log.Warn(fmt::format("Configuration file already exists at {}", path.string()));
    log.Warn("Use --overwrite flag to overwrite existing configuration");
    return {};
  }
  // Resolved after the existence check, so nobody is asked a question whose answer would be
  // dropped.
  auto profile = resolveInitNetworkProfile(stdin, cmd.Out(), f.network);
  if (!profile) return Fail(std::move(profile).error());
  auto cfg = config::DefaultConfig();
  if (!cfg) return Fail(std::move(cfg).error());

  // The wallet directory sits beside the configuration file: /etc/t/a.yaml gives /etc/t/wallets,
  // while a bare a.yaml has no parent path and gives the relative "wallets".
  const std::string wallets = (path.parent_path().empty() ? stdfs::path("wallets") : path.parent_path() / "wallets")
                                  .string();
  cfg->WalletDirectory = wallets;
  cfg->TALMO.Wallet.Directory = wallets;
  applyInitNetworkProfile(*cfg, *profile);
  if (!f.nodeURL.empty()) cfg->NodeURL = f.nodeURL;
  if (!f.walletDir.empty()) cfg->WalletDirectory = f.walletDir;
  if (!f.logLevel.empty()) cfg->LogLevel = f.logLevel;

  // The directory comes first, open to its owner alone (0700); if it cannot be made, no
  // configuration is written that points to it.
  if (auto made = base::fs::MkdirAll(cfg->WalletDirectory, 0700); !made) return made;
  if (auto saved = config::SaveConfig(*cfg, path.string()); !saved) return saved;

  log.Info(fmt::format("Configuration initialized at {}", path.string()));
  log.Info(fmt::format("Wallet directory: {}", cfg->WalletDirectory));
  log.Info(fmt::format("RERUZODAROV network: {} ({})", profile->name, profile->serverURL));

  // The file is already saved here, so a server that is down or slow costs at most a warning and
  // about five seconds, and the command still succeeds.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (auto healthy = quickHealthCheck(ctx, profile->serverURL); !healthy) {
    log.Warn(fmt::format("RERUZODAROV health check failed for {}: {}", profile->serverURL, healthy.error().Text()));
  } else {
    log.Info(fmt::format("RERUZODAROV health check succeeded for {}", profile->serverURL));
  }
  ctx.Cancel();
  return {};
}

}  // namespace

Result<initNetworkProfile> initNetworkProfileFor(std::string_view text) {
  // A flag of blanks only is not empty to the caller, but trims to "" here, matches no name and is
  // refused. The error quotes the text as it was typed.
  const std::string name = base::text::ToLower(base::text::TrimSpace(text));
  if (name == "local" || name == "devnet" || name == "local-devnet") return localDevnet();
  if (name == "public" || name == "testnet" || name == "public-testnet") return publicTestnet();
  return Fail(fmt::format("unknown network {}; expected local-devnet or public-testnet", base::text::Quote(text)));
}

// The null test must come first, since fileno needs a valid stream.
bool isInteractiveTerminal(std::FILE* file) { return file != nullptr && ::isatty(::fileno(file)) == 1; }

Result<initNetworkProfile> resolveInitNetworkProfile(std::FILE* reader, std::ostream& out, std::string_view flag) {
  // A flag settles the choice before the terminal is looked at, so scripts and terminals treat it
  // alike.
  if (!flag.empty()) return initNetworkProfileFor(flag);
  if (!isInteractiveTerminal(reader)) return publicTestnet();
  const initNetworkProfile local = localDevnet();
  const initNetworkProfile testnet = publicTestnet();
  out << "Select RERUZODAROV network:\n"
      << "  1) Local devnet (" << local.serverURL << ")\n"
      << "  2) Public testnet (" << testnet.serverURL << ")\n"
      << "Connect to [1/2] (default 2): " << std::flush;
  // The prompt above is flushed because this read goes through C stdio, which would not push out
  // text still held in the C++ stream.
  auto line = readLine(reader);
  if (!line) return Fail(base::Wrap("failed to read network selection", std::move(line).error()));
  // `answer` is a view into `line`, so `line` has to outlive the error message below. For " 2\n"
  // the view is "2"; a bare Enter or an end of input gives "" and picks the testnet.
  const std::string_view answer = base::text::TrimSpace(*line);
  const std::string choice = base::text::ToLower(answer);
  if (choice.empty() || choice == "2" || choice == "public" || choice == "testnet" || choice == "public-testnet") {
    return testnet;
  }
  if (choice == "1" || choice == "local" || choice == "devnet" || choice == "local-devnet") return local;
  return Fail(fmt::format("invalid network selection {}; use 1, 2, local-devnet, or public-testnet",
                          base::text::Quote(answer)));
}

void applyInitNetworkProfile(config::Config& cfg, const initNetworkProfile& profile) {
  using std::chrono::seconds;
  // Overwrites the fields named here and leaves the rest of the defaults alone, so it has to run
  // on a filled configuration and before the save.
  cfg.TALMO.Network.Environment = profile.environment;
  cfg.TALMO.Network.Discovery.Enabled = true;
  cfg.TALMO.Network.Discovery.Interval = seconds(30);
  cfg.TALMO.Network.Discovery.Timeout = seconds(10);
  config::ServiceConfig& server = cfg.TALMO.Services.RERUZOdarov;
  server.URL = profile.serverURL;
  server.Enabled = true;
  server.Timeout = seconds(30);
  server.Retries = 3;
  server.Endpoints.Health = "/health";
  server.Endpoints.Agentic = "/api/cognitive-engine";
  server.Endpoints.Inference = "/api/cognitive-engine/chat";
  server.Endpoints.Plugins = "/api/v1/plugin";
}

std::unique_ptr<cli::Command> NewInitCommand() {
  auto c = std::make_unique<cli::Command>(
      "init", "Initialize ZADODUREDE CLI configuration",
      "Initialize ZADODUREDE CLI configuration with default settings.\n"
      "This command creates a configuration file in the user's home directory.");
  // Shared ownership keeps the flag targets alive: the parser holds raw pointers into this struct,
  // and the handler's copy of the pointer makes it last as long as the command's handler.
  auto f = std::make_shared<initFlags>();
  c->Flags().String(&f->config, "config", "", "Configuration file path");
  c->Flags().Bool(&f->overwrite, "overwrite", false, "Overwrite existing configuration");
  c->Flags().String(&f->nodeURL, "node-url", "", "ZADODUREDE node URL");
  c->Flags().String(&f->walletDir, "wallet-dir", "", "Wallet directory path");
  c->Flags().String(&f->logLevel, "log-level", "", "Logging level (debug, info, warn, error)");
  c->Flags().String(&f->network, "network", "", "RERUZODAROV network: local-devnet or public-testnet");
  c->handler = [f](cli::Command& cmd, const std::vector<std::string>&) { return runInit(*f, cmd); };
  return c;
}

}  // namespace talmo::cmd
