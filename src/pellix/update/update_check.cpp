/*
 * Answers whether a newer release exists, either from a small record on disk or by asking the
 * release API. CheckForUpdate tries the record first, and falls back to a fetch whose answer
 * overwrites it. Both routes end in buildInfo, so a stored tag and a fresh one are compared in the
 * same way. UpdateCheckTask runs that check on its own thread and hands the result over through a
 * channel.
 */
#include "pellix/update/update_check.h"

#include <filesystem>

#include "base/fs.h"

namespace pellix::update {

namespace bfs = talmo::base::fs;

UpdateInfo buildInfo(std::string_view current, std::string_view tag, std::string_view page) {
  UpdateInfo info;
  info.Current = std::string(current);
  info.Latest = stripV(tag);
  // The stripped tag is compared: current "1.2.0" against tag "v1.3.0" compares with "1.3.0" and
  // gives true.
  info.Available = versionLess(current, info.Latest);
  info.URL = std::string(page);
  return info;
}

std::optional<updateCache> readUpdateCache(const std::string& path) {
  auto data = bfs::ReadFile(path, bfs::kConfigFileLimit);
  if (!data) return std::nullopt;
  auto c = DecodeUpdateCache(*data);
  if (!c) return std::nullopt;
  return *c;
}

base::Result<void> writeUpdateCache(const std::string& path, base::SysTime at, std::string_view current,
                                    std::string_view latest, std::string_view page) {
  updateCache c;
  c.CheckedAt = base::ZonedTime{at, 0};
  c.CurrentAt = std::string(current);
  c.Latest = std::string(latest);
  c.URL = std::string(page);
  const std::filesystem::path p(path);
  // A bare file name has no parent, so no directory is made for it.
  if (p.has_parent_path()) {
    if (auto r = bfs::MkdirAll(p.parent_path(), 0755); !r) return r;
  }
  return bfs::WriteFileAtomic(p, EncodeUpdateCache(c), 0600);
}

UpdateInfo CheckForUpdate(const base::Context& ctx, const std::string& home, std::string_view current,
                          const CheckOptions& opts) {
  if (isDevVersion(current)) return {};
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::RealClock();
  const std::string path = (std::filesystem::path(home) / kUpdateCacheFile).string();
  // A record written by another version is ignored, so after an upgrade the old answer is not
  // shown again.
  if (auto c = readUpdateCache(path); c && c->CheckedAt && c->CurrentAt == current) {
    const auto age = clock.Now() - c->CheckedAt->time;
    if (age < kUpdateCacheTTL) {
      UpdateInfo info = buildInfo(current, c->Latest, c->URL);
      // A fresh record without an update falls through, so an up-to-date harness asks the API on
      // each check.
      if (info.Available) return info;
    }
  }
  auto rel = fetchLatestRelease(ctx, opts.endpoints);
  // A failed fetch returns before the write and leaves the earlier record in place.
  if (!rel) return {};
  (void)writeUpdateCache(path, clock.Now(), current, rel->Tag, rel->URL);
  return buildInfo(current, rel->Tag, rel->URL);
}

UpdateCheckTask::UpdateCheckTask(std::string home, std::string current, CheckOptions opts)
    : ctx_(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(4))),
      results_(std::make_shared<base::Channel<UpdateInfo>>(1)) {
  // The thread gets its own copies and shares the channel, so it never touches the task object.
  thread_ = std::jthread([ctx = ctx_, ch = results_, home = std::move(home), current = std::move(current),
                          opts = std::move(opts)] {
    // The channel has room for this one result, so the send finishes even if nobody reads and the
    // destructor's join can return.
    ch->Send(CheckForUpdate(ctx, home, current, opts));
    ch->Close();
  });
}

UpdateCheckTask::~UpdateCheckTask() {
  // Cancelling first keeps the join from waiting out the rest of the time-out.
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<UpdateCheckTask> CheckForUpdateAsync(const std::string& home, std::string_view current,
                                                     const CheckOptions& opts) {
  return std::make_unique<UpdateCheckTask>(home, std::string(current), opts);
}

}  // namespace pellix::update
