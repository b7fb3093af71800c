// Needed from the frame file (panels.h) and the slot files (slots.h); remove this header and
// borrowed.cpp when they land, and include those headers instead. The declarations are theirs,
// as far as the event panes, the harness panel and the approvals use them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pellix/tui/loop_clock.h"
#include "ui/screens/shell.h"

namespace talmo::pty {
class TerminalSession;
}

namespace talmo::screens {

inline constexpr selectionScopeKind scopeNone = 0;
inline constexpr selectionScopeKind scopeConsole = 1;
inline constexpr selectionScopeKind scopeAgent = 2;
inline constexpr selectionScopeKind scopeSupervisor = 3;

std::string clampLine(std::string_view s, int64_t n);
std::string panelHeaderRow(std::string_view left, std::string_view right, int64_t width);
std::string renderPanelContent(std::string_view header, std::string_view body, int64_t innerHeight);
std::pair<int64_t, std::vector<std::string>> visiblePanelWindow(const std::vector<std::string>& lines, int64_t rows,
                                                                int64_t scroll);

// Writes `text`, then `key`: at once when the text is empty, else 100 ms later on the clock.
base::Result<void> writeTextThenKey(pellix::tui::LoopClock& clock, const std::shared_ptr<pty::TerminalSession>& w,
                                    std::string_view text, std::string_view key);

}  // namespace talmo::screens
