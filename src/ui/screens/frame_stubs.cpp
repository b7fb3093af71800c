// Least versions of the panel pieces the frame file owns, so the policy and welcome panels can be
// drawn before it lands; the frame file's definitions replace this file.
#include <algorithm>
#include <string>

#include "pellix/tui/renderer.h"
#include "pellix/tui/styled.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

tuiapp::Style BruxShellModel::panelBoxStyleForState(int64_t state) const {
  const char* color = state == 2 ? "#1E3A8A" : state == 1 ? "#8AB4F8" : "#FFFFFF";
  return tuiapp::Style().BorderStyle(tuiapp::NormalBorder()).BorderForeground(color).Padding(0, 1);
}

tuiapp::Style BruxShellModel::panelBoxStyleForPanel(int64_t panel) const {
  if (focus == panel && currentSelection == 0 && panel == focusConsole) return panelBoxStyleForState(2);
  return panelBoxStyleForState(0);
}

std::string BruxShellModel::clampLine(const std::string& text, int64_t n) {
  if (n <= 0) return "";
  return pellix::tui::truncateToWidth(text, static_cast<int>(n));
}

std::string BruxShellModel::panelHeaderRow(const std::string& left, const std::string& right, int64_t width) {
  const int64_t c = std::max<int64_t>(width - 2, 1);
  const int64_t gap = c - pellix::tui::visibleWidth(left) - pellix::tui::visibleWidth(right);
  if (gap > 1) return left + std::string(static_cast<size_t>(gap), ' ') + right;
  return clampLine(left + "  " + right, c);
}

std::string BruxShellModel::renderPanelContent(const std::string& header, const std::string& body,
                                               int64_t innerHeight) {
  if (innerHeight < 2) return header;
  if (innerHeight == 2) return header + "\n" + body;
  return header + "\n\n" + body;
}

}  // namespace talmo::screens
