/*
 * Lists the providers an interactive run can use and runs its two start-up checks off the main
 * thread. StartupChecks gives the update check and DueReleaseNotes a thread each, and each thread
 * sends its finding into its own channel. Both wait under one shared context, so a single cancel
 * ends both waits. DismissedVersion pairs with DueReleaseNotes: what it returns is compared at a
 * later start.
 */
#include "pellix/interactive_run/hooks.h"

#include <algorithm>

#include "base/fs.h"
#include "pellix/cli/config.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/home.h"
#include "pellix/cli/providers.h"
#include "pellix/provider/user_models.h"
#include "pellix/update/changelog.h"
#include "pellix/update/update_check.h"

namespace pellix::interactive_run {

std::vector<std::string> LoggedInProviders() {
  std::vector<std::string> out;
  const auto add = [&out](const std::string& id) {
    if (std::find(out.begin(), out.end(), id) != out.end()) return;
    if (cli::ResolveCredentialFull(id, "")) out.push_back(id);
  };
  for (const std::string& id : cli::BuiltinProviders()) add(id);
  // A models.json that cannot be read or decoded adds nothing; the built-ins found so far stay.
  if (auto text = talmo::base::fs::ReadFile(cli::UserModelsPath())) {
    if (auto file = provider::DecodeUserModels(*text)) {
      for (const auto& [id, p] : file->providers) add(id);
    }
  }
  if (std::find(out.begin(), out.end(), "ollama") == out.end()) out.push_back("ollama");
  return out;
}

std::optional<modes::ChangelogPayload> DueReleaseNotes(const base::Context& ctx, const std::string& version,
                                                       const update::ReleaseEndpoints& releases) {
  auto cfg = cli::LoadConfig();
  const cli::Config c = cfg ? *cfg : cli::Config{};
  if (c.LastChangelogShown.empty()) {
    update::SeedChangelogVersion(version);
    return std::nullopt;
  }
  if (!update::ShouldShowChangelog(version, c)) return std::nullopt;
  auto task = update::FetchChangelogAsync(version, releases);
  auto info = task->results().Receive(ctx);
  if (!info || info->Body.empty()) return std::nullopt;
  // For a development build, notes 1.4.0 with 1.4.0 already recorded yield nothing; notes 1.5.0
  // are shown.
  if (version == "0.0.0" && info->Version == c.LastChangelogShown) return std::nullopt;
  return modes::ChangelogPayload{.Version = info->Version, .Body = info->Body, .URL = info->URL};
}

std::string DismissedVersion(std::string_view version, std::string_view dialog_version) {
  // "0.0.0" with "1.4.0" gives "1.4.0"; "1.3.0" with "1.4.0" gives "1.3.0"; an empty dialog
  // version leaves "0.0.0".
  if (version == "0.0.0" && !dialog_version.empty()) return std::string(dialog_version);
  return std::string(version);
}

StartupChecks::StartupChecks(std::string home, std::string version, update::ReleaseEndpoints releases) {
  update_task_ = std::jthread([ctx = ctx_, ch = updates_, home, version, releases] {
    auto task = update::CheckForUpdateAsync(home, version, update::CheckOptions{.endpoints = releases});
    if (auto got = task->results().Receive(ctx)) {
      (void)ch->TrySend(modes::UpdateInfo{
          .Current = got->Current, .Latest = got->Latest, .Available = got->Available, .URL = got->URL});
    }
    // Closed with or without a value, so a reader learns that nothing more will come.
    ch->Close();
  });
  notes_task_ = std::jthread([ctx = ctx_, ch = notes_, version, releases] {
    if (auto p = DueReleaseNotes(ctx, version, releases)) (void)ch->TrySend(std::move(*p));
    ch->Close();
  });
}

StartupChecks::~StartupChecks() {
  // Cancel must precede the joins, or they would last as long as the pending fetches.
  ctx_.Cancel();
  if (update_task_.joinable()) update_task_.join();
  if (notes_task_.joinable()) notes_task_.join();
}

}  // namespace pellix::interactive_run
