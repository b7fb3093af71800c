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

// ---- Policy editor ----
tuiapp::Cmd BruxShellModel::handlePolicyEditorKey(const tuiapp::KeyMsg&) {
  policyEditorOpen = false;
  return nullptr;
}
void BruxShellModel::openPolicyEditor() { policyStatus = kUnavailable; }

// ---- Bitmap frames ----
tuiapp::Cmd BruxShellModel::scheduleBitmapFrames() { return nullptr; }
tuiapp::Cmd BruxShellModel::scheduleBitmapFrame(int64_t, int64_t) { return nullptr; }
std::pair<int64_t, int64_t> BruxShellModel::bitmapFrameSize(int64_t slot) { return ptySlotSize(slot); }

// ---- Panels the frame places ----
std::string BruxShellModel::renderSessionsEventView(int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderWelcomePanel(int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderNavigationView(int64_t, int64_t) { return ""; }
std::string BruxShellModel::renderNetworkSelect(const shellLayoutRects&) { return ""; }
std::string BruxShellModel::renderNetworkSideColumn(const shellLayoutRects&) { return ""; }

}  // namespace talmo::screens
