/*
 * Drives the settings dialog of a test session whose settings store writes config.json under a
 * temporary PELLIX_HOME, then compares the file's exact text. The store goes into the
 * InteractiveConfig before the Session takes that config over, because the dialog's apply and set
 * calls save through it. One test follows values into the file and out again, the other a file
 * that cannot be parsed.
 */
#include "pellix/interactive_run/settings_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/fs.h"
#include "pellix/cli/config.h"
#include "pellix/cli/home.h"
#include "pellix/modes/harness.h"
#include "pellix/modes/settings.h"
#include "support/scoped_env.h"

namespace pellix::interactive_run {
namespace {

namespace fsx = talmo::base::fs;

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Sets the path alone and creates nothing there, so a test that needs a file in place first has
  // to make the directory itself.
  void SetUp() override { env.Set("PELLIX_HOME", (tmp.path() / "home").string()); }
  // A missing file reads as a text no expected JSON equals, so the comparison fails and shows why.
  std::string Read() { return fsx::ReadFile(cli::ConfigPath()).value_or("<missing>"); }

  fsx::TempDir tmp;
  talmo::testsupport::ScopedEnv env;
};

// The settings dialog's changes as config.json stores them: a false is kept, a default value
// leaves its key out, trailing empty quick-model slots are dropped.
TEST_F(SettingsStoreTest, DialogChangesReachConfigJSON) {
  modes::InteractiveConfig cfg = modes::testing::loggedIn();
  cfg.SettingsStore = NewConfigSettingsStore();
  modes::testing::Session t(std::move(cfg));
  modes::settingsPiece& p = *t.s->settings_;

  p.applySettingToggle("jail_by_default", false);
  p.applySettingToggle("compact_mode", true);
  // The dialog's words are not always the stored ones: "boxed" is written as "block" and "maximum"
  // as "xhigh", while the status position "above" leaves no key at all.
  p.applyTUIInputStyleSetting("boxed");
  p.applyTUIStatusPositionSetting("above");
  p.applyReasoningSetting("maximum");
  p.setQuickModelShortcut(2, "openai", "gpt-5");
  p.setQuickModelShortcut(5, "kimi", "k2");
  // Slot 5 is filled and emptied again, so nothing after slot 2 is written. Slot 1 is empty too
  // but stays in the list, since a slot is known by its position.
  p.setQuickModelShortcut(5, "", "");
  p.applyThemeSetting("light");
  EXPECT_EQ(Read(),
            "{\n"
            "  \"provider\": \"\",\n"
            "  \"model\": \"\",\n"
            "  \"reasoning\": \"xhigh\",\n"
            "  \"theme\": \"light\",\n"
            "  \"quick_model_shortcuts\": [\n"
            "    {\n      \"provider\": \"\",\n      \"model\": \"\"\n    },\n"
            "    {\n      \"provider\": \"openai\",\n      \"model\": \"gpt-5\"\n    }\n"
            "  ],\n"
            "  \"jail_by_default\": false,\n"
            "  \"compact_mode\": true,\n"
            "  \"tui_input_style\": \"block\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(cli::ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(cli::PellixHome().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Defaults take their keys out again (reasoning off and theme auto are stored empty); the
  // other keys of the file stay.
  p.applyTUIInputStyleSetting("plain");
  p.applyReasoningSetting("off");
  p.applyThemeSetting("auto");
  // Slot 2 was the last filled one, so the whole quick_model_shortcuts key goes, not just its
  // entry.
  p.setQuickModelShortcut(2, "", "");
  EXPECT_EQ(Read(),
            "{\n  \"provider\": \"\",\n  \"model\": \"\",\n  \"reasoning\": \"\",\n  \"theme\": \"\",\n"
            "  \"jail_by_default\": false,\n  \"compact_mode\": true\n}");
}

TEST_F(SettingsStoreTest, UnreadableFileIsLeftAlone) {
  ASSERT_TRUE(fsx::MkdirAll(cli::PellixHome(), 0755).has_value());
  ASSERT_TRUE(fsx::WriteFile(cli::ConfigPath(), "{broken").has_value());
  modes::InteractiveConfig cfg = modes::testing::loggedIn();
  cfg.SettingsStore = NewConfigSettingsStore();
  modes::testing::Session t(std::move(cfg));
  // The change has to be refused as a whole: the broken text stays on disk, the parse error goes
  // to the status line and the view keeps compact mode off.
  t.s->settings_->applySettingToggle("compact_mode", true);
  EXPECT_EQ(Read(), "{broken");
  std::lock_guard lk(t.s->mu);
  EXPECT_TRUE(t.s->statusErr.starts_with("settings: parse config: ")) << t.s->statusErr;
  EXPECT_FALSE(t.s->view.CompactMode);
}

}  // namespace
}  // namespace pellix::interactive_run
