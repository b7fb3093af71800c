/*
 * Drives the policy editor by passing key messages straight to its handler, with the global and
 * project folders inside a temporary directory. The fill helper opens the form and pastes the
 * three texts, and save presses Ctrl+S and runs the returned command at once, so the store has
 * finished before the message is looked at. That message is not sent back to the model: tests that
 * save repeatedly clear the in-flight flag themselves, since a set flag makes the next Ctrl+S do
 * nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agentpolicy/agentpolicy.h"
#include "base/fs.h"
#include "support/scoped_env.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

namespace tui = pellix::tui;
namespace stdfs = std::filesystem;

tuiapp::KeyMsg named(tui::KeyKind kind, bool alt = false) {
  tui::Key k;
  k.Kind = kind;
  k.Alt = alt;
  return {k};
}
tuiapp::KeyMsg rune(char32_t r, bool ctrl = false) {
  tui::Key k;
  k.Kind = tui::KeyRune;
  k.Rune = r;
  k.Ctrl = ctrl;
  return {k};
}
// A paste brings the whole text in one key event, so fields can be filled without a key per
// character.
tuiapp::KeyMsg paste(const std::string& text) {
  tui::Key k;
  k.Kind = tui::KeyPaste;
  k.Paste = text;
  return {k};
}

// A folder that does not exist gives an empty list, because the error goes into ec instead of
// being thrown. The sort is needed since directory iteration has no fixed order.
std::vector<std::string> policyFiles(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PolicyEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Global policies are stored below this variable's folder, so the tests stay away from the
    // user's own configuration.
    env.Set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    project = tmp.path() / "project";
    stdfs::create_directories(project);
    // Project policies are saved below this directory.
    m.launchCWD = project.string();
  }
  // Types the three texts into a freshly opened editor, leaving the keys on SCOPE.
  void fill(const std::string& name, const std::string& summary, const std::string& contract) {
    m.openPolicyEditor();
    m.handlePolicyEditorKey(paste(name));
    m.handlePolicyEditorKey(named(tui::KeyTab));
    m.handlePolicyEditorKey(paste(summary));
    m.handlePolicyEditorKey(named(tui::KeyTab));
    m.handlePolicyEditorKey(paste(contract));
    m.handlePolicyEditorKey(named(tui::KeyTab));
  }
  // Ctrl+S and the save task run to its message.
  agentPolicySavedMsg save() {
    // The key press just returns the task; the file is written when the task is run below.
    auto cmd = m.handlePolicyEditorKey(rune('s', true));
    EXPECT_TRUE(cmd);
    // EXPECT_TRUE does not end the function, so an empty command has to be caught here before it
    // is called.
    if (!cmd) return {};
    auto msg = cmd(base::Context::Background());
    const auto* saved = msg.App<agentPolicySavedMsg>();
    EXPECT_NE(saved, nullptr);
    return saved ? *saved : agentPolicySavedMsg{};
  }

  // Declared first and so destroyed last, after the environment and the model that refer to paths
  // inside it.
  base::fs::TempDir tmp{"policy-editor"};
  testsupport::ScopedEnv env;
  stdfs::path project;
  BruxShellModel m{"dark", "", {}, {}};
};

TEST_F(PolicyEditorTest, SavedPolicyLandsInItsScopeDirectoryAndTheList) {
  struct Case {
    bool toggle;
    const char* scope;
    stdfs::path dir;
    const char* ref;
  };
  const Case cases[] = {
      {false, "project", project / ".talmo" / "policies", "P1"},
      {true, "global", tmp.path() / "config" / "talmo" / "policies", "G"},
  };
  // The global directory is seeded with the defaults on first use; seed it now so only the new
  // file differs.
  ASSERT_TRUE(agentpolicy::EnsureGlobalDefaults());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    fill("Tests First", "When code changes", "Write the test.");
    // fill leaves the keys on SCOPE, where space switches. A newly opened form starts on project,
    // so the second pass does not inherit a scope from the first.
    if (c.toggle) m.handlePolicyEditorKey(rune(' '));
    const auto before = policyFiles(c.dir);
    const auto msg = save();
    ASSERT_FALSE(msg.err) << msg.err->Text();
    EXPECT_EQ(msg.scope, c.scope);
    EXPECT_EQ(msg.policy, (agentpolicy::Policy{"Tests First", "When code changes", "Write the test."}));
    EXPECT_EQ(m.policyStatus, "Saving policy...");
    const auto after = policyFiles(c.dir);
    ASSERT_EQ(after.size(), before.size() + 1);
    // File names start with a number, so the new file sorts last only if its number follows those
    // already in the folder. The rest is the policy name in lower case with dashes.
    EXPECT_TRUE(after.back().ends_with("-tests-first.md")) << after.back();

    // What the dispatcher does with the message: the save is over and the list is reloaded.
    m.policySaveInFlight = false;
    m.policyEditorOpen = false;
    auto loaded = agentpolicy::Load(m.launchCWD);
    ASSERT_TRUE(loaded);
    m.policies = *loaded;
    bool listed = false;
    for (size_t i = 0; i < m.policies.size(); ++i) {
      if (m.policies[i].Name == "Tests First" && m.policies[i].Scope == c.scope) {
        listed = true;
        // The project folder holds one policy, so its reference is known to be P1. The defaults
        // share the global list, so just the letter is checked there.
        EXPECT_TRUE(m.policies[i].Ref.starts_with(c.ref));
        // The row is selected so that the view below shows its contract.
        m.policySelected = static_cast<int64_t>(i);
      }
    }
    ASSERT_TRUE(listed);
    const auto view = m.renderNavigationView(156, 40);
    EXPECT_NE(view.find("] Tests First"), std::string::npos);
    EXPECT_NE(view.find("Write the test."), std::string::npos);
  }
}

TEST_F(PolicyEditorTest, StoreErrorsComeBackAndTheFormSurvives) {
  struct Case {
    const char* name;
    const char* contract;
    const char* root;
    const char* err;
  };
  const Case cases[] = {
      {"", "body", nullptr, "policy name is required"},
      {"Name", "", nullptr, "policy contract is required"},
      {"Name", "body", "   ", "project root is required for a project-scoped policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The root is set again on each pass, so no case runs with the one before it.
    m.launchCWD = c.root ? c.root : project.string();
    fill(c.name, "summary", c.contract);
    const auto msg = save();
    ASSERT_TRUE(msg.err);
    EXPECT_EQ(msg.err->Text(), c.err);
    // A failed save keeps the form open with its texts, ready to be corrected and saved again.
    EXPECT_TRUE(m.policyEditorOpen);
    EXPECT_EQ(m.policyDraft.name, c.name);
    EXPECT_EQ(m.policyDraft.summary, "summary");
    // Without this the next pass would get no command from Ctrl+S.
    m.policySaveInFlight = false;
    m.policyStatus = "Save failed: " + msg.err->Text();
    EXPECT_NE(m.renderPolicyEditor(100, 40).find(c.err), std::string::npos);
  }
  // The folder may not exist at all, which policyFiles also reports as empty.
  EXPECT_TRUE(policyFiles(project / ".talmo" / "policies").empty());
}

TEST_F(PolicyEditorTest, SecondSaveWhileOneRunsIsIgnored) {
  fill("Once", "", "Only one file.");
  // Making the command already marks a save as running, so the second key press is refused
  // although nothing has been written yet.
  auto first = m.handlePolicyEditorKey(rune('s', true));
  ASSERT_TRUE(first);
  // An accepted save would replace this text with "Saving policy...".
  m.policyStatus = "typed meanwhile";
  EXPECT_FALSE(m.handlePolicyEditorKey(rune('s', true)));
  EXPECT_EQ(m.policyStatus, "typed meanwhile");
  (void)first(base::Context::Background());
  EXPECT_EQ(policyFiles(project / ".talmo" / "policies"), std::vector<std::string>{"01-once.md"});
}

TEST_F(PolicyEditorTest, FieldsKeysAndScope) {
  m.openPolicyEditor();
  m.handlePolicyEditorKey(paste("Alpha"));
  // There are four fields, so four Tabs lead back to NAME, whose text must return with it.
  for (int i = 0; i < 4; ++i) m.handlePolicyEditorKey(named(tui::KeyTab));
  EXPECT_EQ(m.policyEditorField, 0);
  EXPECT_EQ(m.policyInput.Value(), "Alpha");
  EXPECT_TRUE(m.policyInput.Focused());

  // Going back from field 0 wraps to SCOPE, field 3. It takes no text, so the input loses focus
  // and the name is kept in the draft.
  m.handlePolicyEditorKey(named(tui::KeyShiftTab));
  EXPECT_EQ(m.policyEditorField, 3);
  EXPECT_FALSE(m.policyInput.Focused());
  EXPECT_EQ(m.policyDraft.name, "Alpha");

  // On SCOPE: space, arrows and Enter toggle; other keys do nothing.
  const std::vector<std::pair<tuiapp::KeyMsg, std::string>> scopeKeys{
      {rune(' '), "global"}, {named(tui::KeyLeft), "project"}, {named(tui::KeyRight), "global"},
      {named(tui::KeyEnter), "project"}, {rune('x'), "project"}};
  // The pairs build on each other: starting from project, the first four keys each flip the scope
  // and x leaves it alone.
  for (const auto& [key, want] : scopeKeys) {
    m.handlePolicyEditorKey(key);
    EXPECT_EQ(m.policyScope, want) << key.String();
  }
  EXPECT_NE(m.renderPolicyEditor(120, 40).find("Project — saved to .talmo/policies"), std::string::npos);

  // Enter moves on from NAME and SUMMARY; in CONTRACT it starts a line.
  m.handlePolicyEditorKey(named(tui::KeyTab));
  m.handlePolicyEditorKey(named(tui::KeyEnter));
  EXPECT_EQ(m.policyEditorField, 1);
  // One input widget serves the text fields, and its height and placeholder change with the field.
  EXPECT_EQ(m.policyInput.Height(), 3);
  m.handlePolicyEditorKey(named(tui::KeyEnter));
  EXPECT_EQ(m.policyEditorField, 2);
  EXPECT_EQ(m.policyInput.Height(), 8);
  EXPECT_EQ(m.policyInput.Placeholder, "Write the policy contract");
  m.handlePolicyEditorKey(rune('a'));
  m.handlePolicyEditorKey(named(tui::KeyEnter));
  m.handlePolicyEditorKey(rune('b'));
  EXPECT_EQ(m.policyEditorField, 2);
  EXPECT_EQ(m.policyInput.Value(), "a\nb");

  // Alt-held keys go to the widget, never to the editor's own bindings.
  m.handlePolicyEditorKey(named(tui::KeyTab, true));
  m.handlePolicyEditorKey(named(tui::KeyEscape, true));
  EXPECT_EQ(m.policyEditorField, 2);
  EXPECT_TRUE(m.policyEditorOpen);

  // Ctrl+C does not leave the editor either.
  EXPECT_FALSE(m.handlePolicyEditorKey(named(tui::KeyCtrlC)));
  EXPECT_TRUE(m.policyEditorOpen);

  m.handlePolicyEditorKey(named(tui::KeyEscape));
  EXPECT_FALSE(m.policyEditorOpen);
  EXPECT_EQ(m.policyStatus, "Policy creation cancelled");
  // Cancelling leaves the draft in place; the next opening clears it.
  EXPECT_EQ(m.policyDraft.name, "Alpha");

  // Set to the other scope so that the reset on opening can be seen.
  m.policyScope = "global";
  m.openPolicyEditor();
  EXPECT_EQ(m.policyScope, "project");
  EXPECT_EQ(m.policyDraft.name, "");
  EXPECT_EQ(m.policyInput.Value(), "");
  EXPECT_EQ(m.policyStatus, "");
  EXPECT_EQ(m.policyInput.Placeholder, "Enter policy name");
}

}  // namespace
}  // namespace talmo::screens
