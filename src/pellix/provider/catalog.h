// The model catalog: the compiled table of known models, the active list the harness works from
// (the compiled table, or the table merged with what providers' listings returned), lookups over
// it and the names users see for provider ids. Safe for concurrent use: one reader-writer lock
// guards the installed list, and readers work on their own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/provider/message.h"

namespace pellix::provider {

// One catalog row; a plain value. A price of 0 means the model is not priced.
struct Model {
  std::string provider;
  std::string id;  // as the provider's API takes it
  std::string display_name;
  int64_t context_window = 0;
  int64_t max_output = 0;
  bool reasoning = false;          // takes a reasoning level
  bool adaptive_thinking = false;  // thinks adaptively (Anthropic wire)
  double price_input = 0;          // US dollars per million tokens
  double price_output = 0;
  double price_cache_read = 0;
  double price_cache_write = 0;
  bool speculative = false;  // no provider listing has confirmed it yet
  std::string base_url;      // endpoint base when the provider needs one; empty: the default
  std::string source;        // "", "catalog", "live", "cache" or "user"

  Prices prices() const {
    return Prices{price_input, price_output, price_cache_read, price_cache_write};
  }
  bool operator==(const Model&) const = default;
};

// The compiled catalog in its fixed order (hand-written rows, generated rows, extra rows).
const std::vector<Model>& BuiltinCatalog();
// A copy of the first compiled row, the last fallback of a run's model choice.
const Model& DefaultModel();

// A copy of the active list.
std::vector<Model> Active();
// The first active row with this id and, when `provider` is not empty, this provider (exact,
// case-sensitive). Fails with "unknown model %q (provider=%q)".
base::Result<Model> FindModel(std::string_view provider, std::string_view id);
// The active rows of one provider, in list order.
std::vector<Model> ModelsForProvider(std::string_view provider);
// Installs the merge of the compiled catalog with `rows`; no rows puts the compiled catalog back.
// Whatever was installed before (user rows included) is gone.
void SetLiveModels(const std::vector<Model>& rows);
// The compiled catalog (source "catalog") updated by `rows`: a known pair becomes "live", loses
// its speculative mark and takes a non-empty display name, keeping its own limits and prices;
// unknown pairs are appended in first-seen order, their display name defaulting to the id.
std::vector<Model> MergeCatalog(const std::vector<Model>& rows);
// Installs what `update` makes of the active list, all under the catalog's write lock, so that a
// read-modify-write (laying user rows over the list) cannot lose another install. `update` gets
// the installed list, or null while the compiled catalog is active; an empty result puts the
// compiled catalog back.
using ActiveListUpdate = std::function<std::vector<Model>(const std::vector<Model>* installed)>;
void UpdateActive(const ActiveListUpdate& update);

// The name users see for a provider id: a fixed label, else the id title-cased at "-" and "_".
std::string ProviderLabel(std::string_view provider);

// A provider the user defined in their models file: where it is and which wire it speaks.
struct CustomProviderConfig {
  std::string base_url;
  std::string api;  // "openai" or "anthropic"
  bool operator==(const CustomProviderConfig&) const = default;
};
// The user-defined providers, replaced whole each time the models file is loaded.
std::map<std::string, CustomProviderConfig> CustomProviders();
void SetCustomProviders(std::map<std::string, CustomProviderConfig> providers);

}  // namespace pellix::provider
