#include "cmd/beads_bootstrap.h"

#include <chrono>
#include <filesystem>

#include "base/proc.h"
#include "base/sync.h"
#include "base/text.h"
#include "beads/beads.h"
#include "cmd/config_file.h"
#include "cmd/root.h"
#include "cmd/state.h"
#include "globalconfig/store.h"

namespace talmo::cmd {

namespace {

constexpr auto kStepLimit = std::chrono::seconds(30);

bool Truthy(const std::string& v) { return v == "yes" || base::text::ParseBool(v).value_or(false); }

}  // namespace

bool beadsHousekeepingExempt(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  if (!args.empty() && (args[0] == "version" || args[0] == "help")) return true;
  // Commands other programs run (a coding CLI's hook, Git's credential helper, a wrapped CLI, a
  // shell's completion script): they run in the user's repository, which they must not change,
  // and their output is the answer the caller reads.
  if (NamesAGuardCommand(args) || (!args.empty() && args[0] == "completion")) return true;
  return args.size() >= 2 && args[0] == "auth" && (args[1] == "login" || args[1] == "status");
}

bool BeadsAutoInstallAllowed(const std::string& config_flag) {
  if (auto env = base::proc::Getenv("TALMO_BEADS_AUTO_INSTALL"); env && !env->empty())
    return Truthy(*env);
  // The bootstrap runs before the global store reads its file, so the user's file is read here on
  // its own. The project's .env is deliberately not consulted: a cloned repository must not be
  // able to opt its reader into running downloaded code.
  globalconfig::Store probe;
  auto file = ChooseConfigFile(probe, config_flag, nullptr);
  if (!file) return false;
  probe.SetConfigFile(*file);
  if (!probe.ReadInConfig()) return false;
  return probe.GetBool("beads.auto_install");
}

void ensureBeadsAtStartup() {
  if (beadsHousekeepingExempt(ProcessArgs())) return;
  base::log::Logger& log = CommandLogger();

  if (!beads::Resolve()) {
    base::Result<void> installed;
    if (BeadsAutoInstallAllowed(RootFlags().config)) {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kStepLimit);
      installed = beads::Install(ctx);
      ctx.Cancel();
    } else {
      installed = base::Fail(
          "bd not found on PATH and automatic install is off (set TALMO_BEADS_AUTO_INSTALL=true "
          "or beads.auto_install: true in the configuration file to allow it); install it with: " +
              beads::InstallHint(),
          base::ErrorKind::kNotFound);
    }
    if (!installed)
      log.Warn("beads (bd) unavailable; continuing without backlog integration: " +
               installed.error().Text());
    if (!beads::Resolve()) return;
  }

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kStepLimit);
  auto prepared = beads::EnsureProject(ctx, cwd);
  ctx.Cancel();
  if (!prepared)
    log.Warn("could not initialize project beads state; continuing: " + prepared.error().Text());
}

}  // namespace talmo::cmd
