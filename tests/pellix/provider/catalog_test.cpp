/*
 * Exercises model lookup over a compiled list of 710 rows and over the merged list that
 * SetLiveModels leaves behind. Installed rows are shared by the whole process: Active and
 * FindModel read what the last install produced, so the fixture clears it around its tests. The
 * plain tests at the end cover provider labels and the custom provider map without that fixture.
 * Row counts are written as literals, so adding or removing a compiled row means changing them in
 * several tests.
 */
#include "pellix/provider/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace pellix::provider {
namespace {

// Every test starts and ends on the compiled catalog.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override { SetLiveModels({}); }
  void TearDown() override { SetLiveModels({}); }
};

// Leaves limits, prices and flags at the Model defaults, so a test can tell which values of a
// compiled row survive a merge.
Model Row(std::string provider, std::string id, std::string display = "") {
  Model m;
  m.provider = std::move(provider);
  m.id = std::move(id);
  m.display_name = std::move(display);
  return m;
}

TEST_F(Catalog, CompiledShapeAndDefault) {
  const auto& all = BuiltinCatalog();
  EXPECT_EQ(all.size(), 710u);
  std::set<std::string> pairs;
  // The set drops duplicates, so 710 rows against 709 pairs means exactly one row repeats a pair.
  for (const Model& m : all) pairs.insert(m.provider + "/" + m.id);
  EXPECT_EQ(pairs.size(), 709u);  // only kimi/kimi-k2-thinking repeats
  EXPECT_EQ(DefaultModel().provider, "anthropic");
  EXPECT_EQ(DefaultModel().id, "claude-sonnet-4-5");
  EXPECT_EQ(all.front(), DefaultModel());
  EXPECT_EQ(Active(), all);
}

TEST_F(Catalog, RowsAsGiven) {
  auto m = FindModel("anthropic", "claude-sonnet-4-5");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->display_name, "Claude Sonnet 4.5 (latest)");
  EXPECT_EQ(m->context_window, 200000);
  EXPECT_EQ(m->max_output, 64000);
  EXPECT_TRUE(m->reasoning);
  EXPECT_FALSE(m->adaptive_thinking);
  EXPECT_EQ(m->price_input, 3);
  EXPECT_EQ(m->price_output, 15);
  EXPECT_EQ(m->price_cache_read, 0.3);
  EXPECT_EQ(m->price_cache_write, 3.75);
  EXPECT_FALSE(m->speculative);
  // Source is blank on the compiled list; once live rows are installed, a row they do not touch
  // reads "catalog" instead.
  EXPECT_EQ(m->source, "");

  auto opus = FindModel("anthropic", "claude-opus-4-7");
  ASSERT_TRUE(opus.has_value());
  EXPECT_TRUE(opus->speculative);
  EXPECT_TRUE(opus->adaptive_thinking);

  auto nova = FindModel("amazon-bedrock", "amazon.nova-pro-v1:0");
  ASSERT_TRUE(nova.has_value());
  EXPECT_EQ(nova->display_name, "Nova Pro");
  EXPECT_EQ(nova->context_window, 300000);
  EXPECT_EQ(nova->price_output, 3.2);

  auto opencode_pro = FindModel("opencode", "gpt-5.4-pro");
  ASSERT_TRUE(opencode_pro.has_value());
  EXPECT_EQ(opencode_pro->price_cache_read, 30);

  auto copilot = FindModel("github-copilot", "claude-sonnet-5");
  ASSERT_TRUE(copilot.has_value());
  EXPECT_TRUE(copilot->adaptive_thinking);
}

TEST_F(Catalog, LookupOrderAndCase) {
  // An empty provider matches on the id alone. The id is also listed under openai-responses, and
  // the openai row wins.
  auto any = FindModel("", "gpt-5");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->provider, "openai");
  EXPECT_EQ(any->display_name, "GPT-5");

  auto responses = FindModel("openai-responses", "gpt-5");
  ASSERT_TRUE(responses.has_value());
  EXPECT_EQ(responses->display_name, "GPT-5 (Responses)");

  // Ids compare with case, and the error quotes both arguments as the caller gave them.
  auto caps = FindModel("anthropic", "Claude-Sonnet-4-5");
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().Text(), "unknown model \"Claude-Sonnet-4-5\" (provider=\"anthropic\")");
  EXPECT_EQ(caps.error().kind(), base::ErrorKind::kNotFound);

  auto kimi = FindModel("kimi", "kimi-k2-thinking");
  ASSERT_TRUE(kimi.has_value());
  EXPECT_EQ(kimi->max_output, 32768);  // the generated row comes first
}

TEST_F(Catalog, ModelsForProviderKeepsListOrder) {
  auto rows = ModelsForProvider("openai-responses");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.front().id, "gpt-5");
  EXPECT_EQ(rows.back().id, "o4-mini");
  EXPECT_TRUE(ModelsForProvider("no-such-provider").empty());
}

TEST_F(Catalog, LiveRowsUpdateKnownPairs) {
  // The pair is already listed, so the count stays 710. The row brings only a name: the window of
  // 200000 and the input price of 5 are kept from the compiled row.
  SetLiveModels({Row("anthropic", "claude-opus-4-5", "Claude Opus 4.5")});
  auto all = Active();
  EXPECT_EQ(all.size(), 710u);
  auto m = FindModel("anthropic", "claude-opus-4-5");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->source, "live");
  EXPECT_FALSE(m->speculative);
  EXPECT_EQ(m->display_name, "Claude Opus 4.5");
  EXPECT_EQ(m->context_window, 200000);
  EXPECT_EQ(m->price_input, 5);
  EXPECT_EQ(FindModel("openai", "gpt-5")->source, "catalog");

  // Both places of the repeated pair now show its later row.
  int seen = 0;
  for (const Model& row : all) {
    if (row.provider == "kimi" && row.id == "kimi-k2-thinking") {
      ++seen;
      EXPECT_EQ(row.max_output, 32000);
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(Catalog, UnknownLiveRowsAreAppended) {
  Model fresh = Row("ollama", "qwen3:8b");
  fresh.source = "live";
  Model again = Row("ollama", "qwen3:8b", "Qwen 3 8B");
  // One pair given twice adds one row, 710 + 1 = 711: the first is appended, then the second is
  // merged into it and supplies the name.
  SetLiveModels({fresh, again});
  auto all = Active();
  ASSERT_EQ(all.size(), 711u);
  EXPECT_EQ(all.back().id, "qwen3:8b");
  EXPECT_EQ(all.back().display_name, "Qwen 3 8B");  // the repeat updates it as a filed row
  EXPECT_EQ(all.back().source, "live");

  // Replaces the earlier install instead of adding to it, hence 711 and not 712. With no display
  // name the row shows its id, and an appended row keeps its own blank source.
  SetLiveModels({Row("ollama", "llama3")});
  all = Active();
  ASSERT_EQ(all.size(), 711u);
  EXPECT_EQ(all.back().display_name, "llama3");
  EXPECT_EQ(all.back().source, "");

  SetLiveModels({});
  all = Active();
  EXPECT_EQ(all, BuiltinCatalog());
  for (const Model& m : all) EXPECT_EQ(m.source, "");
}

TEST_F(Catalog, LookupsDuringInstallsSeeWholeLists) {
  // Declared before the threads because they refer to it until joined. Destruction runs backwards:
  // the readers are joined first, ending once the writer sets the flag, then the writer.
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // Even rounds install one unlisted row and odd rounds none, so a whole list has 711 or 710
      // rows and any other size would be a half-built one.
      SetLiveModels(i % 2 == 0 ? std::vector<Model>{Row("ollama", "m" + std::to_string(i))}
                               : std::vector<Model>{});
    }
    stop = true;
  });
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        size_t n = Active().size();
        EXPECT_TRUE(n == 710 || n == 711) << n;
        EXPECT_TRUE(FindModel("anthropic", "claude-sonnet-4-5").has_value());
      }
    });
  }
}

TEST(ProviderLabel, TableAndTitleCase) {
  // Ids outside the table are split at "-" and "_", empty pieces are dropped and first letters
  // raised, so "a__b" gets a single space. Title casing alone would turn "xai" into "Xai", which
  // is why it needs a table entry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anthropic", "Anthropic (Claude Pro/Max)"},
      {"azure-openai-responses", "Azure OpenAI"},
      {"xai", "xAI"},
      {"my_custom-provider", "My Custom Provider"},
      {"OpenAI", "OpenAI"},
      {"--", ""},
      {"a__b", "A B"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ProviderLabel(id), want) << id;
}

TEST(CustomProviders, ReplacedWhole) {
  SetCustomProviders({{"local", {"http://127.0.0.1:8080/v1", "openai"}}});
  EXPECT_EQ(CustomProviders().at("local").api, "openai");
  // An empty map removes "local" too, since nothing is merged, and leaves no entry behind for
  // other tests.
  SetCustomProviders({});
  EXPECT_TRUE(CustomProviders().empty());
}

}  // namespace
}  // namespace pellix::provider
