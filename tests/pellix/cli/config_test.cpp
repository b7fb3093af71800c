/*
 * Exercises the configuration layer: where its files live, how a record is encoded and decoded,
 * what settings changes and environment variables do to it, and how start-up repair treats bad
 * values. Tests plant raw text in config.json or start without it, call the settings store, the
 * loader or the repair, then compare the file or the decoded record. Two tests take the home's
 * lock themselves to stand in for another process.
 */
#include "pellix/cli/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "harness_env.h"
#include "pellix/cli/home.h"
#include "pellix/provider/catalog.h"

namespace pellix::cli {
namespace {

namespace fsx = talmo::base::fs;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These setters belong to no object, so what one test registers would still be there for the
    // next; clearing them keeps tests independent of their order.
    pellix::provider::SetLiveModels({});
    pellix::provider::SetCustomProviders({});
  }
  void TearDown() override { pellix::provider::SetCustomProviders({}); }
  // Puts text straight into the file without going through the settings store, so a test can plant
  // malformed JSON or play another process. A failed ASSERT leaves just this helper; the calling
  // test carries on.
  void Write(std::string_view text) {
    std::filesystem::create_directories(env_.pellix_home());
    ASSERT_TRUE(fsx::WriteFile(ConfigPath(), text).has_value());
  }
  std::string Read() { return fsx::ReadFile(ConfigPath()).value_or("<missing>"); }

  clitest::HarnessEnv env_;
};

TEST_F(ConfigTest, HomeAndPaths) {
  EXPECT_EQ(PellixHome(), env_.pellix_home().string());
  env_.env().Set("PELLIX_HOME", "rel/home");
  EXPECT_EQ(ConfigPath(), "rel/home/config.json");
  // An empty value counts as unset, so the lookup moves on to XDG_STATE_HOME. The steps after this
  // remove the variable used before them, down to the fallback under the user's home.
  env_.env().Set("PELLIX_HOME", "");
  env_.env().Set("XDG_STATE_HOME", "/state");
  EXPECT_EQ(ModelCachePath(), "/state/pellix/models-cache.json");
  env_.env().Unset("XDG_STATE_HOME");
  env_.env().Set("LOCALAPPDATA", "/local");
  EXPECT_EQ(AuthPath(), "/local/pellix/auth.json");
  env_.env().Unset("LOCALAPPDATA");
  EXPECT_EQ(UserModelsPath(), (env_.home() / ".local/state/pellix/models.json").string());
}

TEST_F(ConfigTest, FreshHomeThenTheme) {
  auto c = LoadConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Config{});
  // The theme "auto" is stored as the empty string. The four fields in the expected text are
  // written even when empty, while the rest are left out until set.
  ASSERT_TRUE(configSettingsStore{}.SetTheme("auto").has_value());
  EXPECT_EQ(Read(), "{\n  \"provider\": \"\",\n  \"model\": \"\",\n  \"reasoning\": \"\",\n  \"theme\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the file itself is left in the home.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(env_.pellix_home())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigTest, FullRecordGolden) {
  Config c;
  c.Provider = "openai";
  c.Model = "gpt-5";
  c.Reasoning = "high";
  c.Temperature = 0.7;
  c.Theme = "nord";
  c.ToolRender = "flat";
  // False differs from not set: an explicit false is written out, whereas an unset field is
  // omitted.
  c.CompactInput = false;
  // Position is the slot number, so the empty first pair has to survive the round trip: without it
  // kimi would move from slot 2 to slot 1.
  c.QuickModelShortcuts = {{"", ""}, {"kimi", "k2"}};
  c.InlineImagesEnabled = true;
  c.RespectGitignore = false;
  c.TUIInputStyle = "block";
  c.Insecure = true;
  c.LastChangelogShown = "1.2.3";
  const std::string want =
      "{\n  \"provider\": \"openai\",\n  \"model\": \"gpt-5\",\n  \"reasoning\": \"high\",\n"
      "  \"temperature\": 0.7,\n  \"theme\": \"nord\",\n  \"tool_render\": \"flat\",\n  \"compact_input\": false,\n"
      "  \"quick_model_shortcuts\": [\n    {\n      \"provider\": \"\",\n      \"model\": \"\"\n    },\n"
      "    {\n      \"provider\": \"kimi\",\n      \"model\": \"k2\"\n    }\n  ],\n"
      "  \"inline_images_enabled\": true,\n  \"respect_gitignore\": false,\n  \"tui_input_style\": \"block\",\n"
      "  \"insecure\": true,\n  \"last_changelog_shown\": \"1.2.3\"\n}";
  EXPECT_EQ(EncodeConfig(c), want);
  auto back = DecodeConfig(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

// Another process changing config.json holds the home's flock; a settings change waits for it
// instead of writing over what that process saves.
TEST_F(ConfigTest, SettingsChangeWaitsForAnotherProcessesLock) {
  Write("{}");
  // An flock belongs to the open file description, so a separate open of the home directory
  // conflicts with the store's own lock even inside one process. That lets this test play the
  // other process.
  const int other = ::open(env_.pellix_home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto done = std::async(std::launch::async, [] { return configSettingsStore{}.SetCompactMode(true); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(Read(), "{}");
  ::flock(other, LOCK_UN);
  ::close(other);
  // The lock must be released before get(), which waits for the worker; the other way round the
  // two would wait on each other.
  ASSERT_TRUE(done.get().has_value());
  EXPECT_NE(Read().find("\"compact_mode\": true"), std::string::npos) << Read();
}

TEST_F(ConfigTest, LoadErrors) {
  Write(R"({"provider": "kimi", "model": 5})");
  Config partial;
  // The load fails on the number in "model", yet the record passed in still holds the provider
  // that decoded correctly.
  auto c = LoadConfig(&partial);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text().rfind("parse config: ", 0), 0u) << c.error().Text();
  EXPECT_EQ(partial.Provider, "kimi");
  EXPECT_FALSE(AutoSwarmEnabled());
  // A settings change on a damaged file fails and leaves it alone.
  EXPECT_FALSE(configSettingsStore{}.SetAutoSwarm(true).has_value());
  EXPECT_EQ(Read(), R"({"provider": "kimi", "model": 5})");
  Write(R"({"auto_swarm_enabled": true, "unknown": [1]})");
  EXPECT_TRUE(AutoSwarmEnabled());
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  struct Case {
    const char* flat_env;
    std::string tool_render;
    bool want_flat;
    const char* compact_env;
    std::optional<bool> compact_input;
    bool want_compact;
  };
  // A recognised variable beats the config field, ignoring case and surrounding spaces; an
  // unrecognised or unset one leaves the decision to the field, and an unset field means false. In
  // the first row "no" overrides "flat" and "bubble" overrides true, so both results are false. In
  // the second "maybe" is ignored, so "flat" and true stand.
  const Case cases[] = {
      {"no", "flat", false, "bubble", true, false},
      {"maybe", "flat", true, "maybe", true, true},
      {" FLAT ", "", true, "Compact", std::nullopt, true},
      {nullptr, " Flat ", true, nullptr, std::nullopt, false},
      {"", "box", false, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool_render);
    env_.env().Set("PELLIX_FLAT_TOOLS", c.flat_env ? std::optional<std::string>(c.flat_env) : std::nullopt);
    env_.env().Set("PELLIX_COMPACT_INPUT", c.compact_env ? std::optional<std::string>(c.compact_env) : std::nullopt);
    Config cfg;
    cfg.ToolRender = c.tool_render;
    cfg.CompactInput = c.compact_input;
    EXPECT_EQ(cfg.FlatToolRender(), c.want_flat);
    EXPECT_EQ(cfg.CompactUserInput(), c.want_compact);
  }
}

TEST_F(ConfigTest, QuickModelShortcuts) {
  configSettingsStore s;
  // Slots count from 1, so slot 3 is index 2 and the two before it are filled with empty pairs.
  ASSERT_TRUE(s.SetQuickModelShortcut(3, "kimi", "k2").has_value());
  auto c = LoadConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->QuickModelShortcuts,
            (std::vector<QuickModelShortcut>{{"", ""}, {"", ""}, {"kimi", "k2"}}));
  // Clearing the last used slot also drops the empty pairs before it, leaving an empty list
  // instead of three blanks.
  ASSERT_TRUE(s.SetQuickModelShortcut(3, "", "").has_value());
  EXPECT_TRUE(LoadConfig()->QuickModelShortcuts.empty());
  const std::string before = Read();
  // Slots outside 1 to 9 are ignored: the call succeeds and the file stays byte for byte the same.
  EXPECT_TRUE(s.SetQuickModelShortcut(0, "a", "b").has_value());
  EXPECT_TRUE(s.SetQuickModelShortcut(10, "a", "b").has_value());
  EXPECT_EQ(Read(), before);
}

TEST_F(ConfigTest, SettingsNormalise) {
  configSettingsStore s;
  // Setters store a canonical spelling, not the caller's: " Boxed " becomes "block", "bottom"
  // becomes "below_input" and "Maximum" becomes "xhigh". Some choices, such as "top" for the
  // working position, are stored as the empty string.
  ASSERT_TRUE(s.SetTUIInputStyle(" Boxed ").has_value());
  ASSERT_TRUE(s.SetTUIStatusPosition("bottom").has_value());
  ASSERT_TRUE(s.SetTUIWorkingPosition("top").has_value());
  ASSERT_TRUE(s.SetReasoning("Maximum").has_value());
  ASSERT_TRUE(s.SetInlineImages(false).has_value());
  auto c = LoadConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->TUIInputStyle, "block");
  EXPECT_EQ(c->TUIStatusPosition, "below_input");
  EXPECT_EQ(c->TUIWorkingPosition, "");
  EXPECT_EQ(c->Reasoning, "xhigh");
  // The field is optional, and an empty optional does not equal false, so this also proves the
  // setting was recorded.
  EXPECT_EQ(c->InlineImagesEnabled, false);
  ASSERT_TRUE(s.SetTUIInputStyle("plain").has_value());
  EXPECT_EQ(LoadConfig()->TUIInputStyle, "");
}

// Settings changed at the same time from several threads all end up in the file: each change is
// a load-modify-save under one lock, written whole through a temporary file.
TEST_F(ConfigTest, ConcurrentSettingsKeepEveryChange) {
  configSettingsStore s;
  std::vector<std::thread> threads;
  for (int slot = 1; slot <= 9; ++slot) {
    // The slot is copied because the loop changes it while threads run. Nine threads make 45
    // changes to one file; saving a stale load would blank a slot another thread had just filled.
    threads.emplace_back([&s, slot] {
      for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(s.SetQuickModelShortcut(slot, "p" + std::to_string(slot), "m").has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto c = LoadConfig();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(c->QuickModelShortcuts.size(), 9u);
  for (int slot = 1; slot <= 9; ++slot) {
    EXPECT_EQ(c->QuickModelShortcuts[static_cast<size_t>(slot - 1)].Provider, "p" + std::to_string(slot));
  }
}

TEST_F(ConfigTest, Repair) {
  struct Case {
    std::string file;
    std::string want_provider, want_model;
    std::string want_message;  // empty: no message, file untouched
  };
  const std::string anthropic_default = pellix::provider::ModelsForProvider("anthropic").front().id;
  // An unknown provider is reset and its model dropped. A model missing from the catalog is
  // replaced for anthropic but kept for openrouter and ollama. Under ollama, though, a model the
  // catalog assigns to another provider is cleared: "gpt-5" is openai's, so it becomes empty,
  // while "llama-local" stays.
  const Case cases[] = {
      {R"({"provider":"bedrock","model":"x"})", "anthropic", "",
       "pellix: config.json: unknown provider \"bedrock\" reset to \"anthropic\"\n"},
      {R"({"provider":"openrouter","model":"vendor/not-listed"})", "openrouter", "vendor/not-listed", ""},
      {R"({"provider":"anthropic","model":"vendor/not-listed"})", "anthropic", anthropic_default,
       "pellix: config.json: model \"vendor/not-listed\" not found in the active catalog; switched to \"" +
           anthropic_default + "\"\n"},
      {R"({"provider":"ollama","model":"llama-local"})", "ollama", "llama-local", ""},
      {R"({"provider":"ollama","model":"gpt-5"})", "ollama", "",
       "pellix: config.json: model \"gpt-5\" belongs to provider \"openai\" (config has provider=\"ollama\"); "
       "switched model to \"\"\n"},
      {R"({"provider":"openai","model":"gpt-5"})", "openai", "gpt-5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    std::ostringstream err;
    ValidateAndRepairConfig(err);
    EXPECT_EQ(err.str(), c.want_message);
    // The raw text is compared here, since a needless save would reformat the file even with equal
    // values.
    if (c.want_message.empty()) {
      EXPECT_EQ(Read(), c.file);
      continue;
    }
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->Provider, c.want_provider);
    EXPECT_EQ(cfg->Model, c.want_model);
  }
}

// The start-up repair saves under the home lock, and not over a change another process made
// while it waited.
TEST_F(ConfigTest, RepairWaitsForTheLockAndKeepsAChangeMadeMeanwhile) {
  Write(R"({"provider":"nope"})");
  const int other = ::open(env_.pellix_home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::ostringstream err;
  auto done = std::async(std::launch::async, [&] { ValidateAndRepairConfig(err); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Written while the repair is still blocked. That this text survives below shows the repair
  // looked at the file again once it had the lock.
  Write(R"({"provider":"openai"})");  // the other process's change
  ::flock(other, LOCK_UN);
  ::close(other);
  done.get();
  EXPECT_EQ(Read(), R"({"provider":"openai"})");

  // Nobody else holding the lock: the repair is saved.
  Write(R"({"provider":"nope"})");
  std::ostringstream again;
  ValidateAndRepairConfig(again);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Provider, "anthropic");
}

TEST_F(ConfigTest, RepairKnowsUserProvidersAndReportsBadFiles) {
  pellix::provider::SetCustomProviders({{"my-llm", {"http://127.0.0.1:1", "openai"}}});
  Write(R"({"provider":"my-llm","model":""})");
  std::ostringstream err;
  ValidateAndRepairConfig(err);
  EXPECT_EQ(err.str(), "");

  Write("{oops");
  std::ostringstream bad;
  ValidateAndRepairConfig(bad);
  // A file that cannot be parsed is reported but not replaced, so its text is still there
  // afterwards.
  EXPECT_EQ(bad.str().rfind("pellix: config.json: parse config: ", 0), 0u) << bad.str();
  EXPECT_NE(bad.str().find(" (using defaults)\n"), std::string::npos);
  EXPECT_EQ(Read(), "{oops");
}

}  // namespace
}  // namespace pellix::cli
