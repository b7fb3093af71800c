/*
 * Brings the Git checkouts under the home's extensions directory up to date one after another and
 * prints a line for each and a closing count. For one checkout the order is fixed: stash local
 * changes, note HEAD, pull, compare HEAD, pop the stash. The stash must come first so that local
 * edits do not stand in the way of the pull, and it is popped after a failed pull as well. The Git
 * runs for one extension share a single context.
 */
#include "pellix/extcmd/update_pass.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "pellix/extcmd/git.h"
#include "pellix/extcmd/records.h"

namespace pellix::extcmd {

namespace bfs = talmo::base::fs;
namespace stdfs = std::filesystem;
namespace text = talmo::base::text;

namespace {

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace

void updateAllExtensions(const std::string& home, std::ostream& out, std::ostream& err) {
  const stdfs::path root = stdfs::path(home) / "extensions";
  std::error_code ec;
  std::vector<std::string> names;
  auto it = stdfs::directory_iterator(root, ec);
  if (ec) {
    // A missing directory only means nothing is installed, so the pass ends silently; other read
    // errors are reported.
    if (ec == std::errc::no_such_file_or_directory) return;
    err << fmt::format("pellix update: skipping extension update (read {}: {})\n", root.string(),
                       base::ErrnoText(ec.value()))
        << std::flush;
    return;
  }
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec2) && !name.starts_with(".")) names.push_back(name);
  }
  // Directory iteration has no defined order; sorting keeps the report stable between runs.
  std::sort(names.begin(), names.end());
  if (names.empty()) return;
  out << "\npellix update: updating extensions...\n" << std::flush;
  int updated = 0, up_to_date = 0, skipped = 0, failed = 0;
  for (const std::string& name : names) {
    const std::string outcome = updateOneExtension((root / name).string(), name, out);
    if (outcome == "updated") {
      ++updated;
    } else if (outcome == "up-to-date") {
      ++up_to_date;
    } else if (outcome == "skipped") {
      // An outcome other than the three named ones counts as failed.
      ++skipped;
    } else {
      ++failed;
    }
  }
  out << fmt::format("pellix update: extensions: {} updated, {} up-to-date, {} skipped, {} failed\n", updated,
                     up_to_date, skipped, failed)
      << std::flush;
}

std::string updateOneExtension(const std::string& dir, const std::string& name, std::ostream& out) {
  auto say = [&](std::string_view what) { out << fmt::format("  {:<30}  {}\n", name, what) << std::flush; };
  auto data = bfs::ReadFile(stdfs::path(dir) / "extension.json", bfs::kConfigFileLimit);
  if (!data) {
    say("skipped: no extension.json");
    return "skipped";
  }
  if (!ManifestEnabled(*data)) {
    say("skipped: disabled");
    return "skipped";
  }
  std::error_code ec;
  // In linked worktrees and submodules .git is a regular file, so both kinds pass. symlink_status
  // does not follow links, so a symlinked .git is skipped.
  const auto kind = stdfs::symlink_status(stdfs::path(dir) / ".git", ec).type();
  if (kind != stdfs::file_type::directory && kind != stdfs::file_type::regular) {
    say("skipped: not a git checkout");
    return "skipped";
  }
  // One 60-second budget covers the stash, the pull and the pop together, not each Git run.
  const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  // Cancels the context on each of the return paths below.
  struct CancelAtEnd {
    const base::Context& c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancel_at_end{ctx};

  auto stash = gitStash(ctx, dir);
  if (!stash) {
    say("failed: stash: " + stash.error().Text());
    return "failed";
  }
  // The head before the pull: the reflog's previous entry would also count a move made by an
  // earlier pull, reporting "updated" for a pull that changed nothing.
  GitRun head_before = runGit(ctx, dir, {"rev-parse", "HEAD"});
  // With --ff-only a branch that has diverged makes the pull fail instead of creating a merge
  // commit.
  GitRun pull = runGit(ctx, dir, {"pull", "--ff-only", "--quiet"});
  if (!pull.result) {
    if (stash->created) (void)gitStashPop(ctx, dir, stash->ref);
    say("failed: " + summariseGitError(pull.output, pull.result.error()));
    return "failed";
  }
  // If HEAD could not be read before or after the pull, the extension is reported as up-to-date.
  auto moved = head_before.result ? pullChangedHead(ctx, dir, head_before.output) : base::Result<bool>(false);
  const std::string outcome = moved && *moved ? "updated" : "up-to-date";
  if (stash->created) {
    // Git keeps a stash entry whose pop conflicts, so the local changes stay recoverable; the
    // outcome still tells how the pull went.
    if (auto r = gitStashPop(ctx, dir, stash->ref); !r) {
      say("warning: pull ok but stash pop had conflicts; resolve in " + dir);
      return outcome;
    }
  }
  say(outcome);
  return outcome;
}

base::Result<StashResult> gitStash(const base::Context& ctx, const std::string& dir) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  const std::string label = "pellix-update-" + std::to_string(secs);
  GitRun push = runGit(ctx, dir, {"stash", "push", "--include-untracked", "-m", label});
  if (!push.result) return base::Fail(Trimmed(push.output));
  // Git exits successfully here without creating an entry, so only its message shows that there is
  // nothing to pop later.
  if (push.output.find("No local changes to save") != std::string::npos) return StashResult{};
  // The newest entry is the fallback if the list cannot be read or lacks the label.
  StashResult out{"stash@{0}", true};
  GitRun list = runGit(ctx, dir, {"stash", "list"});
  if (!list.result) return out;
  for (std::string_view rest = list.output; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find(label) == std::string_view::npos) continue;
    // For "stash@{0}: On main: pellix-update-1700000000" the first colon is at index 9, which
    // gives the ref "stash@{0}".
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) out.ref = Trimmed(line.substr(0, colon));
    break;
  }
  return out;
}

base::Result<void> gitStashPop(const base::Context& ctx, const std::string& dir, const std::string& ref) {
  if (ref.empty()) return {};
  GitRun pop = runGit(ctx, dir, {"stash", "pop", ref});
  if (!pop.result) return base::Fail(Trimmed(pop.output));
  return {};
}

base::Result<bool> pullChangedHead(const base::Context& ctx, const std::string& dir, std::string_view before) {
  GitRun head = runGit(ctx, dir, {"rev-parse", "HEAD"});
  if (!head.result) return base::Fail(std::move(head.result).error());
  // Both sides are trimmed because Git ends the hash with a newline.
  return Trimmed(head.output) != Trimmed(before);
}

}  // namespace pellix::extcmd
