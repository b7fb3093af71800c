#include "pellix/cli/model_files.h"

#include "pellix/cli/pellixfile_bridge.h"

#include <iostream>
#include <mutex>
#include <thread>

#include "pellix/cli/config.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/home.h"
#include "pellix/cli/providers.h"
#include "pellix/provider/auth/probe.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/user_models.h"

namespace pellix::cli {

namespace provider = pellix::provider;

namespace {

// The user rows of this run, laid again over whatever the background refresh installs.
std::mutex& UserRowsMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<provider::Model>& UserRows() {
  static std::vector<provider::Model> rows;
  return rows;
}

struct Background {
  std::mutex mu;
  std::optional<base::Context> ctx;
  std::thread task;
  // A path that returned without its RefreshScope still ends the task rather than abort the
  // process at exit with a thread left running.
  ~Background() {
    if (ctx) ctx->Cancel();
    if (task.joinable()) task.join();
  }
};
Background& Refresher() {
  static Background b;
  return b;
}

std::mutex& RunEndpointMutex() {
  static std::mutex mu;
  return mu;
}
std::optional<RunEndpoint>& RunEndpointSlot() {
  static std::optional<RunEndpoint> run;
  return run;
}

// The run's provider lists at the run's base URL with the run's key, as its model calls go; an
// OAuth login, or a provider with no listing here, lists nothing.
void UseRunEndpoint(const RunEndpoint& run, provider::RefreshSources& s) {
  std::string id = canonicalProvider(run.provider);
  if (id.empty()) id = canonicalProvider(LoadConfig().value_or(Config{}).Provider);
  if (id.empty()) id = "anthropic";
  auto c = ResolveCredentialFull(id, run.api_key);
  const std::string key = c && c->method == "apikey" ? c->credential : std::string();
  if (id == "anthropic") {
    s.anthropic_key = key;
    s.anthropic_base = run.base_url;
  } else if (id == "openai") {
    s.openai_key = key;
    s.openai_base = run.base_url;
  } else if (id == "kimi") {
    s.kimi_key = key;
    s.kimi_base = run.base_url;
  } else if (id == "google") {
    s.google_key = key;
    s.google_base = run.base_url;
  }
}

}  // namespace

void LoadCachedModels() {
  auto cache = provider::LoadCache(ModelCachePath());
  if (cache && !cache->models.empty()) provider::SetLiveModels(cache->models);
}

void LoadUserModels() { LoadUserModels(std::cerr); }

void LoadUserModels(std::ostream& err) {
  provider::UserModelsLoad load = provider::LoadUserModelsWithWarnings(UserModelsPath());
  for (const std::string& w : load.warnings) err << "pellix: " << w << "\n";
  provider::SetUserModels(load.rows);
  std::lock_guard lock(UserRowsMutex());
  UserRows() = std::move(load.rows);
}

void SetRefreshRunEndpoint(std::optional<RunEndpoint> run) {
  std::lock_guard lock(RunEndpointMutex());
  RunEndpointSlot() = std::move(run);
}

provider::RefreshOutcome refreshModels(const base::Context& ctx, base::Clock* clock) {
  const Endpoints ep = CurrentEndpoints();
  provider::RefreshOptions opts;
  opts.cache_path = ModelCachePath();
  opts.clock = clock;
  // Every provider's resolution runs in full (refreshes included), even where its method rules
  // the listing out.
  auto key_of = [](std::string_view id) -> std::string {
    auto c = ResolveCredentialFull(id, "");
    return c && c->method == "apikey" ? c->credential : std::string();
  };
  provider::RefreshSources& s = opts.sources;
  if (auto cache = provider::LoadCache(opts.cache_path);
      cache && cache->IsFresh(clock != nullptr ? *clock : base::RealClock())) {
    provider::RefreshOutcome out;
    out.skipped_fresh = true;
    return out;
  }
  std::optional<RunEndpoint> run;
  {
    std::lock_guard lock(RunEndpointMutex());
    run = RunEndpointSlot();
  }
  {
    std::lock_guard lock(UserRowsMutex());
    opts.user_rows = UserRows();
  }
  if (run) {
    UseRunEndpoint(*run, s);
    opts.keep_cache = true;
    return provider::RefreshModels(ctx, opts);
  }
  s.anthropic_key = key_of("anthropic");
  s.anthropic_base = ep.anthropic_base;
  s.openai_key = key_of("openai");
  s.openai_base = ep.openai_base;
  s.kimi_key = key_of("kimi");
  s.kimi_base = ep.kimi_base;
  s.google_key = key_of("google");
  s.google_base = ep.google_base;
  s.openrouter = ResolveCredentialFull("openrouter", "").has_value();
  s.openrouter_base = ep.openrouter_base;
  return provider::RefreshModels(ctx, opts);
}

void RefreshModelsAsync() {
  Background& b = Refresher();
  std::lock_guard lock(b.mu);
  if (b.task.joinable()) return;  // one refresh per process
  b.ctx = base::Context::WithCancel(base::Context::Background());
  b.task = std::thread([ctx = *b.ctx] { (void)refreshModels(ctx); });
}

void StopBackgroundRefresh() {
  Background& b = Refresher();
  std::thread task;
  {
    std::lock_guard lock(b.mu);
    if (b.ctx) b.ctx->Cancel();
    task = std::move(b.task);
  }
  if (task.joinable()) task.join();
}

void prepareRuntimeCatalog() { pellixfile::prepareRuntimeCatalog(CommandLineHarness()); }

}  // namespace pellix::cli
