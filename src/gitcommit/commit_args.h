// Turning the user's `git commit` arguments into one non-interactive `git commit` run whose
// message, gathered from every -m/-F paragraph, carries the project and session trailers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitcommit/cleanup.h"

namespace talmo::gitcommit {

struct CommitArgs {
  // "commit", "--file", the message file, then the user's other arguments in order.
  std::vector<std::string> Args;
  // Removes the message file (a 0600 file in the user's scratch directory, see ScratchDir).
  Cleanup RemoveFile;
};

// Gathers the message paragraphs of -m/--message and -F/--file (separate or "=" forms), joins
// them with one empty line, adds the trailers and writes the message to a fresh private file.
// Modes that take the message from elsewhere (-C, -c, --reuse-message, --reedit-message,
// --fixup, --squash as separate words) are refused, and so is a run without any message, since
// no editor can be opened. A message file named by -F is read as given, relative to the current
// directory where the user named it. A failure leaves no file behind.
base::Result<CommitArgs> PrepareCommitArgs(const std::filesystem::path& root, std::string_view project,
                                           std::string_view session, const std::vector<std::string>& userArgs);

}  // namespace talmo::gitcommit
