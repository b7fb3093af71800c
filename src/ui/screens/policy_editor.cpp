// The policy editor of the POLICIES tab: a form of NAME, SUMMARY, CONTRACT and a SCOPE switch,
// saved through the policy store's Add on a task of its own.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "agentpolicy/agentpolicy.h"
#include "pellix/tui/shell_output.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {

// Number of form fields. It sizes kPolicyFields and is the modulus that makes Tab wrap, so a new
// field changes this count, the table and the switch in stashPolicyField together.
constexpr int64_t kPolicyFieldCount = 4;
// Index of SCOPE, the one field without text: its value is policyScope, so policyInput is blurred
// there and its keys are handled apart.
constexpr int64_t kScopeField = 3;

// What differs between fields: the label drawn above the box, the hint for an empty input and the
// rows of text the box holds.
struct policyFieldSpec {
  const char* label;
  const char* placeholder;
  int height;
};
// The position in this table is the field index that policyEditorField holds and that
// stashPolicyField and the key handling compare with literal numbers, so reordering entries means
// changing those too.
constexpr std::array<policyFieldSpec, kPolicyFieldCount> kPolicyFields{{
    {"NAME", "Enter policy name", 1},
    {"SUMMARY", "Describe when this policy applies", 3},
    {"CONTRACT", "Write the policy contract", 8},
    {"SCOPE", "", 1},
}};

}  // namespace

// Starts from a blank draft each time, so text left by a cancelled edit does not come back. The
// input is set up for field 0 directly instead of through selectPolicyField, which would first
// stash the old input text into the new draft.
void BruxShellModel::openPolicyEditor() {
  policyEditorOpen = true;
  policyEditorField = 0;
  policyDraft = {};
  policyScope = std::string(agentpolicy::ScopeProject);
  policyStatus.clear();
  policyInput.Reset();
  policyInput.Placeholder = kPolicyFields[0].placeholder;
  policyInput.SetHeight(kPolicyFields[0].height);
  (void)policyInput.Focus();
}

// One input widget serves the three text fields, so its text has to be copied into the draft
// before the widget is reused or the draft is read. On SCOPE nothing is copied, because the widget
// still holds the text of the field visited before.
void BruxShellModel::stashPolicyField() {
  switch (policyEditorField) {
    case 0: policyDraft.name = policyInput.Value(); break;
    case 1: policyDraft.summary = policyInput.Value(); break;
    case 2: policyDraft.contract = policyInput.Value(); break;
    default: break;
  }
}

void BruxShellModel::selectPolicyField(int64_t index) {
  // Must run before policyEditorField changes, or the text would be stored under the field being
  // entered.
  stashPolicyField();
  // Wraps both ways; the added count is needed because % keeps the sign in C++. Shift+Tab on NAME
  // gives -1, then -1 + 4 = 3, SCOPE; Tab on SCOPE gives 4 % 4 = 0, NAME.
  policyEditorField = ((index % kPolicyFieldCount) + kPolicyFieldCount) % kPolicyFieldCount;
  if (policyEditorField == kScopeField) {
    policyInput.Blur();
    return;
  }
  const auto& spec = kPolicyFields[static_cast<size_t>(policyEditorField)];
  const std::string& draft = policyEditorField == 0   ? policyDraft.name
                             : policyEditorField == 1 ? policyDraft.summary
                                                      : policyDraft.contract;
  policyInput.SetValue(draft);  // leaves the cursor at the end
  policyInput.Placeholder = spec.placeholder;
  policyInput.SetHeight(spec.height);
  (void)policyInput.Focus();
}

void BruxShellModel::togglePolicyScope() {
  // Two states only: any value other than ScopeGlobal turns into ScopeGlobal.
  policyScope = policyScope == agentpolicy::ScopeGlobal ? std::string(agentpolicy::ScopeProject)
                                                        : std::string(agentpolicy::ScopeGlobal);
}

std::string BruxShellModel::policyScopeLabel() const {
  if (policyScope == agentpolicy::ScopeGlobal) {
    return "Global — saved once for every TALMO project on this machine  (←/→ or Space to change)";
  }
  return "Project — saved to .talmo/policies in this repository  (←/→ or Space to change)";
}

tuiapp::Cmd BruxShellModel::handlePolicyEditorKey(const tuiapp::KeyMsg& key) {
  const std::string name = key.String();
  // Only closes the form; the draft stays in memory until openPolicyEditor clears it.
  if (name == "esc") {
    policyEditorOpen = false;
    policyStatus = "Policy creation cancelled";
    return nullptr;
  }
  if (name == "tab") {
    selectPolicyField(policyEditorField + 1);
    return nullptr;
  }
  if (name == "shift+tab") {
    selectPolicyField(policyEditorField - 1);
    return nullptr;
  }
  // Tested before the SCOPE branch, which returns for every key it sees, so saving works from all
  // four fields.
  if (name == "ctrl+s") return savePolicyCmd();
  if (policyEditorField == kScopeField) {
    if (name == " " || name == "left" || name == "right" || name == "enter") togglePolicyScope();
    return nullptr;
  }
  if (name == "enter") {
    // Only CONTRACT takes line breaks. In NAME and SUMMARY Enter moves on to the next field,
    // though SUMMARY is three rows high.
    if (policyEditorField == 2) {
      policyInput.InsertString("\n");
    } else {
      selectPolicyField(policyEditorField + 1);
    }
    return nullptr;
  }
  return policyInput.Update(key);
}

tuiapp::Cmd BruxShellModel::savePolicyCmd() {
  // One save at a time: a second press would race the first for the next file number and write
  // the same policy twice.
  if (policySaveInFlight) return nullptr;
  // The active field's latest text is only in the widget, so without this the save would miss it.
  stashPolicyField();
  policySaveInFlight = true;
  policyStatus = "Saving policy...";
  // The task gets copies of scope, root and draft, so typing on or reopening the editor while it
  // runs does not change what is saved. It leaves the model alone and reports through
  // agentPolicySavedMsg, with either the stored policy or the error filled in.
  return [scope = policyScope, root = launchCWD, draft = policyDraft]() -> agentPolicySavedMsg {
    auto added = agentpolicy::Add(scope, root, draft.name, draft.summary, draft.contract);
    if (!added) return agentPolicySavedMsg{{}, scope, added.error()};
    return agentPolicySavedMsg{*added, scope, std::nullopt};
  };
}

std::string BruxShellModel::renderPolicyEditor(int64_t width, int64_t height) {
  std::vector<std::string> rows;
  rows.push_back(styles.Subtle.Render(
      "Create an agent policy. Tab moves between fields; ←/→ or Space toggles Scope; Ctrl+S saves; Esc cancels."));
  rows.emplace_back();
  const int boxWidth = static_cast<int>(std::max<int64_t>(width - 8, 1));
  for (int64_t i = 0; i < kPolicyFieldCount; ++i) {
    const auto& spec = kPolicyFields[static_cast<size_t>(i)];
    const bool active = i == policyEditorField;
    rows.push_back(active ? styles.GlowText().Render(std::string("› ") + spec.label)
                          : styles.Subtle.Render(spec.label));
    std::string content;
    // The active field is drawn from the live widget, since its draft is stale until the next
    // stash; the others are drawn from the draft.
    if (i == kScopeField) {
      content = policyScopeLabel();
    } else if (active) {
      content = policyInput.View();
    } else {
      content = i == 0 ? policyDraft.name : i == 1 ? policyDraft.summary : policyDraft.contract;
    }
    // MaxHeight adds two rows for the top and bottom border, so a long draft cannot stretch the
    // form: CONTRACT takes at most 8 + 2 = 10 rows.
    const auto box = tuiapp::Style()
                         .BorderStyle(tuiapp::NormalBorder())
                         .BorderForeground(active ? "#8AB4F8" : "#FFFFFF")
                         .Width(boxWidth)
                         .Height(spec.height)
                         .MaxHeight(spec.height + 2)
                         .Padding(0, 1);
    rows.push_back(box.Render(content));
    rows.emplace_back();
  }
  // The status may carry a store error naming paths from the user's disk.
  if (!policyStatus.empty()) rows.push_back(styles.Warning.Render(pellix::tui::normalizeBashOutputLine(policyStatus)));

  std::string body;
  for (size_t i = 0; i < rows.size(); ++i) body += (i ? "\n" : "") + rows[i];
  // Two rows go to the outer border; at least one is kept so that a tiny terminal does not produce
  // a zero or negative height.
  const int64_t inner = std::max<int64_t>(height - 2, 1);
  return panelBoxStyleForState(2)
      .Width(static_cast<int>(std::max<int64_t>(width - 2, 1)))
      .Height(static_cast<int>(inner))
      .Render(renderPanelContent(styles.GlowText().Render("ADD POLICY"), body, inner));
}

}  // namespace talmo::screens
