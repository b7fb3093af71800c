#include "pellix/provider/user_models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace pellix::provider {
namespace {

namespace stdfs = std::filesystem;

class UserModels : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLiveModels({});
    SetCustomProviders({});
    path_ = (stdfs::temp_directory_path() /
             ("models-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name() + ".json"))
                .string();
  }
  void TearDown() override {
    SetLiveModels({});
    SetCustomProviders({});
    stdfs::remove(path_);
  }
  UserModelsLoad Load(const std::string& content) {
    std::ofstream(path_, std::ios::trunc) << content;
    return LoadUserModelsWithWarnings(path_);
  }
  std::string path_;
};

TEST_F(UserModels, MissingAndBrokenFilesLeaveProvidersAlone) {
  SetCustomProviders({{"keep", {"http://x", "openai"}}});
  auto missing = LoadUserModelsWithWarnings(path_ + ".none");
  EXPECT_TRUE(missing.rows.empty());
  EXPECT_TRUE(missing.warnings.empty());
  auto broken = Load(R"({"providers":{"p":{"models":[{"id":1}]}}})");
  EXPECT_TRUE(broken.rows.empty());
  ASSERT_EQ(broken.warnings.size(), 1u);
  EXPECT_TRUE(broken.warnings[0].starts_with("models.json: parse error: "));
  EXPECT_TRUE(broken.warnings[0].ends_with(" (file ignored)"));
  EXPECT_EQ(CustomProviders().count("keep"), 1u);
}

TEST_F(UserModels, ProvidersWarningsAndRows) {
  auto got = Load(R"({"Providers":{
    "moonshot":{"models":[{"id":"kimi-for-coding","maxTokens":65536}]},
    "mine":{"api":"Anthropic ","baseUrl":"http://127.0.0.1:9/v1","models":[
       {"name":"no id"},{"id":"m1","contextWindow":-5,"maxTokens":100,"priceInput":1.5,"reasoning":true,"input":["text"],"api":"ignored"}]},
    "odd":{"api":"responses","models":[]},
    "only-model-base":{"models":[{"id":"x","baseUrl":"http://m"}]},
    "":{"models":[{"id":"y"}]}}})");
  std::vector<std::string> want_warnings = {
      "models.json: empty provider key skipped",
      "models.json: provider \"mine\" entry #0 has empty id; skipped",
      "models.json: mine/m1 has negative contextWindow/maxTokens; clamped to 0",
      "models.json: provider \"odd\" has unknown api \"responses\"; defaulting to openai",
  };
  auto warnings = got.warnings;
  std::sort(warnings.begin(), warnings.end());
  std::sort(want_warnings.begin(), want_warnings.end());
  EXPECT_EQ(warnings, want_warnings);

  auto custom = CustomProviders();
  EXPECT_EQ(custom.at("mine"), (CustomProviderConfig{"http://127.0.0.1:9/v1", "anthropic"}));
  EXPECT_EQ(custom.at("odd"), (CustomProviderConfig{"", "openai"}));
  EXPECT_EQ(custom.at("only-model-base"), (CustomProviderConfig{"", "openai"}));
  EXPECT_EQ(custom.count("kimi"), 0u);  // neither endpoint nor wire given

  auto find = [&](const std::string& p, const std::string& id) {
    for (const Model& m : got.rows) {
      if (m.provider == p && m.id == id) return m;
    }
    ADD_FAILURE() << "no row " << p << "/" << id;
    return Model{};
  };
  Model m1 = find("mine", "m1");
  EXPECT_EQ(m1.context_window, 0);
  EXPECT_EQ(m1.max_output, 100);
  EXPECT_EQ(m1.display_name, "m1");
  EXPECT_TRUE(m1.reasoning);
  EXPECT_EQ(m1.price_input, 1.5);
  EXPECT_EQ(m1.base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(m1.source, "user");
  EXPECT_EQ(find("only-model-base", "x").base_url, "http://m");
  EXPECT_EQ(got.rows.size(), 3u);

  // The kimi row of the compiled catalog takes the file's output limit and the id as its name.
  SetUserModels(got.rows);
  auto kimi = FindModel("kimi", "kimi-for-coding");
  ASSERT_TRUE(kimi.has_value());
  EXPECT_EQ(kimi->max_output, 65536);
  EXPECT_EQ(kimi->display_name, "kimi-for-coding");
  EXPECT_EQ(kimi->context_window, 262144);
  EXPECT_FALSE(kimi->reasoning);
  EXPECT_EQ(kimi->source, "user");
  EXPECT_EQ(kimi->base_url, "https://api.kimi.com/coding");
}

TEST_F(UserModels, OverlayRules) {
  Model twice;
  twice.provider = "ollama";
  twice.id = "new";
  twice.display_name = "first";
  Model again = twice;
  again.display_name = "second";
  Model thinking;
  thinking.provider = "kimi";
  thinking.id = "kimi-k2-thinking";
  thinking.max_output = 99;
  thinking.reasoning = true;
  SetUserModels({twice, again, thinking});
  auto all = Active();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Model& m) { return m.id == "new"; }), 2);
  EXPECT_EQ(FindModel("ollama", "new")->display_name, "first");
  // The later of the two compiled rows of the pair is overlaid; lookups find the earlier one.
  EXPECT_EQ(FindModel("kimi", "kimi-k2-thinking")->max_output, 32768);
  std::vector<Model> kimis;
  for (const Model& m : all) {
    if (m.provider == "kimi" && m.id == "kimi-k2-thinking") kimis.push_back(m);
  }
  ASSERT_EQ(kimis.size(), 2u);
  EXPECT_EQ(kimis[1].max_output, 99);
  EXPECT_EQ(kimis[1].source, "user");
  EXPECT_EQ(kimis[0].source, "");  // the compiled copy keeps an empty source

  Model off;
  off.provider = "anthropic";
  off.id = "claude-sonnet-4-5";
  SetUserModels({off});  // laid over the list installed above
  auto sonnet = FindModel("anthropic", "claude-sonnet-4-5");
  EXPECT_FALSE(sonnet->reasoning);  // reasoning always follows the user row
  EXPECT_EQ(sonnet->price_input, 3);
  EXPECT_EQ(sonnet->display_name, "Claude Sonnet 4.5 (latest)");
  EXPECT_TRUE(FindModel("ollama", "new").has_value());
  SetUserModels({});
  EXPECT_TRUE(FindModel("ollama", "new").has_value());
}

TEST(UserModelKeys, Normalised) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"moonshot", "kimi"}, {"kimi-code", "kimi"}, {"moonshot-ai", "kimi"},
           {"deepseek-ai", "deepseek"}, {"deepseek-chat", "deepseek"}, {"openai-responses", "openai"},
           {"anthropic-messages", "anthropic"}, {"Moonshot", "Moonshot"}, {" kimi", " kimi"}}) {
    EXPECT_EQ(NormalizeUserProviderKey(in), out) << in;
  }
}

}  // namespace
}  // namespace pellix::provider
