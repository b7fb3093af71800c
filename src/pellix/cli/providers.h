// The harness's provider vocabulary: canonical provider ids and their aliases, the built-in
// provider list in its fixed order, each provider's default model and the variable prefix a
// missing-credential message suggests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellix::cli {

// Trimmed, lower-cased, and replaced by the canonical id when it is an alias ("gemini" ->
// "google"). An empty text stays empty.
std::string canonicalProvider(std::string_view name);

// The 34 built-in provider ids in order; also the order of the credential fallback.
const std::vector<std::string>& BuiltinProviders();
bool IsBuiltinProvider(std::string_view id);

// The default model of a provider. Providers without a fixed default (and ids not built in)
// take the first active catalog row of that provider, else the catalog's default row; "ollama"
// has none (empty).
std::string defaultModelForProvider(std::string_view provider);

// The prefix put before "_API_KEY" in a missing-credential message; "ANTHROPIC" for ids not in
// the list.
std::string envVarName(std::string_view provider);

}  // namespace pellix::cli
