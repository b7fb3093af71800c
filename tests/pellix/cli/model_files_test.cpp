/*
 * Checks where the list of models comes from: discovery over HTTP, the cache file, and the user's
 * own models file. The fixture points the provider endpoints at a local server, so the request
 * count shows whether refreshModels went out at all and the headers show with which key. Results
 * are then looked up through FindModel, the catalogue the rest of the program uses. That
 * catalogue, the custom providers and the endpoints are process-wide, so they are reset around
 * each test.
 */
#include "pellix/cli/model_files.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "harness_env.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/home.h"
#include "pellix/provider/catalog.h"
#include "support/fake_http_server.h"

namespace pellix::cli {
namespace {

namespace fsx = talmo::base::fs;
using pellix::provider::Model;
using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::Reply;

class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    pellix::provider::SetLiveModels({});
    pellix::provider::SetCustomProviders({});
    server_ = FakeHttpServer::Start();
    saved_ = CurrentEndpoints();
    // Built from a default Endpoints and not from saved_. The five listing addresses set below
    // lead to the local server, told apart by their path prefix.
    Endpoints e;
    e.anthropic_base = server_->url();
    e.openai_base = server_->url() + "/openai";
    e.kimi_base = server_->url() + "/kimi";
    e.google_base = server_->url() + "/google";
    e.openrouter_base = server_->url() + "/openrouter";
    SetEndpoints(e);
    // Of these addresses the anthropic one alone has a reply registered; its base has no prefix.
    server_->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"claude-fresh","display_name":"Fresh"}]})")});
  }
  void TearDown() override {
    SetEndpoints(saved_);
    pellix::provider::SetLiveModels({});
    pellix::provider::SetCustomProviders({});
  }

  clitest::HarnessEnv env_;
  std::unique_ptr<FakeHttpServer> server_;
  Endpoints saved_;
};

TEST_F(ModelFiles, CacheAgeDecidesWhetherDiscoveryRuns) {
  env_.env().Set("ANTHROPIC_API_KEY", "sk-test");
  // The clock is handed to refreshModels and also dates the cache, so the ages are exact: 5 hours
  // counts as fresh and 7 hours as stale, however slowly the test runs.
  talmo::base::FakeClock clock(talmo::base::Now());
  const Model cached{.provider = "anthropic", .id = "claude-cached", .display_name = "Cached"};
  ASSERT_TRUE(pellix::provider::SaveCache(ModelCachePath(), clock.Now() - std::chrono::hours(5), {cached}).has_value());
  auto fresh = refreshModels(talmo::base::Context::Background(), &clock);
  EXPECT_TRUE(fresh.skipped_fresh);
  EXPECT_EQ(server_->RequestCount(), 0u);

  ASSERT_TRUE(pellix::provider::SaveCache(ModelCachePath(), clock.Now() - std::chrono::hours(7), {cached}).has_value());
  auto stale = refreshModels(talmo::base::Context::Background(), &clock);
  EXPECT_FALSE(stale.skipped_fresh);
  ASSERT_EQ(stale.rows.size(), 1u);
  EXPECT_EQ(server_->Requests()[0].Header("x-api-key"), "sk-test");
  auto cache = pellix::provider::LoadCache(ModelCachePath());
  ASSERT_TRUE(cache.has_value());
  // The fetched list replaces the cached one instead of being merged with it: claude-cached is
  // gone and claude-fresh is the single entry.
  ASSERT_EQ(cache->models.size(), 1u);
  EXPECT_EQ(cache->models[0].id, "claude-fresh");
  EXPECT_TRUE(pellix::provider::FindModel("anthropic", "claude-fresh").has_value());
}

TEST_F(ModelFiles, OAuthCredentialsListNothing) {
  env_.env().Set("ANTHROPIC_OAUTH_TOKEN", "oauth-token");
  auto r = refreshModels(talmo::base::Context::Background());
  // Tells the two reasons for an empty result apart: nothing was skipped because of a fresh cache,
  // there was simply no credential that can list models. No cache file is left behind either.
  EXPECT_FALSE(r.skipped_fresh);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(ModelCachePath()));
}

// A run given a base URL lists its provider there with the key it uses; no other host (here the
// stand-in for the public one) hears from the refresh, and later runs' cache stays as it was.
TEST_F(ModelFiles, ARunsBaseURLIsTheOnlyPlaceTheRefreshReaches) {
  env_.env().Set("ANTHROPIC_API_KEY", "sk-env");
  env_.env().Set("OPENAI_API_KEY", "sk-openai");
  auto run_server = FakeHttpServer::Start();
  run_server->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"claude-local","display_name":"Local"}]})")});
  struct Case {
    const char* name;
    RunEndpoint run;
    std::string want_key;
  };
  // The second case leaves provider and key empty. The request then goes out for anthropic with
  // the key from the environment.
  const std::vector<Case> cases = {
      {"the key given to the run", {"anthropic", run_server->url(), "sk-run"}, "sk-run"},
      {"the provider's own key when none was given", {"", run_server->url(), ""}, "sk-env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRefreshRunEndpoint(c.run);
    auto r = refreshModels(talmo::base::Context::Background());
    // Cleared before the first ASSERT, since the setting is process-wide and an early return would
    // leave it in force for later tests.
    SetRefreshRunEndpoint(std::nullopt);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].id, "claude-local");
    const auto reqs = run_server->Requests();
    ASSERT_FALSE(reqs.empty());
    // Both cases share run_server, so the last request is the one this case made.
    EXPECT_EQ(reqs.back().Header("x-api-key"), c.want_key);
    // OPENAI_API_KEY is set too, which would be reason enough to ask the openai address; the count
    // of 0 shows that the run's endpoint suppresses the other providers as well.
    EXPECT_EQ(server_->RequestCount(), 0u);
    EXPECT_TRUE(pellix::provider::FindModel("anthropic", "claude-local").has_value());
    EXPECT_FALSE(std::filesystem::exists(ModelCachePath()));
  }
}

TEST_F(ModelFiles, CachedAndUserModels) {
  const Model cached{.provider = "anthropic", .id = "claude-cached", .display_name = "Cached"};
  // A cache 100 hours old is still loaded. Age decides whether discovery runs, not whether the
  // cached rows may be used.
  ASSERT_TRUE(pellix::provider::SaveCache(ModelCachePath(), talmo::base::Now() - std::chrono::hours(100), {cached})
                  .has_value());
  LoadCachedModels();
  EXPECT_TRUE(pellix::provider::FindModel("anthropic", "claude-cached").has_value());

  ASSERT_TRUE(fsx::WriteFile(UserModelsPath(), "{not json").has_value());
  std::ostringstream err;
  LoadUserModels(err);
  // A prefix test: rfind from position 0 can match at the start alone. The parser's own wording in
  // the middle is left open.
  EXPECT_EQ(err.str().rfind("pellix: models.json: parse error: ", 0), 0u) << err.str();
  EXPECT_NE(err.str().find("(file ignored)\n"), std::string::npos);

  ASSERT_TRUE(fsx::WriteFile(UserModelsPath(),
                             R"({"providers":{"my-llm":{"baseUrl":"http://127.0.0.1:1/v1","api":"openai",)"
                             R"("models":[{"id":"m1"}]}}})")
                  .has_value());
  // A good file is silent, and it registers both the model and its provider.
  std::ostringstream quiet;
  LoadUserModels(quiet);
  EXPECT_EQ(quiet.str(), "");
  EXPECT_TRUE(pellix::provider::FindModel("my-llm", "m1").has_value());
  EXPECT_TRUE(pellix::provider::CustomProviders().contains("my-llm"));
}

}  // namespace
}  // namespace pellix::cli
