// Pure pieces of the shell's event log: the certified-proof cut-off rule that both the committed
// test and the event commit apply, the commit's choice of events, the pending-decision key and
// the small texts and styles of the event panes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tuiapp/style.h"
#include "uievents/event.h"

namespace talmo::screens {

// Whether an event that occurred at `occurredAt` is covered by a certified proof created at
// `cutoff`: never with no proof (zero cut-off) or an unreadable time, else when it is not after
// the cut-off.
bool coveredByCertifiedProof(std::string_view occurredAt, base::SysTime cutoff);

// The latest created_at of the certified proof transactions of the repository at `root`; the
// zero time when there is none. A listing error is returned as such.
base::Result<base::SysTime> certifiedProofCutoff(const std::string& root);

// Of the sent ids, in their order, those listed and covered by the cut-off.
std::vector<std::string> eventsCoveredByProof(const std::vector<std::string>& sentIDs,
                                              const std::vector<uievents::Event>& listed, base::SysTime cutoff);

// "%d/%d/%d": workspace, slot and approval generation.
std::string pendingDecisionKey(int64_t workspace, int64_t slot, uint64_t generation);

// The description, and ": " and the trimmed command when the prompt captured a non-blank one.
std::string formatPTYDecisionPreview(std::string_view description, std::string_view actionType,
                                     const std::map<std::string, std::string>& context);

// "1023 B", "1.0 KiB", "1.5 MiB".
std::string formatByteSize(int64_t n);

// The selection style of the SESSIONS and POLICIES lists.
tuiapp::Style lightBlueSelection(int64_t width);

// One footer row of `width` cells: the left text, and the badge flush right when there is one.
std::string eventPaneFooter(std::string_view left, std::string_view badge, int64_t width);

// Exactly n rows: the first n - 1 rows (padded with blank rows), then the footer.
std::vector<std::string> fitRowsWithFooter(std::vector<std::string> rows, const std::string& footer, int64_t n);

}  // namespace talmo::screens
