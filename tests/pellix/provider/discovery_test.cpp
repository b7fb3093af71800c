/*
 * Runs the model discovery calls against a local fake HTTP server and checks the rows they return,
 * the requests they sent and the error texts they give. Further tests cover the cache file those
 * rows are saved in: its exact bytes, its loading and its age limit. The last tests join both
 * halves through RefreshModels, which consults the cache age, fetches, saves and installs rows
 * that FindModel then serves. The installed rows are process-wide state, so the fixture clears the
 * live set before and after each of its tests, and a test that installs rows without the fixture
 * clears them itself.
 */
#include "pellix/provider/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "pellix/provider/user_models.h"
#include "support/fake_http_server.h"

namespace pellix::provider {
namespace {

using talmo::testsupport::FakeHttpServer;
using talmo::testsupport::RecordedRequest;
using talmo::testsupport::Reply;
namespace stdfs = std::filesystem;

// Gives each test its own server, a real curl transport and a private directory path. The
// directory is removed but not created here, so a test that writes into it directly has to create
// it first.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLiveModels({});
    server_ = FakeHttpServer::Start();
    client_ = http::NewCurlTransport();
    // The process id and the test name together keep parallel runs and neighbouring tests out of
    // each other's files. The remove_all below clears leftovers of an earlier process that had the
    // same id.
    dir_ = stdfs::temp_directory_path() /
           ("discovery-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
  }
  void TearDown() override {
    SetLiveModels({});
    stdfs::remove_all(dir_);
  }
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FakeHttpServer> server_;
  HTTPClient client_;
  stdfs::path dir_;
};

// Two pages are served and both must end up in one result, in page order. The handler tells the
// pages apart by the exact request target, so a change to the first query string would make it
// answer with the last page at once.
TEST_F(Discovery, AnthropicPagesUntilNoMore) {
  server_->On("GET", "/v1/models", [](const RecordedRequest& r) {
    if (r.target == "/v1/models?limit=1000") {
      return Reply::Json(200, R"({"data":[{"id":"claude-a","display_name":"A"}],"has_more":true,"last_id":"claude-a"})");
    }
    // has_more is still true here but last_id is empty, so there is no cursor to ask with. The
    // paging has to stop on that, which the count of exactly two requests confirms; trusting
    // has_more alone would loop.
    return Reply::Json(200, R"({"data":[{"id":"claude-b"}],"has_more":true,"last_id":""})");
  });
  // The extra slashes check that the base URL is trimmed: the recorded targets must begin with a
  // single slash before v1.
  auto rows = DiscoverAnthropic(ctx_, "k1", server_->url() + "//", client_);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].display_name, "A");
  // The second row has no display_name in its JSON, and for this provider the field stays empty
  // rather than falling back to the id.
  EXPECT_EQ((*rows)[1].display_name, "");
  EXPECT_EQ((*rows)[1].source, "live");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/models?limit=1000&after_id=claude-a");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "k1");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
}

TEST_F(Discovery, OpenAIKeepsChatModels) {
  // Six ids go in and three come out. The image and embedding models are dropped, and the
  // upper-case GPT-4o does not appear in the result either.
  server_->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"gpt-4o"},{"id":"o3-mini"},{"id":"chatgpt-4o-latest"},{"id":"dall-e-3"},{"id":"text-embedding-3-small"},{"id":"GPT-4o"}]})")});
  auto rows = DiscoverOpenAI(ctx_, "sk", server_->url(), client_);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  // Joining the fields lets one comparison check order, id, provider and the display name, which
  // takes the id because this listing carries no names.
  for (const auto& m : *rows) ids.push_back(m.id + "|" + m.display_name + "|" + m.provider);
  EXPECT_EQ(ids, (std::vector<std::string>{"gpt-4o|gpt-4o|openai", "o3-mini|o3-mini|openai",
                                           "chatgpt-4o-latest|chatgpt-4o-latest|openai"}));
  EXPECT_EQ(server_->Requests()[0].Header("Authorization"), "Bearer sk");
}

TEST_F(Discovery, GoogleFiltersAndPages) {
  server_->On("GET", "/v1beta/models", [](const RecordedRequest& r) {
    if (r.target == "/v1beta/models?pageSize=200") {
      // Covers the filter's cases. The first row lists generateContent and is kept; the second and
      // fourth list just embedContent and are dropped. The third has no method list at all and is
      // still dropped, while gemma-x on the next page also has none and is kept, so a missing list
      // does not decide the matter by itself.
      return Reply::Json(200, R"({"models":[
        {"name":"models/gemini-2.5-pro","displayName":"Gemini 2.5 Pro","supportedGenerationMethods":["countTokens","generateContent"],"inputTokenLimit":1048576,"outputTokenLimit":65536},
        {"name":"models/text-embedding-004","supportedGenerationMethods":["embedContent"]},
        {"name":"models/gemini-embedding-001"},
        {"name":"models/gemini-x","supportedGenerationMethods":["embedContent"]}],
        "nextPageToken":"p&2"})");
    }
    // Having no nextPageToken, this page ends the loop.
    return Reply::Json(200, R"({"models":[{"name":"models/gemma-x"}]})");
  });
  auto rows = DiscoverGoogle(ctx_, "gk", server_->url(), client_);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "gemini-2.5-pro");
  EXPECT_EQ((*rows)[0].display_name, "Gemini 2.5 Pro");
  EXPECT_EQ((*rows)[0].context_window, 1048576);
  EXPECT_EQ((*rows)[0].max_output, 65536);
  // The "models/" prefix is cut from the id, and the shortened id also serves as display name when
  // the reply gives none.
  EXPECT_EQ((*rows)[1].id, "gemma-x");
  EXPECT_EQ((*rows)[1].display_name, "gemma-x");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The page token is escaped, so it cannot add parameters of its own.
  EXPECT_EQ(reqs[1].target, "/v1beta/models?pageSize=200&pageToken=p%262");
  EXPECT_EQ(reqs[0].Header("x-goog-api-key"), "gk");
}

TEST_F(Discovery, OpenRouterRows) {
  // Four entries cover the fallbacks, and the one with an empty id is dropped, leaving three rows.
  // For the context window a non-zero top_provider value wins: 128000 over 200000 for a, and 64000
  // over 0 for c. For b the top_provider value is 0, so the outer 200000 is used.
  server_->On("GET", "/api/v1/models", {Reply::Json(200, R"({"data":[
    {"id":"a","name":"A","context_length":200000,"top_provider":{"context_length":128000,"max_completion_tokens":null},
     "pricing":{"prompt":"0.000003","completion":"x","input_cache_read":"","input_cache_write":"nan"},
     "supported_parameters":["tools","include_reasoning"]},
    {"id":"b","context_length":200000,"top_provider":{"context_length":0,"max_completion_tokens":4096}},
    {"id":"c","context_length":0,"top_provider":{"context_length":64000}},
    {"id":""}]})")});
  auto rows = DiscoverOpenRouter(ctx_, server_->url() + "/api/v1/", client_);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  const Model& a = (*rows)[0];
  EXPECT_EQ(a.context_window, 128000);
  // A null token limit counts as unknown and becomes 0 instead of failing the parse.
  EXPECT_EQ(a.max_output, 0);
  // Derived from "include_reasoning" in supported_parameters; b has no such list and stays false.
  EXPECT_TRUE(a.reasoning);
  // Prices arrive as strings per token and are stored per million: 0.000003 * 1000000 = 3. The
  // comparison allows for rounding in that product.
  EXPECT_DOUBLE_EQ(a.price_input, 3);
  // The strings "x", "" and "nan" are not usable numbers, and each gives a price of 0. A NaN let
  // through would spoil every cost computed from it.
  EXPECT_EQ(a.price_output, 0);
  EXPECT_EQ(a.price_cache_read, 0);
  EXPECT_EQ(a.price_cache_write, 0);
  // Each row carries the base URL it was listed from, with the trailing slash removed.
  EXPECT_EQ(a.base_url, server_->url() + "/api/v1");
  EXPECT_EQ((*rows)[1].context_window, 200000);
  EXPECT_EQ((*rows)[1].max_output, 4096);
  EXPECT_EQ((*rows)[1].display_name, "b");
  EXPECT_FALSE((*rows)[1].reasoning);
  EXPECT_EQ((*rows)[2].context_window, 64000);
  // This listing is fetched without a key, so no Authorization header may be sent.
  EXPECT_TRUE(server_->Requests()[0].Header("Authorization").empty());
}

TEST_F(Discovery, Errors) {
  // The reply body becomes part of the error text with its surrounding blanks and line break
  // trimmed.
  server_->On("GET", "/v1/models", {Reply::Text(401, "  bad key \n")});
  auto a = DiscoverOpenAI(ctx_, "k", server_->url(), client_);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "openai discover http 401: bad key");

  // A numeric id has the wrong type, and that fails the whole listing with a parse error instead
  // of skipping the one row.
  server_->On("GET", "/models", {Reply::Json(200, R"({"data":[{"id":5}]})")});
  auto b = DiscoverOpenRouter(ctx_, server_->url(), client_);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Text().starts_with("openrouter discover parse: ")) << b.error().Text();

  // A failing later page drops the rows of the earlier ones.
  server_->On("GET", "/v1beta/models", [](const RecordedRequest& r) {
    // The first request has no pageToken and succeeds; the follow-up one carries it and gets the
    // 500.
    if (r.target.find("pageToken") == std::string::npos) {
      return Reply::Json(200, R"({"models":[{"name":"models/gemini-1"}],"nextPageToken":"n"})");
    }
    return Reply::Text(500, "boom");
  });
  auto c = DiscoverGoogle(ctx_, "k", server_->url(), client_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "google discover http 500: boom");
}

// Keeps just the instant and drops the zone offset. The parse result is used unchecked, so pass
// valid timestamps.
base::SysTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->time; }

TEST(ModelCacheFile, GoldenBytesAndRoundTrip) {
  Model m;
  m.provider = "openrouter";
  m.id = "x/y";
  m.display_name = "X <Y>";
  m.context_window = 128000;
  m.price_input = 0.3;
  m.source = "live";
  // The offset is in seconds: 7200 is the +02:00 of the text. The file stores UTC, so
  // 10:00:00.5+02:00 must be written as 08:00:00.5Z.
  ModelCache cache{base::ZonedTime{At("2026-12-14T10:00:00.5+02:00"), 7200}, {m}};
  auto bytes = EncodeCache(cache);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"fetched_at\": \"2026-12-14T08:00:00.5Z\",\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"Provider\": \"openrouter\",\n"
            "      \"ID\": \"x/y\",\n"
            "      \"DisplayName\": \"X \\u003cY\\u003e\",\n"
            "      \"ContextWindow\": 128000,\n"
            "      \"MaxOutput\": 0,\n"
            "      \"Reasoning\": false,\n"
            "      \"AdaptiveThinking\": false,\n"
            "      \"PriceInput\": 0.3,\n"
            "      \"PriceOutput\": 0,\n"
            "      \"PriceCacheRead\": 0,\n"
            "      \"PriceCacheWrite\": 0,\n"
            "      \"Speculative\": false,\n"
            "      \"BaseURL\": \"\",\n"
            "      \"Source\": \"live\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = DecodeCache(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->models, cache.models);
  // Compares instants, since the bytes hold UTC and not the original offset.
  EXPECT_EQ(back->fetched_at->time, cache.fetched_at->time);
}

TEST(ModelCacheFile, LoadForms) {
  const auto dir = stdfs::temp_directory_path() / ("cache-load-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  // Neither the directory nor "sub" exists yet. Loading must treat that as an empty cache rather
  // than an error, and SaveCache must create the missing parents.
  const std::string path = (dir / "sub" / "models-cache.json").string();
  auto missing = LoadCache(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->fetched_at.has_value());
  EXPECT_TRUE(missing->models.empty());

  Model unsourced;
  unsourced.provider = "ollama";
  unsourced.id = "llama3";
  Model known;
  known.provider = "anthropic";
  known.id = "claude-sonnet-4-5";
  ASSERT_TRUE(SaveCache(path, At("2026-01-01T00:00:00Z"), {unsourced, known}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto loaded = LoadCache(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->models.size(), 2u);
  // The row was saved with an empty source; loading fills in "cache".
  EXPECT_EQ(loaded->models[0].source, "cache");
  // Installed: a compiled pair shows "live", a pair found only in the cache keeps "cache".
  SetLiveModels(loaded->models);
  EXPECT_EQ(FindModel("ollama", "llama3")->source, "cache");
  EXPECT_EQ(FindModel("anthropic", "claude-sonnet-4-5")->source, "live");
  SetLiveModels({});

  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // LoadCache reads it.
  std::ofstream(path) << "{not json";
  EXPECT_FALSE(LoadCache(path).has_value());
  stdfs::remove_all(dir);
}

TEST(ModelCacheFile, Freshness) {
  // The clock stands still at noon, so each case's age is exact. The limit of six hours is
  // exclusive: 5 h 59 min is fresh, 6 h is not.
  base::FakeClock clock(At("2026-12-14T12:00:00Z"));
  struct Case {
    std::optional<const char*> fetched;
    bool fresh;
  } cases[] = {
      {"2026-12-14T06:01:00Z", true},    // 5 h 59 min
      {"2026-12-14T06:00:00Z", false},   // exactly 6 h
      {"2026-12-13T12:00:00Z", false},
      {std::nullopt, false},             // never fetched
      {"2026-12-14T13:00:00Z", false},   // in the future
  };
  for (const Case& c : cases) {
    ModelCache cache;
    if (c.fetched) cache.fetched_at = base::ZonedTime{At(*c.fetched), 0};
    EXPECT_EQ(cache.IsFresh(clock), c.fresh) << c.fetched.value_or("zero");
  }
  // The zero time as written in a file counts as never fetched.
  auto zero = DecodeCache(R"({"fetched_at":"0001-01-01T00:00:00Z","models":[]})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->IsFresh(clock));
}

TEST_F(Discovery, RefreshSkipsWhileFreshThenInstallsAndCaches) {
  const std::string cache_path = (dir_ / "models-cache.json").string();
  server_->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"gpt-new"},{"id":"gpt-4o"}]})")});
  server_->On("GET", "/models", {Reply::Text(503, "down")});
  base::FakeClock clock(At("2026-12-14T12:00:00Z"));
  // The saved cache is four hours old and has no rows. Freshness depends on its time alone, so the
  // first refresh must still be skipped.
  ASSERT_TRUE(SaveCache(cache_path, At("2026-12-14T08:00:00Z"), {}).has_value());

  RefreshOptions opts;
  opts.cache_path = cache_path;
  opts.sources.openai_key = "sk";
  opts.sources.openai_base = server_->url();
  opts.sources.openrouter = true;  // fails: ignored
  opts.sources.openrouter_base = server_->url();
  opts.clock = &clock;
  opts.client = client_;

  RefreshOutcome fresh = RefreshModels(ctx_, opts);
  EXPECT_TRUE(fresh.skipped_fresh);
  // A skipped refresh must not touch the network at all.
  EXPECT_EQ(server_->RequestCount(), 0u);

  clock.Advance(std::chrono::hours(2));  // now 6 h old
  RefreshOutcome done = RefreshModels(ctx_, opts);
  EXPECT_FALSE(done.skipped_fresh);
  // Both rows come from the first source; the 503 of the second one neither adds rows nor fails
  // the refresh.
  ASSERT_EQ(done.rows.size(), 2u);
  EXPECT_FALSE(done.save_error.has_value());
  EXPECT_EQ(FindModel("openai", "gpt-new")->source, "live");
  auto cached = LoadCache(cache_path);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->models.size(), 2u);
  // The save is stamped from the injected clock, so the file counts as fresh again right away.
  EXPECT_EQ(cached->fetched_at->time, clock.Now());
  EXPECT_TRUE(cached->IsFresh(clock));
}

TEST_F(Discovery, RefreshKeepsUserModels) {
  server_->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"gpt-new"}]})")});
  Model mine;
  mine.provider = "ollama";
  mine.id = "local";
  mine.display_name = "local";
  mine.source = "user";
  Model over;
  over.provider = "openai";
  over.id = "gpt-new";
  over.display_name = "My GPT";
  over.max_output = 1234;
  over.source = "user";
  // One user row has no discovered counterpart and the other shares its provider and id with one
  // the server will list, covering both the append and the override case.
  SetUserModels({mine, over});
  ASSERT_TRUE(FindModel("ollama", "local").has_value());

  RefreshOptions opts;
  opts.cache_path = (dir_ / "models-cache.json").string();
  opts.sources.openai_key = "sk";
  opts.sources.openai_base = server_->url();
  // The refresh gets the user rows as well, so that it can lay them over the new live rows.
  opts.user_rows = {mine, over};
  opts.client = client_;
  RefreshOutcome out = RefreshModels(ctx_, opts);
  // The outcome reports the discovered row alone; the user rows show up through FindModel instead.
  ASSERT_EQ(out.rows.size(), 1u);
  auto kept = FindModel("ollama", "local");
  ASSERT_TRUE(kept.has_value()) << "user model lost by the refresh";
  EXPECT_EQ(kept->source, "user");
  auto overlaid = FindModel("openai", "gpt-new");
  ASSERT_TRUE(overlaid.has_value());
  EXPECT_EQ(overlaid->display_name, "My GPT");
  EXPECT_EQ(overlaid->max_output, 1234);
  EXPECT_EQ(overlaid->source, "user");
}

TEST_F(Discovery, PrepareThenRefreshKeepsTheUserLayer) {
  stdfs::create_directories(dir_);
  Model cached;
  cached.provider = "ollama";
  cached.id = "from-cache";
  // A stamp from 2020 is far past the age limit, so the cached row is still loaded at startup but
  // the later refresh is not skipped.
  ASSERT_TRUE(SaveCache((dir_ / "models-cache.json").string(), At("2020-01-01T00:00:00Z"), {cached}).has_value());
  std::ofstream(dir_ / "models.json")
      << R"({"providers":{"ollama":{"models":[{"id":"from-cache","name":"Mine"},{"id":"","x":1}]}}})";
  PreparedModels prep = PrepareActiveModels(dir_.string());
  EXPECT_FALSE(prep.cache_error.has_value());
  // The index in the warning counts from zero, so #1 is the second entry. Skipping it leaves the
  // valid first entry in place.
  EXPECT_EQ(prep.warnings, std::vector<std::string>{"models.json: provider \"ollama\" entry #1 has empty id; skipped"});
  ASSERT_EQ(prep.user_rows.size(), 1u);
  EXPECT_EQ(FindModel("ollama", "from-cache")->display_name, "Mine");

  server_->On("GET", "/v1/models", {Reply::Json(200, R"({"data":[{"id":"gpt-5"}]})")});
  RefreshOptions opts;
  opts.cache_path = (dir_ / "models-cache.json").string();
  opts.sources.openai_key = "sk";
  opts.sources.openai_base = server_->url();
  // Passing on the rows that the preparation parsed is what carries the user layer over into the
  // refresh.
  opts.user_rows = prep.user_rows;
  opts.client = client_;
  RefreshModels(ctx_, opts);
  // The refresh no longer lists the cached pair; the user's row for it stays, appended.
  auto mine = FindModel("ollama", "from-cache");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->display_name, "Mine");
  EXPECT_EQ(mine->source, "user");
  EXPECT_TRUE(FindModel("openai", "gpt-5").has_value());
}

}  // namespace
}  // namespace pellix::provider
