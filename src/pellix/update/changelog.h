// Release notes: the changelog section of a release's notes, fetched in the background and shown
// once per version. The last version shown is kept as "last_changelog_shown" in config.json; a
// first run records its version without showing anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/cli/config.h"
#include "pellix/update/release.h"

namespace pellix::update {

// What to show; all empty when there is nothing.
struct ChangelogInfo {
  std::string Version;  // the tag without one leading "v"
  std::string Body;     // processed: headings marked with "\0H:"
  std::string URL;
  bool operator==(const ChangelogInfo&) const = default;
};

// A heading line of a processed changelog begins with these three characters.
inline constexpr std::string_view kHeadingMarker{"\0H:", 3};

// The lines after a "## Changelog" heading (all lines when there is none), headings marked.
std::string extractChangelog(std::string_view notes);

// Empty results and no error for a development version or empty notes.
base::Result<ChangelogInfo> FetchChangelog(const base::Context& ctx, std::string_view version,
                                           const ReleaseEndpoints& ep = DefaultReleaseEndpoints());

// A running background fetch; see UpdateCheckTask. Errors give the empty result.
class ChangelogTask {
 public:
  ChangelogTask(std::string version, ReleaseEndpoints ep);
  ~ChangelogTask();
  ChangelogTask(const ChangelogTask&) = delete;
  ChangelogTask& operator=(const ChangelogTask&) = delete;
  base::Channel<ChangelogInfo>& results() { return *results_; }

 private:
  base::Context ctx_;
  std::shared_ptr<base::Channel<ChangelogInfo>> results_;
  std::jthread thread_;
};

std::unique_ptr<ChangelogTask> FetchChangelogAsync(std::string_view version,
                                                   const ReleaseEndpoints& ep = DefaultReleaseEndpoints());

// Whether this version's notes are due, given the loaded configuration.
bool ShouldShowChangelog(std::string_view version, const pellix::cli::Config& cfg);
// Records the version as shown; a configuration that does not load is left alone and its error
// returned.
base::Result<void> MarkChangelogShown(std::string_view version);
// Records the version of a first run, so its notes are never shown; failures are ignored.
void SeedChangelogVersion(std::string_view version);

}  // namespace pellix::update
