// Operations whose own files have not been written yet, each doing the least that keeps the
// dispatcher honest: nothing, or a status line saying the feature is not available. Each file
// that takes one over deletes its entry here.
#include <string>
#include <utility>
#include <vector>

#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {
constexpr const char* kUnavailable = "This feature is not available in this build yet.";
}


// ---- SESSIONS tab ----
void BruxShellModel::moveSessionsSelection(int64_t) {}
void BruxShellModel::enterSessionsPane() {}
void BruxShellModel::leaveSessionsPane() {}
void BruxShellModel::beginNewVUZSession() { vuzSessionStatus = kUnavailable; }
void BruxShellModel::cancelNewVUZSession() { vuzCWDPromptOpen = false; }
tuiapp::Cmd BruxShellModel::initializeNewVUZSession(const std::string&) {
  vuzCWDPromptOpen = false;
  vuzSessionStatus = kUnavailable;
  return nullptr;
}
void BruxShellModel::moveSelectionBackward() {}

// ---- NETWORK tab ----
tuiapp::Cmd BruxShellModel::probeSelectedNetwork() {
  netCheckErr = kUnavailable;
  return nullptr;
}
tuiapp::Cmd BruxShellModel::probeNetworkChoice(const std::string&, const std::string&, const std::string&, bool,
                                               const std::string&) {
  netCheckErr = kUnavailable;
  return nullptr;
}

// ---- Mouse ----
std::pair<bool, tuiapp::Cmd> BruxShellModel::handleMouse(const tuiapp::MouseMsg&) { return {false, nullptr}; }

// ---- Panels the frame places ----
std::string BruxShellModel::renderSessionsEventView(int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderNetworkSelect(const shellLayoutRects&) { return ""; }
std::string BruxShellModel::renderNetworkSideColumn(const shellLayoutRects&) { return ""; }

}  // namespace talmo::screens
