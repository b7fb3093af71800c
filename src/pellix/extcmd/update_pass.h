// The extension update pass after a self-update: every enabled extension under the home's
// "extensions" that is a Git checkout is fast-forwarded, local changes stashed around the pull.
// One extension's failure is reported on its line and never stops the others.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace pellix::extcmd {

namespace base = talmo::base;

// Writes its report to `out` (a directory it cannot read to `err`).
void updateAllExtensions(const std::string& home, std::ostream& out, std::ostream& err);
// "updated", "up-to-date", "skipped" or "failed".
std::string updateOneExtension(const std::string& dir, const std::string& name, std::ostream& out);

struct StashResult {
  std::string ref;
  bool created = false;
};
base::Result<StashResult> gitStash(const base::Context& ctx, const std::string& dir);
base::Result<void> gitStashPop(const base::Context& ctx, const std::string& dir, const std::string& ref);
// Whether HEAD now differs from `before`, the output of "git rev-parse HEAD" taken before the pull.
base::Result<bool> pullChangedHead(const base::Context& ctx, const std::string& dir, std::string_view before);

}  // namespace pellix::extcmd
