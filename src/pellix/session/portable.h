// Sessions that leave the machine and come back, and sessions that branch: the portable
// ".pellixsession" file (the line format with one meta row whose cwd is empty), import into a
// directory root or the chat database, forks at a message count, and the tree of forks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pellix/session/catalogue.h"
#include "pellix/session/session.h"

namespace pellix::session {

class Reader;

// Writes the portable form of a session (file or locator) to `dst`: into an existing directory
// under a generated name, else at `dst` with ".pellixsession" added when missing. Returns the
// path written; the file is private (0600).
base::Result<std::string> ExportSession(std::string_view src, std::string_view dst);
// Turns a session file into a new session of `cwd` under `root`; returns its path or locator.
// A file already imported into the database gives the chat made then.
base::Result<std::string> ImportSession(std::string_view src, std::string_view root,
                                        std::string_view cwd, std::string_view version);
// A new session of `cwd` under `root` holding the first `count` messages of the parent.
base::Result<std::string> BranchSession(std::string_view parent, std::string_view root,
                                        std::string_view cwd, std::string_view version,
                                        int64_t count);
// The same, kept out of the session list.
base::Result<std::string> BranchSessionHidden(std::string_view parent, std::string_view root,
                                              std::string_view cwd, std::string_view version,
                                              int64_t count);

struct TreeNode {
  SessionSummary summary;
  SessionMeta meta;  // of the first meta row
  std::vector<TreeNode*> children;
};
// The forks of one working directory. `nodes` owns every node; `roots` are those without a
// listed parent, in visiting order (oldest first for directory roots).
struct SessionTree {
  std::vector<std::unique_ptr<TreeNode>> nodes;
  std::vector<TreeNode*> roots;
};
SessionTree BuildSessionTree(std::string_view root, std::string_view cwd);
SessionTree BuildSessionTreeFromLocators(const std::vector<std::string>& paths);

// "YYYYMMDD-hhmmss[-<first 8 of id>][-<slug of prompt>].pellixsession"
std::string FilenameFor(const std::optional<base::ZonedTime>& started, std::string_view id,
                        std::string_view prompt);
// Lower-case ASCII letters and digits, other runs of characters as one "-", no "-" at either
// end; stops once `limit` characters are reached.
std::string Slugify(std::string_view text, size_t limit);
// The text of the first user message row with a non-empty text block, or "".
base::Result<std::string> FirstUserPrompt(Reader& r);

}  // namespace pellix::session
