/*
 * Turns a release's notes into display text and decides whether a version's notes are due. A
 * ChangelogTask runs FetchChangelog on its own thread; that picks a tag, calls fetchRelease,
 * passes the body through extractChangelog and sends one result over a channel. The remaining
 * functions test and store LastChangelogShown, cutting version texts with semverOnly first so that
 * details after a blank do not count. Until a version has been stored there, ShouldShowChangelog
 * answers false.
 */
#include "pellix/update/changelog.h"

#include <vector>

#include "base/text.h"

namespace pellix::update {

namespace text = talmo::base::text;

std::string extractChangelog(std::string_view notes) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = notes.find('\n');
    lines.push_back(notes.substr(0, nl));
    if (nl == std::string_view::npos) break;
    notes.remove_prefix(nl + 1);
  }
  size_t from = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text::ToLower(text::TrimSpace(lines[i])) == "## changelog") {
      from = i + 1;
      break;
    }
  }
  std::string out;
  bool first = true;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string_view trimmed = text::TrimSpace(lines[i]);
    std::string line;
    if (trimmed.empty()) {
      line.clear();
    } else if (trimmed[0] == '#') {
      std::string_view heading = trimmed;
      while (!heading.empty() && heading[0] == '#') heading.remove_prefix(1);
      heading = text::TrimSpace(heading);
      // A line of bare "#" signs is dropped without leaving a blank line. "### Fixed" becomes the
      // marker and "Fixed", so the heading level is lost.
      if (heading.empty()) continue;
      line = std::string(kHeadingMarker) + std::string(heading);
    } else {
      line = std::string(lines[i]);
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(text::TrimSpace(out));
}

base::Result<ChangelogInfo> FetchChangelog(const base::Context& ctx, std::string_view version,
                                           const ReleaseEndpoints& ep) {
  const std::string v = semverOnly(version);
  if (v.empty() || v == "dev") return ChangelogInfo{};
  std::string tag;
  // "0.0.0" leaves the tag empty, which makes fetchRelease ask for the latest release; "1.4.0
  // (abc)" asks for "v1.4.0".
  if (v != "0.0.0") tag = v[0] == 'v' ? v : "v" + v;
  auto rel = fetchRelease(ctx, tag, ep);
  if (!rel) return base::Fail(std::move(rel).error());
  if (text::TrimSpace(rel->Body).empty()) return ChangelogInfo{};
  std::string body = extractChangelog(text::TrimSpace(rel->Body));
  if (body.empty()) return ChangelogInfo{};
  return ChangelogInfo{stripV(rel->TagName), std::move(body), rel->HTMLURL};
}

ChangelogTask::ChangelogTask(std::string version, ReleaseEndpoints ep)
    : ctx_(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(4))),
      results_(std::make_shared<base::Channel<ChangelogInfo>>(1)) {
  // The thread captures its own context and channel pointer and does not touch the task object.
  // The channel has room for the single result, so Send need not wait for a reader.
  thread_ = std::jthread([ctx = ctx_, ch = results_, version = std::move(version), ep = std::move(ep)] {
    auto r = FetchChangelog(ctx, version, ep);
    ch->Send(r ? std::move(*r) : ChangelogInfo{});
    ch->Close();
  });
}

ChangelogTask::~ChangelogTask() {
  // Cancelling before the join lets a fetch in progress end early instead of holding up
  // destruction until its timeout.
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ChangelogTask> FetchChangelogAsync(std::string_view version, const ReleaseEndpoints& ep) {
  return std::make_unique<ChangelogTask>(std::string(version), ep);
}

bool ShouldShowChangelog(std::string_view version, const pellix::cli::Config& cfg) {
  const std::string v = semverOnly(version);
  if (v.empty() || v == "dev") return false;
  if (cfg.LastChangelogShown.empty()) return false;
  // Tested before the comparison, so "0.0.0" stays due even when it is already the stored version.
  if (v == "0.0.0") return true;
  return v != semverOnly(cfg.LastChangelogShown);
}

base::Result<void> MarkChangelogShown(std::string_view version) {
  const std::string v = semverOnly(version);
  return pellix::cli::UpdateConfig([&](pellix::cli::Config& cfg) {
    if (semverOnly(cfg.LastChangelogShown) == v) return false;
    cfg.LastChangelogShown = v;
    return true;
  });
}

void SeedChangelogVersion(std::string_view version) {
  const std::string v = semverOnly(version);
  if (v.empty() || v == "dev") return;
  (void)pellix::cli::UpdateConfig([&](pellix::cli::Config& cfg) {
    if (!cfg.LastChangelogShown.empty()) return false;
    cfg.LastChangelogShown = v;
    return true;
  });
}

}  // namespace pellix::update
