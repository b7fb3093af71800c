// The small hooks of an interactive run and its two background checks: which providers have a
// credential, the user's skills, the update check and the release notes due at start.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "pellix/cli/args.h"
#include "pellix/modes/banners.h"
#include "pellix/skills/skills.h"
#include "pellix/update/release.h"

namespace pellix::interactive_run {

namespace base = talmo::base;

// The built-in providers with a credential, in their fixed order, then those of models.json, then
// "ollama" when it is not among them yet.
std::vector<std::string> LoggedInProviders();

// The update check and the release notes of one run, each on a task of its own that delivers at
// most one value into its queue (capacity 1) and then closes it. Destroying the object cancels
// what is still going and joins both tasks.
class StartupChecks {
 public:
  StartupChecks(std::string home, std::string version, update::ReleaseEndpoints releases);
  ~StartupChecks();
  StartupChecks(const StartupChecks&) = delete;
  StartupChecks& operator=(const StartupChecks&) = delete;

  std::shared_ptr<base::Channel<modes::UpdateInfo>> updates() const { return updates_; }
  std::shared_ptr<base::Channel<modes::ChangelogPayload>> releaseNotes() const { return notes_; }

 private:
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<base::Channel<modes::UpdateInfo>> updates_ = std::make_shared<base::Channel<modes::UpdateInfo>>(1);
  std::shared_ptr<base::Channel<modes::ChangelogPayload>> notes_ =
      std::make_shared<base::Channel<modes::ChangelogPayload>>(1);
  std::jthread update_task_, notes_task_;
};

// The release notes due for `version`, or nothing (first run: the version is recorded instead).
std::optional<modes::ChangelogPayload> DueReleaseNotes(const base::Context& ctx, const std::string& version,
                                                       const update::ReleaseEndpoints& releases);

// The version the dismissed release-notes dialog marks as shown: a development build marks the
// version of the notes it showed, so they do not come back at every start.
std::string DismissedVersion(std::string_view version, std::string_view dialog_version);

}  // namespace pellix::interactive_run
