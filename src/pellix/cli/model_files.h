// The model catalogue files of the harness home ("models-cache.json", "models.json") and the
// background refresh that keeps the cache current, as every run prepares its catalogue.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "base/sync.h"
#include "base/time.h"
#include "pellix/provider/discovery.h"

namespace pellix::cli {

namespace base = talmo::base;

// Installs the cached listing (when it holds any model) as the live list; age is not considered.
void LoadCachedModels();
// Lays the user's models over the active list and registers their providers; each warning is
// written as "pellix: <warning>".
void LoadUserModels();
void LoadUserModels(std::ostream& err);

// The endpoint of a run given a base URL: its provider as asked (empty: the configured one, else
// "anthropic"), that URL, and the key it was given (empty: the provider's own credential).
struct RunEndpoint {
  std::string provider;
  std::string base_url;
  std::string api_key;
};
// Set before the catalogue is prepared. With one, the refresh lists only the run's provider at its
// base URL with the run's key, reaches no public host, and leaves the shared cache alone.
void SetRefreshRunEndpoint(std::optional<RunEndpoint> run);

// One refresh: nothing while the cache is fresh; otherwise the listings of the providers whose
// credentials allow it, installed and cached when any answered.
pellix::provider::RefreshOutcome refreshModels(const base::Context& ctx, base::Clock* clock = nullptr);
// Starts refreshModels on a background task and returns at once. The task belongs to the
// process: StopBackgroundRefresh cancels it and waits for it.
void RefreshModelsAsync();
void StopBackgroundRefresh();
// Every run path holds one while it runs: the refresh it started ends with it.
struct RefreshScope {
  RefreshScope() = default;
  RefreshScope(const RefreshScope&) = delete;
  RefreshScope& operator=(const RefreshScope&) = delete;
  ~RefreshScope() { StopBackgroundRefresh(); }
};

// Before every run: cached models, user models (their providers become extra API-key login
// providers), configuration repair, background refresh.
void prepareRuntimeCatalog();

}  // namespace pellix::cli
