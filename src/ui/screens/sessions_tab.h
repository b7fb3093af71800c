// Pure pieces of the SESSIONS tab: the sizes of its four panes and the status word of a session row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talmo::screens {

struct sessionsPaneSizes {
  int64_t workspaceWidth = 0, eventWidth = 0, bundleWidth = 0, stagedHeight = 0, historyHeight = 0;
  bool operator==(const sessionsPaneSizes&) const = default;
};

// The pane sizes of a SESSIONS view of `width` by `height` cells.
sessionsPaneSizes sessionsEventPaneSizes(int64_t width, int64_t height);

// A session row's status trimmed and lower-cased; "inactive" when blank.
std::string sessionStatusLabel(std::string_view status);

}  // namespace talmo::screens
