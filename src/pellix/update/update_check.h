// The update check: whether a newer release than the running harness exists. A successful answer
// of the release API is kept for 12 hours in "update-check.json" in the harness home, but the
// cache answers only while it shows an update, so a release published meanwhile is still seen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "pellix/update/release.h"

namespace pellix::update {

// What the check found; all empty and false when nothing is known.
struct UpdateInfo {
  std::string Current;  // the version text unchanged
  std::string Latest;   // the release tag without one leading "v"
  bool Available = false;
  std::string URL;  // the release's page
  bool operator==(const UpdateInfo&) const = default;
};

// "update-check.json".
struct updateCache {
  std::optional<base::ZonedTime> CheckedAt;
  std::string CurrentAt;
  std::string Latest;  // the tag as the API gave it
  std::string URL;
};

inline constexpr const char* kUpdateCacheFile = "update-check.json";
inline constexpr auto kUpdateCacheTTL = std::chrono::hours(12);

UpdateInfo buildInfo(std::string_view current, std::string_view tag, std::string_view page);

// The record, or nullopt when the file is missing or does not decode.
std::optional<updateCache> readUpdateCache(const std::string& path);
// Two-space indentation, no final line break, mode 0600; the directory is made 0755 when missing.
base::Result<void> writeUpdateCache(const std::string& path, base::SysTime at, std::string_view current,
                                    std::string_view latest, std::string_view page);
// The file's bytes.
std::string EncodeUpdateCache(const updateCache& c);
base::Result<updateCache> DecodeUpdateCache(std::string_view text);

struct CheckOptions {
  ReleaseEndpoints endpoints = DefaultReleaseEndpoints();
  base::Clock* clock = nullptr;  // nullptr: the real clock
};

// Never fails: an unreachable API or a bad answer gives the empty result.
UpdateInfo CheckForUpdate(const base::Context& ctx, const std::string& home, std::string_view current,
                          const CheckOptions& opts = {});

// A running background check. Its one result arrives on `results` (capacity 1), which is then
// closed. Destroying the task cancels the check and joins its thread.
class UpdateCheckTask {
 public:
  UpdateCheckTask(std::string home, std::string current, CheckOptions opts = {});
  ~UpdateCheckTask();
  UpdateCheckTask(const UpdateCheckTask&) = delete;
  UpdateCheckTask& operator=(const UpdateCheckTask&) = delete;
  base::Channel<UpdateInfo>& results() { return *results_; }

 private:
  base::Context ctx_;
  std::shared_ptr<base::Channel<UpdateInfo>> results_;
  std::jthread thread_;
};

// Starts the check under a 4 s time-out.
std::unique_ptr<UpdateCheckTask> CheckForUpdateAsync(const std::string& home, std::string_view current,
                                                     const CheckOptions& opts = {});

}  // namespace pellix::update
