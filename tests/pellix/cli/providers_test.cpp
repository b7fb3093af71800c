/*
 * Checks the provider tables: aliases to canonical ids, the built-in list, and the default model
 * and environment variable name for each id tried. Most are plain lookups; the default model of a
 * provider outside the table depends on the catalogue, which is process-wide, so that test resets
 * the live models first.
 */
#include "pellix/cli/providers.h"

#include <gtest/gtest.h>

#include "pellix/provider/catalog.h"
#include "pellix/provider/user_models.h"

namespace pellix::cli {
namespace {

// Blanks are trimmed and case is ignored before the lookup. An id that is no alias comes back
// unchanged, and an empty one stays empty.
TEST(Providers, CanonicalIds) {
  const std::pair<std::string, std::string> cases[] = {
      {" Gemini ", "google"}, {"kimi-code", "kimi"}, {"KIMI", "kimi"},       {"", ""},
      {"bedrock", "amazon-bedrock"}, {"codex", "openai-codex"}, {"HF", "huggingface"},
      {"workers-ai", "cloudflare-workers-ai"}, {"my-llm", "my-llm"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalProvider(in), out) << in;
}

TEST(Providers, ListDefaultsAndPrefixes) {
  const auto& ids = BuiltinProviders();
  ASSERT_EQ(ids.size(), 34u);
  EXPECT_EQ(ids.front(), "anthropic");
  // The order is part of the contract, so positions are pinned as well as the length. Adding or
  // moving a provider means changing these numbers.
  EXPECT_EQ(ids[7], "ollama");
  EXPECT_EQ(ids.back(), "cloudflare-ai-gateway");

  EXPECT_EQ(defaultModelForProvider("ollama"), "");
  EXPECT_EQ(defaultModelForProvider("opencode-go"), "kimi-k2.6");
  EXPECT_EQ(defaultModelForProvider("openai-codex"), "gpt-5.5");
  // The result may be a stem such as "HF" or a whole variable name such as "COPILOT_GITHUB_TOKEN".
  // An unknown provider gets the stem for anthropic.
  EXPECT_EQ(envVarName("huggingface"), "HF");
  EXPECT_EQ(envVarName("github-copilot"), "COPILOT_GITHUB_TOKEN");
  EXPECT_EQ(envVarName("my-llm"), "ANTHROPIC");
}

TEST(Providers, CatalogDefaultsFollowTheActiveList) {
  pellix::provider::SetLiveModels({});
  // Without rows of its own a provider falls back to the catalog's default row.
  EXPECT_EQ(defaultModelForProvider("my-llm"), pellix::provider::DefaultModel().id);
  pellix::provider::Model a{.provider = "my-llm", .id = "first"};
  pellix::provider::Model b{.provider = "my-llm", .id = "second"};
  pellix::provider::SetUserModels({a, b});
  // With several rows for one provider the first in the list wins, so the order given to
  // SetUserModels matters.
  EXPECT_EQ(defaultModelForProvider("my-llm"), "first");
  pellix::provider::SetLiveModels({});
  EXPECT_EQ(defaultModelForProvider("anthropic"), pellix::provider::ModelsForProvider("anthropic").front().id);
}

}  // namespace
}  // namespace pellix::cli
