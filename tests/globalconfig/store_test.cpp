#include "globalconfig/store.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "globalconfig/config_format.h"
#include "support/scoped_env.h"

namespace talmo::globalconfig {
namespace {

using testsupport::ScopedEnv;
namespace stdfs = std::filesystem;

stdfs::path WriteFixture(const stdfs::path& dir, const std::string& name, const std::string& text) {
  stdfs::path p = dir / name;
  EXPECT_TRUE(base::fs::WriteFile(p, text).has_value());
  return p;
}

// One row: which layers hold a value for the key, and which layer must answer.
struct PrecedenceCase {
  const char* name;
  bool runtime;
  bool flag_given;
  std::optional<std::string> env;  // nullopt: unset
  bool file;
  bool auto_env;
  std::optional<std::string> want;
};

TEST(StoreTest, LayerPrecedence) {
  const PrecedenceCase cases[] = {
      {"runtime beats all", true, true, "env", true, true, "runtime"},
      {"given flag beats env", false, true, "env", true, true, "flag"},
      {"env beats file", false, false, "env", true, true, "env"},
      {"empty env ignored", false, false, "", true, true, "file"},
      {"file beats flag default", false, false, std::nullopt, true, true, "file"},
      {"flag default last", false, false, std::nullopt, false, true, "default"},
      {"flag not given: env beats default", false, false, "env", false, true, "env"},
      {"env layer off", false, false, "env", true, false, "file"},
  };
  base::fs::TempDir dir("gcfg");
  auto with_file = WriteFixture(dir.path(), "with.yaml", "gcfgtest:\n  provider: file\n");
  auto without_file = WriteFixture(dir.path(), "without.yaml", "other: 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    ScopedEnv env("GCFGTEST.PROVIDER", c.env);
    if (c.runtime) store.Set("gcfgtest.provider", "runtime");
    bool given = c.flag_given;
    store.BindFlag("gcfgtest.provider", {.changed = [given] { return given; },
                                         .value = [] { return std::string("flag"); },
                                         .default_value = "default"});
    store.AutomaticEnv(c.auto_env);
    store.SetConfigFile(c.file ? with_file : without_file);
    ASSERT_TRUE(store.ReadInConfig().has_value());
    EXPECT_EQ(store.GetString("gcfgtest.provider"), c.want.value_or(""));
    // Key case does not matter for any layer.
    EXPECT_EQ(store.GetString("GCFGTEST.Provider"), c.want.value_or(""));
  }
}

TEST(StoreTest, TablesTypesAndIsSet) {
  base::fs::TempDir dir("gcfg");
  auto path = WriteFixture(dir.path(), ".talmo.yaml",
                           "AI:\n  Provider: anthropic\n  max_tokens: 4096\n"
                           "ui:\n  enable_tui: true\n  ratio: 0.25\n");
  Store store;
  store.SetConfigFile(path);
  ASSERT_TRUE(store.ReadInConfig().has_value());
  store.Set("ai.extra", "run-time");
  store.BindFlag("ui.animation_speed", {.changed = [] { return true; },
                                        .value = [] { return std::string("true"); },
                                        .default_value = "false"});
  store.BindFlag("ui.theme", {.changed = [] { return false; }, .value = {}, .default_value = "dark"});

  auto ai = store.Get("ai");
  ASSERT_TRUE(ai.has_value());
  EXPECT_EQ(*ai, base::json::Value::parse(
                     R"({"extra":"run-time","provider":"anthropic","max_tokens":4096})"))
      << ai->dump();
  EXPECT_EQ(store.GetString("ai.max_tokens"), "4096");
  EXPECT_EQ(store.GetInt("ai.max_tokens"), 4096);
  EXPECT_EQ(store.GetString("ui.ratio"), "0.25");
  EXPECT_TRUE(store.GetBool("ui.enable_tui"));
  EXPECT_EQ(store.GetInt("ui.animation_speed"), 1);  // a bool flag read as an integer
  EXPECT_EQ(store.GetString("ai"), "");              // a table has no text form
  EXPECT_EQ(store.GetString("ui.theme"), "dark");
  EXPECT_FALSE(store.IsSet("ui.theme"));  // only its default
  EXPECT_TRUE(store.IsSet("ai.provider"));
  EXPECT_FALSE(store.Get("ai.missing").has_value());
  EXPECT_EQ(store.GetString("ai.provider.deeper"), "");
}

// Every format the store reads, holding the same small tree.
TEST(StoreTest, EveryFormatGivesTheSameTree) {
  const std::pair<const char*, const char*> fixtures[] = {
      {"json", R"({"name": "talmo", "Server": {"host": "localhost", "port": 8080}})"},
      {"toml", "name = \"talmo\"\n[Server]\nhost = \"localhost\"\nport = 8080\n"},
      {"yaml", "name: talmo\nServer:\n  host: localhost\n  port: 8080\n"},
      {"yml", "name: talmo\nServer: {host: localhost, port: 8080}\n"},
      {"properties", "name=talmo\nServer.host = localhost\nServer.port: 8080\n"},
      {"props", "name talmo\nServer.host=localhost\nServer.port=8080\n"},
      {"prop", "# c\nname=talmo\nServer.host=localhost\nServer.port=8080\n"},
      {"hcl", "name = \"talmo\"\nServer {\n  host = \"localhost\"\n  port = 8080\n}\n"},
      {"tfvars", "name = \"talmo\"\nServer = {\n  host = \"localhost\"\n  port = 8080\n}\n"},
      {"dotenv", "name=talmo\nServer.host=localhost\nServer.port=8080\n"},
      {"env", "name=talmo\nServer.host=localhost\nServer.port=8080\n"},
      {"ini", "name = talmo\n[Server]\nhost = localhost\nport = 8080\n"},
  };
  base::fs::TempDir dir("gcfg");
  for (const auto& [ext, text] : fixtures) {
    SCOPED_TRACE(ext);
    Store store;
    store.SetConfigFile(WriteFixture(dir.path(), std::string(".talmo.") + ext, text));
    auto r = store.ReadInConfig();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(store.GetString("name"), "talmo");
    EXPECT_EQ(store.GetString("server.host"), "localhost");
    EXPECT_EQ(store.GetInt("server.port"), 8080);
    std::string e = ext;
    if (e != "dotenv" && e != "env") {  // dotenv keys stay flat, dots and all
      auto server = store.Get("server");
      ASSERT_TRUE(server.has_value());
      EXPECT_TRUE(server->is_object());
      EXPECT_EQ(server->size(), 2u);
    }
  }
}

TEST(StoreTest, FindConfigFileFollowsExtensionOrder) {
  base::fs::TempDir dir("gcfg");
  Store store;
  EXPECT_FALSE(store.FindConfigFile(dir.path()).has_value());
  WriteFixture(dir.path(), ".talmo.ini", "a=1\n");
  WriteFixture(dir.path(), ".talmo.yaml", "a: 1\n");
  EXPECT_EQ(store.FindConfigFile(dir.path()), dir.path() / ".talmo.yaml");
  stdfs::create_directory(dir.path() / ".talmo.toml");  // a directory is not a file
  EXPECT_EQ(store.FindConfigFile(dir.path()), dir.path() / ".talmo.yaml");
  WriteFixture(dir.path(), ".talmo.json", "{}");
  EXPECT_EQ(store.FindConfigFile(dir.path()), dir.path() / ".talmo.json");
  EXPECT_EQ(SupportedExtensions(),
            (std::vector<std::string>{"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                      "hcl", "tfvars", "dotenv", "env", "ini"}));
}

TEST(StoreTest, FailedReadLeavesNoFileValues) {
  base::fs::TempDir dir("gcfg");
  auto good = WriteFixture(dir.path(), "good.yaml", "node_url: http://127.0.0.1:1\n");
  auto malformed = WriteFixture(dir.path(), "bad.yaml", "node_url: [unclosed\n");
  auto wrong_ext = WriteFixture(dir.path(), "conf.xml", "<x/>");
  // Valid YAML, but more than a configuration file may hold.
  auto huge = WriteFixture(dir.path(), "huge.yaml",
                           "node_url: http://127.0.0.1:2\n#" + std::string(base::fs::kConfigFileLimit, 'x') + "\n");
  struct Case {
    const char* name;
    stdfs::path path;
    base::ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no file chosen", {}, base::ErrorKind::kNotFound, "Not Found"},
      {"missing file", dir.path() / "nope.yaml", base::ErrorKind::kNotFound, "nope.yaml"},
      {"malformed file", malformed, base::ErrorKind::kInvalid, "bad.yaml"},
      {"unsupported extension", wrong_ext, base::ErrorKind::kUnsupported, "xml"},
      {"file over the limit", huge, base::ErrorKind::kInvalid, "huge.yaml: larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.SetConfigFile(good);
    ASSERT_TRUE(store.ReadInConfig().has_value());
    ASSERT_EQ(store.GetString("node_url"), "http://127.0.0.1:1");
    store.SetConfigFile(c.path);
    auto r = store.ReadInConfig();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Text();
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.text));
    EXPECT_FALSE(store.IsSet("node_url"));
  }
}

// Flag callbacks may read the store themselves, and readers may race writers: neither deadlocks
// nor corrupts (run under the sanitizers).
TEST(StoreTest, ReentrantFlagsAndConcurrentUse) {
  Store store;
  store.Set("gcfgtest.base", "b");
  store.BindFlag("gcfgtest.derived", {.changed = [&store] { return store.IsSet("gcfgtest.base"); },
                                      .value = [&store] { return store.GetString("gcfgtest.base") + "!"; },
                                      .default_value = ""});
  EXPECT_EQ(store.GetString("gcfgtest.derived"), "b!");

  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        store.Set("gcfgtest.n" + std::to_string(t), i);
        (void)store.Get("gcfgtest");
        (void)store.GetString("gcfgtest.derived");
      }
    });
  }
  threads.clear();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(store.GetInt("gcfgtest.n" + std::to_string(t)), 199);
}

TEST(StoreTest, GlobalIsOneStoreAndResets) {
  Global().Set("gcfgtest.global", 7);
  EXPECT_EQ(&Global(), &Global());
  EXPECT_EQ(Global().GetInt("gcfgtest.global"), 7);
  Global().Reset();
  EXPECT_FALSE(Global().IsSet("gcfgtest.global"));
}

}  // namespace
}  // namespace talmo::globalconfig
