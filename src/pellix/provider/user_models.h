// The user's own models: "models.json" in the harness home declares providers (an endpoint and a
// wire family) and models with limits and prices. Its rows are laid over the active list, and
// its providers become the custom providers the client factory consults for ids it does not know.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/provider/catalog.h"

namespace pellix::provider {

struct UserModel {
  std::string id;  // required
  std::string name;
  bool reasoning = false;
  int64_t context_window = 0;
  int64_t max_tokens = 0;
  double price_input = 0, price_output = 0, price_cache_read = 0, price_cache_write = 0;
  std::string base_url;             // empty: the provider's
  std::vector<std::string> input;   // accepted, not used
  std::string api;                  // accepted, not used: the provider's "api" decides
};

struct UserProvider {
  std::optional<std::string> base_url;
  std::optional<std::string> api;
  std::vector<UserModel> models;
};

struct UserModelsFile {
  std::map<std::string, UserProvider> providers;
};

base::Result<UserModelsFile> DecodeUserModels(std::string_view text);

struct UserModelsLoad {
  std::vector<Model> rows;
  std::vector<std::string> warnings;
};

// Reads "models.json": rows with source "user" and warning texts, never an error. A file that
// cannot be read gives nothing and leaves the custom providers alone; one that does not parse
// gives one warning and leaves them alone too; otherwise the custom providers are replaced.
UserModelsLoad LoadUserModelsWithWarnings(const std::string& path);

// The provider key the harness knows a user's key by ("moonshot" -> "kimi", ...).
std::string NormalizeUserProviderKey(const std::string& key);

// `list` with `user` laid over it: a known pair takes the positive numbers, non-empty strings and
// the reasoning flag of the user row; an unknown pair is appended.
std::vector<Model> OverlayUserModels(std::vector<Model> list, const std::vector<Model>& user);
// Lays the rows over the active list (over a copy of the compiled catalog when none is
// installed); no rows change nothing.
void SetUserModels(const std::vector<Model>& rows);

}  // namespace pellix::provider
