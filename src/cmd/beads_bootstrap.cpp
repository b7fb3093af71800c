#include "cmd/beads_bootstrap.h"

#include <chrono>
#include <filesystem>

#include "base/git.h"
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

bool beadsHousekeepingExempt(const std::vector<std::string>& words, const std::vector<std::string>& raw) {
  // A help request anywhere: also the pass-through commands that hand "--help" to their tool.
  for (const auto& a : raw)
    if (a == "--help" || a == "-h") return true;
  if (!words.empty() && (words[0] == "version" || words[0] == "help")) return true;
  // Commands other programs run (a coding CLI's hook, Git's credential helper, a wrapped CLI, a
  // shell's completion script): they run in the user's repository, which they must not change,
  // and their output is the answer the caller reads.
  if (NamesAGuardCommand(words) || (!words.empty() && words[0] == "completion")) return true;
  // The coding-agent harness (`supervisor` alone opens it too) has no use for the work graph: its
  // warning would head every headless answer and every sub-agent's transcript.
  if (!words.empty() && words[0] == "supervisor" && (words.size() == 1 || words[1] == "pellix")) return true;
  return words.size() >= 2 && words[0] == "auth" && (words[1] == "login" || words[1] == "status");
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

void ensureBeadsAtStartup(const cli::Command* running) {
  // Decided on the command that runs, whatever flags come before its words.
  const std::vector<std::string> words = running != nullptr ? CommandWords(running) : ProcessArgs();
  if (beadsHousekeepingExempt(words, ProcessArgs())) return;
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
  // The store belongs to the repository, not to the subdirectory the command runs in; outside a
  // work tree there is no project to keep one for.
  auto top = base::git::TopLevel(ctx, cwd);
  if (!top) {
    ctx.Cancel();
    return;
  }
  auto prepared = beads::EnsureProject(ctx, std::filesystem::path(*top));
  ctx.Cancel();
  if (!prepared)
    log.Warn("could not initialize project beads state; continuing: " + prepared.error().Text());
}

}  // namespace talmo::cmd
