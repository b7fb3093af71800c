/*
 * Checks how configuration is put together from defaults, a file and environment variables, and
 * how it is written back to disk. The fixture points HOME at a temporary directory, so a load or
 * save with an empty path works on the .talmo files there, while a test of one format passes an
 * explicit path whose extension selects the parser or writer. Round-trip tests save a Config, load
 * it again and compare the two as wholes. HOME and the TALMO_ variables belong to the whole
 * process, so these tests cannot share one process at the same time.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "config/key_store.h"

namespace talmo::config {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A failed read yields a marker text, so a comparison fails and prints <unreadable> instead of
// stopping on a missing value.
std::string Read(const stdfs::path& p) { return base::fs::ReadFile(p).value_or("<unreadable>"); }

// ASSERT_TRUE returns from this helper alone: after a failed write the failure is recorded but the
// calling test goes on, so a load error reported after it may be just a consequence.
void Write(const stdfs::path& p, std::string_view text) {
  ASSERT_TRUE(base::fs::WriteFile(p, text, 0600).has_value());
}

// Runs each test with a fresh home directory and without TALMO_ variables from outside.
class ConfigTest : public ::testing::Test {
 protected:
  // The old HOME is copied into a string before setenv, because the pointer from getenv may go
  // stale once the variable changes. home_ already exists here, since members are built before
  // SetUp runs.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.path().c_str(), 1);
    for (const char* v : kVars) unsetenv(v);
  }
  // Environment changes outlive the fixture object, so what a test set is cleared again and HOME
  // gets its saved value back.
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  stdfs::path home() const { return home_.path(); }

  // A variable's name is TALMO_ plus the upper-cased key with its dots kept: ai.api_key becomes
  // TALMO_AI.API_KEY. LOG_LEVEL has no prefix and is listed because one test sets it to show that
  // it is ignored. A test that sets another variable must add it here, or the value leaks into
  // later tests.
  static constexpr const char* kVars[] = {
      "TALMO_LOG_LEVEL", "LOG_LEVEL", "TALMO_AI.API_KEY", "TALMO_TALMO.SERVICES.ZUDUVEVAVA.TIMEOUT",
      "TALMO_NODE_URL", "TALMO_DEFAULT_FEE"};
  base::fs::TempDir home_{"config-home"};
  std::optional<std::string> old_home_;
};

TEST_F(ConfigTest, DefaultsTable) {
  auto c = DefaultConfig();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // Path defaults are derived from HOME, so the expected values are built from the temporary
  // directory and not from the account that runs the test.
  const std::string h = home().string();
  EXPECT_EQ(c->NodeURL, "http://localhost:8545");
  EXPECT_EQ(c->WalletDirectory, h + "/.talmo/wallets");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->DefaultFee, 1000000000000000u);
  const auto& t = c->TALMO;
  EXPECT_EQ(t.Network.Environment, "development");
  EXPECT_TRUE(t.Network.Discovery.Enabled);
  EXPECT_EQ(t.Network.Discovery.Interval, 30s);
  EXPECT_EQ(t.Network.Discovery.Timeout, 10s);
  EXPECT_EQ(t.Services.TALMORoot.URL, "http://localhost:9999");
  EXPECT_EQ(t.Services.TALMORoot.Endpoints.API, "/api/v1");
  EXPECT_EQ(t.Services.TALMORoot.Endpoints.WebSocket, "/ws");
  EXPECT_EQ(t.Services.ROVODEzevedi.URL, kPublicGatewayURL);
  EXPECT_EQ(t.Services.ROVODEzevedi.Endpoints.PoAuD, "/poaud");
  EXPECT_EQ(t.Services.RERUZOdarov.URL, "http://localhost:8084");
  EXPECT_EQ(t.Services.RERUZOdarov.Endpoints.Inference, "/api/cognitive-engine/chat");
  EXPECT_EQ(t.Services.ZUDUVEvava.URL, "http://localhost:7080");
  EXPECT_EQ(t.Services.ZUDUVEvava.Endpoints.Transactions, "/transactions");
  EXPECT_EQ(t.Services.ZUDUVEvava.Endpoints.Health, "");  // no default
  EXPECT_EQ(t.Services.ZUDUVEvava.APIKey, "");
  // The four services share these three defaults. Going through pointers keeps the list in one
  // place and checks the structs themselves, not copies.
  for (const ServiceConfig* s : {&t.Services.TALMORoot, &t.Services.ROVODEzevedi, &t.Services.RERUZOdarov,
                                 &t.Services.ZUDUVEvava}) {
    EXPECT_EQ(s->Timeout, 30s);
    EXPECT_EQ(s->Retries, 3);
    EXPECT_TRUE(s->Enabled);
  }
  EXPECT_EQ(t.Wallet.Directory, h + "/.talmo/wallets");
  EXPECT_EQ(t.Wallet.XION.ChainID, "xion-mainnet-1");
  EXPECT_TRUE(t.Wallet.XION.MetaAccount && t.Wallet.XION.Gasless && t.Wallet.VXT.AutoRefill);
  EXPECT_EQ(t.Wallet.VXT.FaucetURL, kPublicGatewayURL);
  EXPECT_EQ(t.Wallet.VXT.MinBalance, "1000");
  EXPECT_EQ(t.Realtime.WebSocket.ReconnectInterval, 5s);
  EXPECT_EQ(t.Realtime.WebSocket.MaxRetries, 3);
  EXPECT_EQ(t.Realtime.SSE.Timeout, 30s);
  EXPECT_EQ(t.Realtime.SSE.BufferSize, 1024);
  EXPECT_FALSE(c->FileServer.Enabled);
  EXPECT_EQ(c->FileServer.Port, 8080);
  EXPECT_EQ(c->FileServer.BaseURL, "http://localhost:8080");
  EXPECT_EQ(c->AI.Provider, "openai");
  EXPECT_EQ(c->AI.DefaultModel, "gpt-4");
  EXPECT_EQ(c->AI.MaxTokens, 4000);
  // Exact comparison of doubles works here because both sides should be the double nearest to 0.7,
  // with no arithmetic in between.
  EXPECT_EQ(c->AI.Temperature, 0.7);
  EXPECT_TRUE(c->UI.EnableTUI && c->UI.ShowIcons && !c->UI.CompactMode);
  EXPECT_EQ(c->UI.ColorMode, "256");
  EXPECT_EQ(c->UI.AnimationSpeed, 100);
  EXPECT_EQ(c->Obsidian.VaultPath, h + "/Documents/TALMOVault");
  EXPECT_EQ(c->Obsidian.VaultName, "TALMOVault");
}

TEST_F(ConfigTest, PrecedenceDefaultsFileEnvironment) {
  // No file anywhere: the defaults, with environment overrides.
  setenv("TALMO_LOG_LEVEL", "debug", 1);
  setenv("TALMO_NODE_URL", "", 1);  // set but empty: ignored
  setenv("TALMO_AI.API_KEY", "from-env", 1);
  auto c = LoadConfig("");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_EQ(c->NodeURL, "http://localhost:8545");
  EXPECT_EQ(c->AI.APIKey, "");  // no default and not in the file

  unsetenv("TALMO_LOG_LEVEL");
  // Without the TALMO_ prefix the name means nothing to the loader, so the level falls back to the
  // default info.
  setenv("LOG_LEVEL", "debug", 1);
  EXPECT_EQ(LoadConfig("")->LogLevel, "info");

  // The file wins over defaults; the environment over both.
  Write(home() / ".talmo.yaml",
        "log_level: warn\n"
        "ai:\n  api_key: from-file\n"
        "talmo:\n  services:\n    zuduvevava:\n      timeout: 1m\n      retries: 9\n"
        "unknown_block:\n  whatever: [1, 2]\n");
  // The variable for the log level was unset above, so the file's warn shows through. The
  // unknown_block entry must not make the load fail.
  c = LoadConfig("");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->LogLevel, "warn");
  // This variable has been set since the start of the test. It takes effect now because the file
  // introduces the key ai.api_key, which the defaults lack.
  EXPECT_EQ(c->AI.APIKey, "from-env");
  EXPECT_EQ(c->TALMO.Services.ZUDUVEvava.Timeout, 1min);
  EXPECT_EQ(c->TALMO.Services.ZUDUVEvava.Retries, 9);
  // The first TALMO_ is the prefix and the second TALMO is the key's own first part. The result,
  // 1500ms, beats the file's 1m, which in turn beat the default of 30s.
  setenv("TALMO_TALMO.SERVICES.ZUDUVEVAVA.TIMEOUT", "1500ms", 1);
  setenv("TALMO_DEFAULT_FEE", "42", 1);
  c = LoadConfig("");
  EXPECT_EQ(c->TALMO.Services.ZUDUVEvava.Timeout, 1500ms);
  EXPECT_EQ(c->DefaultFee, 42u);
}

TEST_F(ConfigTest, FileFormatsAndDurationForms) {
  // A bare number counts as nanoseconds, so 5000000000 is 5s, while text carries its units, so
  // 2m30s is 150s. The d.json case spells its keys in mixed case and must still reach the same
  // field. In i.ini the log_level line stands before the first section and so is a top-level key.
  struct Case {
    const char* name;
    const char* text;
    Duration timeout;
  } cases[] = {
      {"a.yaml", "talmo:\n  services:\n    zuduvevava:\n      timeout: 5000000000\n", 5s},
      {"b.yml", "talmo: {services: {zuduvevava: {timeout: \"1m\"}}}\n", 1min},
      {"c.json", R"({"talmo":{"services":{"zuduvevava":{"timeout":5000000000}}}})", 5s},
      {"d.json", R"({"Talmo":{"Services":{"ZUDUVEVAVA":{"Timeout":"2m30s"}}}})", 150s},
      {"e.toml", "[talmo.services.zuduvevava]\ntimeout = \"45s\"\n", 45s},
      {"f.toml", "[talmo.services.zuduvevava]\ntimeout = 7000000000\n", 7s},
      {"g.properties", "talmo.services.zuduvevava.timeout = 3s\n", 3s},
      {"h.env", "# comment\ntalmo.services.zuduvevava.timeout=4s\n", 4s},
      {"i.ini", "log_level=info\n[talmo.services.zuduvevava]\ntimeout = 6s\n", 6s},
      {"j.hcl", "talmo {\n  services {\n    zuduvevava {\n      timeout = \"8s\"\n    }\n  }\n}\n", 8s},
  };
  for (const Case& cs : cases) {
    stdfs::path p = home() / cs.name;
    Write(p, cs.text);
    auto c = LoadConfig(p.string());
    ASSERT_TRUE(c.has_value()) << cs.name << ": " << c.error().Text();
    EXPECT_EQ(c->TALMO.Services.ZUDUVEvava.Timeout, cs.timeout) << cs.name;
    // The file names one key of this service, so finding the default retries proves that files are
    // merged key by key and do not replace a whole block.
    EXPECT_EQ(c->TALMO.Services.ZUDUVEvava.Retries, 3) << cs.name;  // defaults still there
  }
}

TEST_F(ConfigTest, BadFilesAndValues) {
  // The prefix tells the two stages apart: "error reading" for a file that cannot be found, parsed
  // or recognised by its extension, "error unmarshaling" for one that parsed but holds a value the
  // field cannot take. In kind.json two values have the wrong shape, and the text must begin with
  // the one for ui.theme.
  struct Case {
    const char* name;
    const char* text;  // nullptr: do not create
    const char* prefix;
  } cases[] = {
      {"missing.yaml", nullptr, "error reading config file: "},
      {"bad.yaml", "talmo: [unclosed\n", "error reading config file: yaml: "},
      {"bad.json", "{\"log_level\": ", "error reading config file: "},
      {"bad.toml", "[talmo\n", "error reading config file: toml: "},
      {"list.yaml", "- a\n- b\n", "error reading config file: "},
      {"conf.txt", "log_level: x\n", "error reading config file: Unsupported Config Type \"txt\""},
      {"dur.yaml", "talmo:\n  network:\n    discovery:\n      interval: soon\n",
       "error unmarshaling config: 'talmo.network.discovery.interval' expected a duration"},
      {"num.yaml", "ai:\n  max_tokens: lots\n", "error unmarshaling config: cannot parse 'ai.max_tokens' as int"},
      {"fee.json", R"({"default_fee": -1})", "error unmarshaling config: cannot parse 'default_fee'"},
      {"kind.json", R"({"log_level": {"x": 1}, "ui": {"theme": [1]}})",
       "error unmarshaling config: 'ui.theme' expected type 'string'"},
      // NaN has no integer value; it used to become whatever the conversion happened to give.
      {"nan_int.yaml", "ui:\n  animation_speed: .nan\n",
       "error unmarshaling config: cannot parse 'ui.animation_speed': null overflows int"},
      {"nan_fee.yaml", "default_fee: .nan\n",
       "error unmarshaling config: cannot parse 'default_fee': null overflows uint64"},
      {"nan_dur.yaml", "talmo:\n  realtime:\n    sse:\n      timeout: .nan\n",
       "error unmarshaling config: cannot parse 'talmo.realtime.sse.timeout': null overflows a duration"},
  };
  for (const Case& cs : cases) {
    stdfs::path p = home() / cs.name;
    if (cs.text != nullptr) Write(p, cs.text);
    auto c = LoadConfig(p.string());
    ASSERT_FALSE(c.has_value()) << cs.name;
    // Comparing just the start leaves the rest of a parser's message free to change. The full text
    // is printed on a mismatch.
    EXPECT_TRUE(c.error().Text().starts_with(cs.prefix)) << cs.name << ": " << c.error().Text();
  }
  // A file beyond the size of any configuration file is refused rather than read whole.
  const stdfs::path huge = home() / "huge.yaml";
  // The content is sound YAML, one setting and one long comment, so size is the sole ground for
  // refusal. It exceeds the limit by 19 bytes: 18 before the filler and the final line break.
  Write(huge, "log_level: debug\n#" + std::string(base::fs::kConfigFileLimit, 'x') + "\n");
  auto big = LoadConfig(huge.string());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "error reading config file: read " + huge.string() + ": larger than " +
                                    std::to_string(base::fs::kConfigFileLimit) + " bytes");
  // The search skips nothing silently either: a broken file found in the home directory fails.
  Write(home() / ".talmo.yaml", "ui: {theme: [\n");
  EXPECT_FALSE(LoadConfig("").has_value());
}

TEST_F(ConfigTest, SearchOrderPrefersJSON) {
  Write(home() / ".talmo.json", R"({"log_level":"from-json"})");
  Write(home() / ".talmo.yaml", "log_level: from-yaml\n");
  EXPECT_EQ(LoadConfig("")->LogLevel, "from-json");
  // A directory that bears a configuration file's name is passed over.
  stdfs::remove(home() / ".talmo.json");
  // A directory now holds the name that won the search a moment ago. The load must go on to the
  // YAML file instead of failing on something it cannot read.
  stdfs::create_directory(home() / ".talmo.json");
  stdfs::create_directory(home() / ".talmo.toml");
  auto past = LoadConfig("");
  ASSERT_TRUE(past.has_value()) << past.error().Text();
  EXPECT_EQ(past->LogLevel, "from-yaml");
  // The directories have to go before the JSON file can be written again under the same name.
  stdfs::remove(home() / ".talmo.json");
  stdfs::remove(home() / ".talmo.toml");
  Write(home() / ".talmo.json", R"({"log_level":"from-json"})");
  // Saving without a path writes the YAML file; loads keep reading the JSON one.
  auto c = *DefaultConfig();
  c.LogLevel = "saved";
  ASSERT_TRUE(SaveConfig(c, "").has_value());
  // The file's text is checked directly, because a load by search would find the JSON file first
  // and not show what was saved.
  EXPECT_NE(Read(home() / ".talmo.yaml").find("log_level: saved"), std::string::npos);
  EXPECT_EQ(LoadConfig("")->LogLevel, "from-json");
}

// Builds a Config whose values are hard to carry through a text format. Zero retries, a false
// flag, a zero timeout and an empty theme must be written out, since leaving them out would bring
// back defaults such as 3 and 30s on loading.
Config Changed() {
  Config c = *DefaultConfig();
  c.LogLevel = "debug";
  // This is 2^64 - 1, the largest value of the unsigned field. A writer or parser that goes
  // through a signed 64-bit integer or a double would change it.
  c.DefaultFee = 18446744073709551615u;
  c.NodeURL = "http://10.0.0.1:8545/x?y=1#z";
  c.TALMO.Services.ZUDUVEvava.Timeout = 1min + 30s;
  // Unquoted, the colon and blank would make YAML see a nested mapping.
  c.TALMO.Services.ZUDUVEvava.APIKey = "key: with colon";
  c.TALMO.Services.RERUZOdarov.Retries = 0;
  c.TALMO.Services.TALMORoot.Enabled = false;
  c.TALMO.Network.Discovery.Interval = 1500ms;
  c.TALMO.Realtime.SSE.Timeout = 0s;
  // 0.25 is exact in binary, so the later comparison of whole Configs does not depend on how
  // decimals are rounded.
  c.AI.Temperature = 0.25;
  // Text that looks like a boolean must come back as text, so writers have to quote it.
  c.AI.APIKey = "true";
  c.UI.Theme = "";
  c.UI.AnimationSpeed = -5;
  // The quotes, the semicolon and the hash each mean something in INI or similar formats. The path
  // below adds outer blanks, a backslash and a tab, which trimming or escape handling could alter.
  c.Obsidian.VaultName = "\"quoted\" name ; # not a comment";
  c.Obsidian.VaultPath = " C:\\Vault\tdir ";
  // Text that a plain YAML scalar would read back as a number.
  c.UI.ColorMode = ".inf";
  c.TALMO.Wallet.VXT.MinBalance = "0o17";
  c.TALMO.Wallet.XION.ChainID = "-0b101";
  return c;
}

TEST_F(ConfigTest, SaveThenLoadGivesTheSameValues) {
  for (const char* name : {"rt.yaml", "rt.yml", "rt.json", "rt.properties", "rt.ini", "rt.env", "rt.hcl",
                           "rt.tfvars"}) {
    // Each format starts from a new Config, so the changes made for the HCL names do not carry
    // over to the other formats.
    Config c = Changed();
    if (stdfs::path(name).extension() == ".hcl" || stdfs::path(name).extension() == ".tfvars") {
      // Text HCL would otherwise take for templates, and text only an escape can carry.
      c.UI.Theme = "${HOME} %{if x} $${kept} \x01\r\n";
      // A whole number in a floating-point field may be written without a fraction, and it must
      // still load as the double 2.0.
      c.AI.Temperature = 2.0;
    }
    stdfs::path p = home() / name;
    ASSERT_TRUE(SaveConfig(c, p.string()).has_value()) << name;
    auto back = LoadConfig(p.string());
    ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Text();
    EXPECT_TRUE(*back == c) << name << "\n" << Read(p);
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The file holds an API key, so
    // nobody but its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // TOML integers are signed 64-bit: the largest fee does not fit, the rest round-trips.
  Config c = Changed();
  // The largest signed 64-bit value is 9223372036854775807, about half of the fee set by Changed,
  // so a small fee takes its place.
  c.DefaultFee = 5;
  stdfs::path p = home() / "rt.toml";
  ASSERT_TRUE(SaveConfig(c, p.string()).has_value());
  EXPECT_TRUE(*LoadConfig(p.string()) == c) << Read(p);
  // Text a multi-line literal string cannot carry: three quotes (the file used not to load) and
  // a leading line break (it used to be dropped). Plain text keeps its literal form.
  for (const char* theme : {"a\n'''b", "\nabc"}) {
    c.UI.Theme = theme;
    ASSERT_TRUE(SaveConfig(c, p.string()).has_value());
    auto back = LoadConfig(p.string());
    ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << Read(p);
    EXPECT_EQ(back->UI.Theme, theme) << Read(p);
  }
  c.UI.Theme = "dark";
  ASSERT_TRUE(SaveConfig(c, p.string()).has_value());
  // Single quotes mark a TOML literal string, which takes no escapes.
  EXPECT_NE(Read(p).find("theme = 'dark'\n"), std::string::npos) << Read(p);
}

// INI values meet every blank the reader trims and every comment it starts after a blank: a
// form feed before '#' used to be written plain and read back cut, a carriage return inside a
// value (as an INI file can hold one) made saving fail.
TEST_F(ConfigTest, IniValuesWithAnyBlankRoundTrip) {
  stdfs::path p = home() / "blanks.ini";
  Config c = *DefaultConfig();
  // The list covers comment signs after different blanks, blanks at either end that trimming would
  // remove, a quote inside the text, an opening quote with no partner, and a value that starts
  // like a comment.
  for (const char* theme : {"a\f#b", "a\v;b", "a\r;b", "a\rb", "x\r", "\ty", " both ", "q\"x", "'x", "#x"}) {
    c.UI.Theme = theme;
    auto saved = SaveConfig(c, p.string());
    // PrintToString shows control characters as escapes, so a failure names the theme readably.
    ASSERT_TRUE(saved.has_value()) << testing::PrintToString(theme) << ": " << saved.error().Text();
    auto back = LoadConfig(p.string());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->UI.Theme, theme) << Read(p);
  }
}

TEST_F(ConfigTest, SavedYAMLLayout) {
  ASSERT_TRUE(SaveConfig(*DefaultConfig(), "").has_value());
  std::string text = Read(home() / ".talmo.yaml");
  // The added line break lets a search for "\nkey:" match the first line too. Nested keys are
  // indented, so such a search finds top-level keys alone.
  const std::string lines = "\n" + text;
  EXPECT_EQ(text.find("talmooracled"), std::string::npos);
  // Equal positions mean that the first interval in the file is written as 30s, as text with a
  // unit and not as a count of nanoseconds.
  EXPECT_EQ(text.find("interval: 30s\n"), text.find("interval: "));
  // Top-level keys in sorted order.
  size_t last = 0;
  EXPECT_TRUE(text.starts_with("ai:\n"));
  for (const char* key : {"\ndefault_fee:", "\nfile_server:", "\nlog_level:", "\nnode_url:",
                          "\nobsidian:", "\ntalmo:", "\nui:", "\nwallet_directory:"}) {
    size_t at = lines.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // Each key must stand after the one before it, which proves the order without fixing what lies
    // between them.
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_TRUE(text.starts_with("ai:\n  api_key: \"\"\n  base_url: \"\"\n  default_model: gpt-4\n"
                               "  max_tokens: 4000\n  provider: openai\n  temperature: 0.7\n"
                               "default_fee: 1000000000000000\n"))
      << text;
  // Only the endpoints each service uses, sorted.
  EXPECT_NE(text.find("    zuduvevava:\n      api_key: \"\"\n      enabled: true\n      endpoints:\n"
                      "        graph: /graph\n        transactions: /transactions\n        wqz: /wqz\n"
                      "      retries: 3\n      timeout: 30s\n      url: \"http://localhost:7080\"\n"),
            std::string::npos)
      << text;

  // The oracle-daemon keys are not saved but still answer from the defaults.
  KeyStore store;
  // Defaults go in first and the file is laid over them, the same order of precedence as in
  // loading. A key the saved file lacks is then answered by its default.
  setDefaults(store);
  ASSERT_TRUE(store.ReadFile(home() / ".talmo.yaml").has_value());
  EXPECT_EQ(store.Get("talmo.services.talmooracled.rpc_url"), "http://localhost:26657");
  EXPECT_EQ(store.Get("talmo.services.talmooracled.endpoints.status"), "/status");
}

TEST_F(ConfigTest, SavedHCLLayout) {
  // Plain HCL nests with blocks; a variables file allows attributes only.
  const std::string start =
      "  api_key = \"\"\n  base_url = \"\"\n  default_model = \"gpt-4\"\n  max_tokens = 4000\n"
      "  provider = \"openai\"\n  temperature = 0.7\n}\ndefault_fee = 1000000000000000\n";
  struct {
    const char* name;
    std::string head;
    std::string service;
  } cases[] = {
      {"c.hcl", "ai {\n" + start, "    zuduvevava {\n      api_key = \"\"\n      enabled = true\n      endpoints {\n"},
      {"c.tfvars", "ai = {\n" + start,
       "    zuduvevava = {\n      api_key = \"\"\n      enabled = true\n      endpoints = {\n"},
  };
  for (const auto& c : cases) {
    stdfs::path p = home() / c.name;
    ASSERT_TRUE(SaveConfig(*DefaultConfig(), p.string()).has_value()) << c.name;
    const std::string text = Read(p);
    EXPECT_TRUE(text.starts_with(c.head)) << text;
    EXPECT_NE(text.find(c.service + "        graph = \"/graph\"\n        transactions = \"/transactions\"\n"
                                    "        wqz = \"/wqz\"\n      }\n      retries = 3\n      timeout = \"30s\"\n"
                                    "      url = \"http://localhost:7080\"\n    }\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("talmooracled"), std::string::npos);
  }
}

// A dotfile kept elsewhere and linked into the home directory stays linked when saved.
TEST_F(ConfigTest, SavingThroughALinkReplacesTheFileItNames) {
  stdfs::create_directory(home() / "dotfiles");
  const stdfs::path real = home() / "dotfiles" / "talmo.yaml";
  Write(real, "log_level: old\n");
  // Write created the file with mode 0600, so it is widened here. Otherwise the permission check
  // below would pass even if saving left the mode alone.
  stdfs::permissions(real, stdfs::perms(0644));
  // The target is relative, so it has to be resolved against the directory that holds the link,
  // not the working directory.
  stdfs::create_symlink("dotfiles/talmo.yaml", home() / ".talmo.yaml");
  Config c = *DefaultConfig();
  c.LogLevel = "saved";
  ASSERT_TRUE(SaveConfig(c, "").has_value());
  ASSERT_TRUE(stdfs::is_symlink(home() / ".talmo.yaml"));
  EXPECT_EQ(stdfs::read_symlink(home() / ".talmo.yaml"), "dotfiles/talmo.yaml");
  EXPECT_EQ(LoadConfig("")->LogLevel, "saved");
  // Reading the target by its own path shows that the data went there and not into a new file in
  // place of the link.
  EXPECT_EQ(LoadConfig(real.string())->LogLevel, "saved");
  struct stat st{};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file left beside the target.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(home() / "dotfiles"), {}), 1);

  // A link to a file not made yet: the file is created where it points.
  stdfs::create_symlink("dotfiles/new.hcl", home() / "linked.hcl");
  // The link dangles at this point, so a save that insisted on an existing target would fail.
  ASSERT_TRUE(SaveConfig(c, (home() / "linked.hcl").string()).has_value());
  EXPECT_TRUE(stdfs::is_symlink(home() / "linked.hcl"));
  EXPECT_TRUE(*LoadConfig((home() / "dotfiles" / "new.hcl").string()) == c);
}

TEST_F(ConfigTest, SavedJSONWritesDurationsAsNanoseconds) {
  stdfs::path p = home() / "c.json";
  ASSERT_TRUE(SaveConfig(*DefaultConfig(), p.string()).has_value());
  auto v = base::json::Parse(Read(p));
  ASSERT_TRUE(v.has_value());
  // JSON gets a plain number: 30s is 30 times 10^9 nanoseconds. Loading accepts the same form, so
  // the two directions agree.
  EXPECT_EQ((*v)["talmo"]["services"]["zuduvevava"]["timeout"], 30000000000);
  EXPECT_EQ((*v)["talmo"]["realtime"]["websocket"]["reconnect_interval"], 5000000000);
  // The value looks like a number but the field is text, so it must stay a JSON string.
  EXPECT_EQ((*v)["ui"]["color_mode"], "256");
}

TEST_F(ConfigTest, FailedSavesLeaveTheOldFileWhole) {
  stdfs::path p = home() / "keep.toml";
  Write(p, "log_level = \"old\"\n");
  Config c = *DefaultConfig();
  c.DefaultFee = 18446744073709551615u;  // cannot be written as TOML
  auto r = SaveConfig(c, p.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("error writing config file: ")) << r.error().Text();
  // The refusal must come before the old file is touched: neither emptied nor half written.
  EXPECT_EQ(Read(p), "log_level = \"old\"\n");

  // The large fee is no obstacle outside TOML. These two saves fail for the unknown extension and
  // for the directory that does not exist, which must not be created either.
  for (const char* bad : {"conf.txt", "no-such-dir/conf.yaml"}) {
    auto e = SaveConfig(c, (home() / bad).string());
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(e.error().Text().starts_with("error writing config file: ")) << e.error().Text();
    EXPECT_FALSE(stdfs::exists(home() / bad));
  }
  // Nothing but the one file was left behind in the directory.
  size_t n = 0;
  // The home directory started out empty, so the count is 1 for keep.toml, and a leftover
  // temporary file would raise it.
  for (const auto& e : stdfs::directory_iterator(home())) n += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace talmo::config
