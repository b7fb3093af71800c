/*
 * Checks the link between the settings dialog, the session's configuration and the store that
 * saves it. A change is written to the configuration, then sent to the store, and takes effect in
 * the running session once the store has accepted it; success and failure go to separate status
 * texts. The store here is a recorder that can be told to fail, so the tests can compare the exact
 * calls and see what remains after an error. The later tests send raw key bytes to a started
 * session to cover model slots, from the dialog and by Ctrl with a digit. The session's busy flag
 * and status are touched under its mutex.
 */
#include "pellix/modes/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "harness.h"
#include "pellix/tools/sandbox.h"
#include "support/scoped_env.h"

namespace pellix::modes::testing {
namespace {

// Records every call; fails each while `fail` is set.
class RecordingStore : public SettingsStore {
 public:
  // One string per call, in order, so that a single comparison covers the values, the order and
  // the absence of further calls.
  std::vector<std::string> calls;
  // Holds the error text to return. A test sets it midway, after the calls that should succeed.
  std::optional<std::string> fail;

  base::Result<void> SetAutoSwarm(bool on) override { return rec("auto_swarm_enabled", on); }
  base::Result<void> SetCompactMode(bool on) override { return rec("compact_mode", on); }
  base::Result<void> SetInlineImages(bool on) override { return rec("inline_images_enabled", on); }
  base::Result<void> SetJailByDefault(bool on) override { return rec("jail_by_default", on); }
  // Clearing a slot comes through here with both names empty and is recorded as "quick 3 /".
  base::Result<void> SetQuickModelShortcut(int slot, std::string_view p, std::string_view m) override {
    return rec("quick " + std::to_string(slot) + " " + std::string(p) + "/" + std::string(m));
  }
  base::Result<void> SetReasoning(std::string_view v) override { return rec("reasoning=" + std::string(v)); }
  base::Result<void> SetRecursiveFileSuggest(bool on) override { return rec("recursive_file_suggest", on); }
  base::Result<void> SetRespectGitignore(bool on) override { return rec("respect_gitignore", on); }
  base::Result<void> SetTUIInputStyle(std::string_view v) override { return rec("style=" + std::string(v)); }
  base::Result<void> SetTUIStatusPosition(std::string_view v) override { return rec("status=" + std::string(v)); }
  base::Result<void> SetTUIWorkingPosition(std::string_view v) override { return rec("working=" + std::string(v)); }
  base::Result<void> SetTheme(std::string_view v) override { return rec("theme=" + std::string(v)); }

 private:
  base::Result<void> rec(const std::string& key, bool on) { return rec(key + "=" + (on ? "true" : "false")); }
  // The call is noted before the failure is returned, so a refused write still appears in the
  // list.
  base::Result<void> rec(std::string c) {
    calls.push_back(std::move(c));
    if (fail) return base::Fail(*fail);
    return {};
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the image protocol before any session is made; otherwise the result would depend on
    // the terminal running the tests.
    env.Set("PELLIX_INLINE_IMAGES", "kitty");
    // The process id keeps test processes that run at the same time apart, and what an earlier run
    // with the same id left behind is removed first.
    home = std::filesystem::temp_directory_path() / ("settings_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "themes");
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  // The session shares the fixture's store, so a test can read the calls while the session is
  // alive. Other settings must be in the configuration passed in; the store and the home directory
  // are overwritten here.
  std::unique_ptr<Session> make(InteractiveConfig cfg = loggedIn()) {
    cfg.SettingsStore = store;
    cfg.PellixHome = home.string();
    auto t = std::make_unique<Session>(std::move(cfg));
    return t;
  }
  // Refers into the session, so it must not be used after the session is gone.
  static settingsPiece& piece(Session& t) { return *t.s->settings_; }
  // Copies both texts under the session's mutex. It takes the lock itself, so callers ask for the
  // status outside their own locked sections.
  static std::pair<std::string, std::string> status(Session& t) {
    std::lock_guard lk(t.s->mu);
    return {t.s->statusOK, t.s->statusErr};
  }
  // Looks through the rows of the open level and one level of children, because some settings sit
  // inside groups. The pointer refers to the dialog's own row, and nullptr means that no key
  // matched.
  static const settingsItem* row(settingsPiece& p, std::string_view key) {
    for (const auto& it : p.dialog.items()) {
      if (it.key == key) return &it;
      for (const auto& c : it.children) {
        if (c.key == key) return &c;
      }
    }
    return nullptr;
  }

  talmo::testsupport::ScopedEnv env;
  std::filesystem::path home;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
};

// Each case pairs a terminal with a swarm state. The stored wish alone is not enough: in the first
// case auto swarm is set to true but no supervisor is present, so the row shows off and is
// disabled.
TEST_F(SettingsTest, ListDefaultsAndHints) {
  struct Case {
    const char* images;
    bool swarm;
    std::optional<bool> autoSwarm;
    bool wantImages, imagesDisabled;
    std::string imagesHint;
    bool wantSwarm, swarmDisabled;
  };
  // The third case leaves auto swarm unset while a supervisor is present: the row is off but can
  // be changed, so unset counts as off.
  const Case cases[] = {
      {"kitty", false, true, true, false, "terminal supports kitty/ghostty", false, true},
      {"iterm2", true, true, true, false, "terminal supports iTerm2", true, false},
      {"off", true, std::nullopt, false, true, "this terminal does not support inline images", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    // Has to come before the session is made, and replaces the value from SetUp.
    env.Set("PELLIX_INLINE_IMAGES", c.images);
    InteractiveConfig cfg = loggedIn();
    cfg.AutoSwarmEnabled = c.autoSwarm;
    auto t = make(std::move(cfg));
    // The hook is set before the dialog opens, since the rows are built at that moment.
    if (c.swarm) t->s->hooks.swarmPresent = [] { return true; };
    settingsPiece& p = piece(*t);
    p.openSettingsDialog();
    ASSERT_TRUE(p.dialog.Active());
    const auto& items = p.dialog.items();
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[0].value, c.wantImages);
    EXPECT_EQ(items[0].disabled, c.imagesDisabled);
    EXPECT_EQ(items[0].hint, c.imagesHint);
    EXPECT_EQ(items[1].value, c.wantSwarm);
    EXPECT_EQ(items[1].disabled, c.swarmDisabled);
    EXPECT_EQ(items[1].hint, c.swarmDisabled ? "swarm supervisor not available in this mode" : "");
    // jail, recursive search, gitignore, compact: off, off, on, off.
    EXPECT_FALSE(items[2].value);
    EXPECT_FALSE(items[3].value);
    EXPECT_TRUE(items[4].value);
    EXPECT_FALSE(items[5].value);
    // The nine slots, all unassigned; the list grew to nine.
    ASSERT_EQ(items[9].children.size(), 9u);
    EXPECT_EQ(items[9].children[8].key, "quick_model_9");
    EXPECT_EQ(items[9].children[8].label, "model 9");
    EXPECT_EQ(items[9].children[8].hint, "not assigned");
    EXPECT_EQ(items[9].children[2].desc,
              "Ctrl+3 switches to this model. Enter opens the /model selector, Backspace clears.");
    // Opening the dialog extends the configuration's own list too, so each of the nine rows has an
    // entry to stand for.
    EXPECT_EQ(t->s->cfg.QuickModelShortcuts.size(), 9u);
  }
}

// Stored values may be padded, differently cased or alternative spellings. " Boxed " selects
// "block" and "maximum" selects "xhigh", while the unset working position and theme select the
// first position and "auto".
TEST_F(SettingsTest, ChoiceRowsShowNormalisedValues) {
  InteractiveConfig cfg = loggedIn();
  cfg.TUIInputStyle = " Boxed ";
  cfg.TUIStatusPosition = "bottom";
  cfg.Reasoning = "maximum";
  auto t = make(std::move(cfg));
  settingsPiece& p = piece(*t);
  p.openSettingsDialog();
  // The row is found by key and the option by its index, so the test does not depend on where the
  // row sits in the dialog.
  const settingsItem* style = row(p, "tui_input_style");
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->options[static_cast<size_t>(style->choice)].value, "block");
  EXPECT_EQ(row(p, "tui_status_position")->choice, 1);
  EXPECT_EQ(row(p, "tui_working_position")->choice, 0);
  const settingsItem* r = row(p, "reasoning");
  EXPECT_EQ(r->options.size(), 7u);
  EXPECT_EQ(r->options[static_cast<size_t>(r->choice)].label, "xhigh");
  const settingsItem* theme = row(p, "theme");
  EXPECT_EQ(theme->options[static_cast<size_t>(theme->choice)].value, "auto");
}

// Calls the toggle code directly, without the dialog, and checks three results for a change: the
// value in the configuration, the effect on the running session and the call to the store.
TEST_F(SettingsTest, TogglesApplyPersistAndReport) {
  // The test keeps its own reference to the sandbox, so it can watch the lock change while the
  // session uses it.
  auto sandbox = std::make_shared<tools::Sandbox>(home.string());
  InteractiveConfig cfg = loggedIn();
  cfg.Sandbox = sandbox;
  auto t = make(std::move(cfg));
  std::vector<bool> swarmTool;
  // Stands in for the code that offers the swarm tool, and records each value it is given.
  t->s->hooks.applyAutoSwarmTool = [&](bool on) { swarmTool.push_back(on); };
  settingsPiece& p = piece(*t);

  p.applySettingToggle("compact_mode", true);
  EXPECT_TRUE(t->s->view.CompactMode);
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{"compact transcript rendering enabled", ""}));
  p.applySettingToggle("jail_by_default", true);
  EXPECT_TRUE(sandbox->Locked());
  p.applySettingToggle("jail_by_default", false);
  EXPECT_FALSE(sandbox->Locked());
  EXPECT_EQ(t->s->cfg.JailByDefault, std::optional<bool>(false));  // a false is kept, not dropped
  p.applySettingToggle("recursive_file_suggest", true);
  EXPECT_EQ(t->s->cfg.RecursiveFileSuggest, std::optional<bool>(true));  // the suggester reads it from here
  p.applySettingToggle("auto_swarm_enabled", true);
  EXPECT_EQ(swarmTool, std::vector<bool>{true});
  p.applySettingToggle("inline_images_enabled", false);
  // Switching images off clears the protocol in use. Switching them on again brings back kitty,
  // the one SetUp put in the environment.
  EXPECT_EQ(t->s->view.ImageProto, tui::ImageProtoNone);
  EXPECT_EQ(status(*t).first, "inline image rendering disabled");
  p.applySettingToggle("inline_images_enabled", true);
  EXPECT_EQ(t->s->view.ImageProto, tui::ImageProtoKitty);
  EXPECT_EQ(store->calls,
            (std::vector<std::string>{"compact_mode=true", "jail_by_default=true", "jail_by_default=false",
                                      "recursive_file_suggest=true", "auto_swarm_enabled=true",
                                      "inline_images_enabled=false", "inline_images_enabled=true"}));

  // A store failure: the field holds the new value, the live effect is not made.
  store->fail = "config.json: permission denied";
  p.applySettingToggle("compact_mode", false);
  EXPECT_EQ(t->s->cfg.CompactMode, std::optional<bool>(false));
  EXPECT_TRUE(t->s->view.CompactMode);
  // The success text is still the one from the toggle before: a failed save writes its error and
  // leaves the other text alone.
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{"inline image rendering enabled",
                                                             "settings: config.json: permission denied"}));
}

// The status shows a value in readable form, "below_input" as "below input" and an empty reasoning
// level as "off", while the store receives the value unchanged.
TEST_F(SettingsTest, ChoiceAppliers) {
  auto t = make();
  settingsPiece& p = piece(*t);
  p.applyTUIInputStyleSetting("block");
  EXPECT_EQ(t->s->cfg.TUIInputStyle, "block");
  EXPECT_EQ(status(*t).first, "input style block");
  p.applyTUIStatusPositionSetting("below_input");
  EXPECT_EQ(status(*t).first, "status position below input");
  p.applyTUIWorkingPositionSetting("above_input");
  EXPECT_EQ(status(*t).first, "working spinner position above input");
  p.applyReasoningSetting("");
  EXPECT_EQ(status(*t).first, "thinking level off");
  p.applyReasoningSetting("high");
  EXPECT_EQ(t->s->agent->reasoning, "high");
  EXPECT_EQ(store->calls, (std::vector<std::string>{"style=block", "status=below_input", "working=above_input",
                                                    "reasoning=", "reasoning=high"}));
  // As with the toggles, the configuration takes the new level before the save is tried, so after
  // a failure it says "low" while the agent goes on with "high".
  store->fail = "disk full";
  p.applyReasoningSetting("low");
  EXPECT_EQ(t->s->cfg.Reasoning, "low");
  EXPECT_EQ(t->s->agent->reasoning, "high");  // the running agent keeps its level
  EXPECT_EQ(status(*t).second, "settings: disk full");
}

// While a turn is running the agent's level must not change under it. The choice is confirmed to
// the user at once, and the level is parked in pendingReasoning.
TEST_F(SettingsTest, ReasoningChosenDuringATurnWaitsForItsEnd) {
  auto t = make();
  settingsPiece& p = piece(*t);
  t->s->agent->reasoning = "low";
  {
    std::lock_guard lk(t->s->mu);
    t->s->busy = true;
  }
  p.applyReasoningSetting("high");
  EXPECT_EQ(t->s->agent->reasoning, "low");
  EXPECT_EQ(status(*t).first, "thinking level high");
  // Taken after the last call to status(), which locks the same mutex. Declared later than the
  // session, the lock is also released before the session is destroyed.
  std::lock_guard lk(t->s->mu);
  EXPECT_EQ(t->s->pendingReasoning, std::optional<std::string>("high"));
  t->s->busy = false;
}

// The name "system" has no theme behind it, so opening the dialog is enough to reset it. "auto"
// has two forms: the configuration holds an empty name, the store receives the word.
TEST_F(SettingsTest, ThemeFallsBackToAuto) {
  InteractiveConfig cfg = loggedIn();
  cfg.ThemeName = "system";
  auto t = make(std::move(cfg));
  settingsPiece& p = piece(*t);
  p.openSettingsDialog();
  EXPECT_EQ(t->s->cfg.ThemeName, "");
  EXPECT_EQ(store->calls, std::vector<std::string>{"theme=auto"});
  EXPECT_EQ(status(*t).first, "theme auto");
  const settingsItem* theme = row(p, "theme");
  EXPECT_EQ(theme->options[static_cast<size_t>(theme->choice)].value, "auto");

  // A theme file that does not parse: reset to auto, the dark base kept.
  ASSERT_TRUE(talmo::base::fs::WriteFile((home / "themes" / "broken.json").string(), "{not json").has_value());
  // Drops the "theme=auto" recorded when the dialog opened, so the next comparison sees the calls
  // of one change.
  store->calls.clear();
  p.applyThemeSetting("broken");
  // The name is saved before the file is found to be unusable, so a second write has to put "auto"
  // in its place. The user sees this as an error, unlike the silent reset above.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"theme=broken", "theme=auto"}));
  EXPECT_EQ(t->s->cfg.ThemeName, "");
  EXPECT_EQ(status(*t).second, "theme missing; reset to default");
  EXPECT_EQ(t->s->cfg.Theme, tui::DarkTheme());

  p.applyThemeSetting("light");
  EXPECT_EQ(t->s->cfg.ThemeName, "light");
  EXPECT_EQ(t->s->cfg.Theme, tui::LightTheme());
  // The view has its own copy of the theme, so both have to change or the transcript would keep
  // the old colours.
  EXPECT_EQ(t->s->view.Theme, tui::LightTheme());
  EXPECT_EQ(status(*t), (std::pair<std::string, std::string>{"theme light", ""}));
  // "auto" keeps the light base the session shows.
  p.applyThemeSetting("auto");
  EXPECT_EQ(t->s->cfg.Theme, tui::LightTheme());
  EXPECT_EQ(status(*t).first, "theme auto");
}

// Runs a slot through its states from the keyboard: filled, cleared, waiting for a model,
// assigned, and waiting again but given up. While a slot waits, quickModelAssign holds its number;
// 0 means that none does.
TEST_F(SettingsTest, QuickModelSlotsThroughTheDialog) {
  InteractiveConfig cfg = loggedIn();
  cfg.QuickModelShortcuts = {{"openai", "gpt-5"}, {}, {"kimi", "k2"}};
  auto t = make(std::move(cfg));
  int opened = 0;
  // A starting value the hook would not pass here, so that the empty string checked below proves
  // it was called with one.
  std::string preselected = "?";
  t->s->hooks.openModel = [&](const std::string& preselect) {
    ++opened;
    preselected = preselect;
  };
  t->Start();
  t->s->hooks.openSettings();
  t->Redraw();
  // Down to "model shortcuts" (row 10), into the group, down to "model 3".
  for (int i = 0; i < 9; ++i) t->Keys("\x1b[B");
  t->Keys("\r");
  t->Keys("\x1b[B\x1b[B");
  settingsPiece& p = piece(*t);
  EXPECT_EQ(p.dialog.title(), "settings: model shortcuts");
  // Slot numbers start at 1 and rows at 0, so "model 3" is index 2.
  EXPECT_EQ(p.dialog.items()[2].hint, "kimi / k2");
  t->Keys("\x7f");  // Backspace clears the slot
  EXPECT_EQ(status(*t).first, "Ctrl+3 cleared");
  EXPECT_EQ(p.dialog.items()[2].hint, "not assigned");
  // The clear reached the store with both names empty, and the hint above changed while the dialog
  // stayed open.
  EXPECT_EQ(store->calls, std::vector<std::string>{"quick 3 /"});

  // Enter asks the model selector; its choice assigns the slot.
  t->Keys("\x1b[B\x1b[B\x1b[B\x1b[B");  // model 7
  t->Keys("\r");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(preselected, "");  // an empty slot: the session's model is marked
  EXPECT_EQ(p.quickModelAssign, 7);
  // True means that the selection was used for the waiting slot, so the session's own model is not
  // switched.
  EXPECT_TRUE(t->s->hooks.applyQuickModelSelection("anthropic", "claude"));
  EXPECT_EQ(p.quickModelAssign, 0);
  EXPECT_EQ(status(*t).first, "Ctrl+7 set to anthropic / claude");
  EXPECT_EQ(p.dialog.items()[6].hint, "anthropic / claude");
  EXPECT_EQ(t->s->cfg.QuickModelShortcuts.size(), 9u);

  // A set slot marks its own model; a selector closed without a choice forgets the slot, and a
  // later selection switches the model instead.
  t->Keys("\r");
  EXPECT_EQ(preselected, "claude");
  EXPECT_EQ(p.quickModelAssign, 7);
  t->s->hooks.modelDialogClosed();
  EXPECT_EQ(p.quickModelAssign, 0);
  EXPECT_FALSE(t->s->hooks.applyQuickModelSelection("x", "y"));
  // The next key the settings dialog sees also forgets a waiting slot.
  t->Keys("\r");
  EXPECT_EQ(p.quickModelAssign, 7);
  // Up does not have to choose anything: reaching the settings dialog is enough to show that no
  // selection is coming.
  t->Keys("\x1b[A");
  EXPECT_EQ(p.quickModelAssign, 0);
  t->Stop();
}

// Setting slot 7 in a list of two fills the gap with empty entries and stops at seven; it is
// opening the dialog that extends the list to nine.
TEST_F(SettingsTest, SlotSetterGrowsAndStoresWithTrimmingLeftToTheStore) {
  auto t = make();
  settingsPiece& p = piece(*t);
  t->s->cfg.QuickModelShortcuts = {{"a", "1"}, {"b", "2"}};
  p.setQuickModelShortcut(7, "c", "3");
  ASSERT_EQ(t->s->cfg.QuickModelShortcuts.size(), 7u);
  EXPECT_EQ(t->s->cfg.QuickModelShortcuts[3], QuickModelShortcut{});
  // An empty value clears the slot, as Backspace in the dialog does.
  p.applyQuickModelSetting("quick_model_2", "");
  EXPECT_EQ(t->s->cfg.QuickModelShortcuts[1], QuickModelShortcut{});
  // Provider and model travel in one string, separated by a tab.
  p.applyQuickModelSetting("quick_model_4", "prov\tmodel");
  EXPECT_EQ(t->s->cfg.QuickModelShortcuts[3], (QuickModelShortcut{"prov", "model"}));
  p.applyQuickModelSetting("quick_model_5", "no tab");  // counts as empty
  // Slot 0 and "x" name no slot, so these two calls change nothing and do not reach the store. The
  // missing tab above, by contrast, is stored as a cleared slot.
  p.applyQuickModelSetting("quick_model_0", "p\tm");
  p.applyQuickModelSetting("quick_model_x", "p\tm");
  EXPECT_EQ(store->calls, (std::vector<std::string>{"quick 7 c/3", "quick 2 /", "quick 4 prov/model", "quick 5 /"}));
  store->fail = "locked";
  p.setQuickModelShortcut(1, "z", "z");
  // The new pair is kept in the configuration even though saving it failed.
  EXPECT_EQ(t->s->cfg.QuickModelShortcuts[0], (QuickModelShortcut{"z", "z"}));
  EXPECT_EQ(status(*t).second, "settings: locked");
}

// The second slot has a model but no provider. Such a half entry must not cause a switch and is
// reported like an empty one.
TEST_F(SettingsTest, CtrlDigitSwitches) {
  InteractiveConfig cfg = loggedIn();
  cfg.QuickModelShortcuts = {{"openai", "gpt-5"}, {"", "half"}};
  auto t = make(std::move(cfg));
  std::vector<std::string> swaps;
  // Records each requested switch and marks a rescue, so the plain "openai/gpt-5" below also shows
  // that the flag was false.
  t->s->hooks.swapModel = [&](const std::string& p, const std::string& m, bool rescue) {
    swaps.push_back(p + "/" + m + (rescue ? " rescue" : ""));
    return true;
  };
  t->Start();
  // The first number is the character code, 49 for "1", and the second the modifiers plus one, so
  // 5 stands for Ctrl. The keys below follow the same pattern with 50, 57 and 53.
  t->Keys("\x1b[49;5u");  // Ctrl+1
  EXPECT_EQ(swaps, std::vector<std::string>{"openai/gpt-5"});
  t->Keys("\x1b[50;5u");
  EXPECT_EQ(status(*t).second, "Ctrl+2 is not assigned");
  // Slot 9 lies past the end of the two-entry list and must be handled without reading beyond it.
  t->Keys("\x1b[57;5u");
  EXPECT_EQ(status(*t).second, "Ctrl+9 is not assigned");
  {
    std::lock_guard lk(t->s->mu);
    t->s->busy = true;
  }
  // Slot 5 is not assigned either, yet the message is about the running turn, so that check comes
  // first.
  t->Keys("\x1b[53;5u");
  EXPECT_EQ(status(*t).second, "cannot switch model while a turn is running");
  {
    std::lock_guard lk(t->s->mu);
    t->s->busy = false;
  }
  t->Stop();
  // Of the four keys just the first led to a switch; the refused ones did not call the hook.
  EXPECT_EQ(swaps.size(), 1u);
}

TEST(QuickModelHelpers, SlotsAndLabels) {
  // Ctrl is required and an added Alt does no harm. The digit alone gives 0, which stands for no
  // slot, and so does Ctrl+0 because slots start at 1.
  EXPECT_EQ(quickModelShortcutSlot(tui::Key{.Kind = tui::KeyRune, .Rune = U'4', .Ctrl = true, .Alt = true}), 4);
  EXPECT_EQ(quickModelShortcutSlot(tui::Key{.Kind = tui::KeyRune, .Rune = U'4'}), 0);
  EXPECT_EQ(quickModelShortcutSlot(tui::Key{.Kind = tui::KeyRune, .Rune = U'0', .Ctrl = true}), 0);
  EXPECT_EQ(quickModelShortcutLabel(9), "Ctrl+9");
  // These are the words that end the status texts of the toggles, as in "compact transcript
  // rendering enabled".
  EXPECT_EQ(onOff(true), "enabled");
  EXPECT_EQ(onOff(false), "disabled");
}

}  // namespace
}  // namespace pellix::modes::testing
