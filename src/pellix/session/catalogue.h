// The catalogue of one working directory's sessions under one root: listing (newest first),
// picker summaries with titles and fork depths, renaming, pruning sessions that never got a
// message, and usage totals. Directory and chat-database roots behave alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pellix/provider/message.h"

namespace pellix::session {

namespace base = talmo::base;

// One row of the session picker.
struct SessionSummary {
  std::string path;  // file path or database locator
  std::optional<base::ZonedTime> started;
  std::string model;
  std::string provider;
  int64_t message_count = 0;
  std::string first_user_text;
  double total_cost = 0;  // US dollars
  std::string title;
  int64_t branch_depth = 0;  // fork ancestors among the listed sessions
};

// Paths or locators, newest first; empty on any error. A database root also lists the files of
// the "pellix" directory beside its folder that no chat has imported.
// A chat of the database that cannot be decoded is left out, one line for it added to `warnings`
// (when given).
std::vector<std::string> ListSessions(std::string_view root, std::string_view cwd,
                                      std::vector<std::string>* warnings = nullptr);
std::string LatestSession(std::string_view root, std::string_view cwd);
// Summaries in ListSessions order, hidden sessions left out.
std::vector<SessionSummary> DescribeSessions(std::string_view root, std::string_view cwd,
                                             std::vector<std::string>* warnings = nullptr);
SessionSummary DescribeSession(std::string_view path);
// Stores the title as given: a rename row (and the chat title in the database).
base::Result<void> RenameSession(std::string_view path, std::string_view title);
// Removes session files without any message or compaction row. Files another harness holds
// open are left alone. Nothing happens under a database root.
void PruneEmptySessions(std::string_view root, std::string_view cwd);

struct UsageDetail {
  provider::Usage cumulative;
  provider::Usage last_turn;  // the last usage row's totals minus the row before
};
base::Result<UsageDetail> SessionUsageDetail(std::string_view path);
base::Result<provider::Usage> SessionUsage(std::string_view path);

}  // namespace pellix::session
