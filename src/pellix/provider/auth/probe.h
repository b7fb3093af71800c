// Checks an API key typed into the login page before it is saved: one authenticated GET of the
// provider's model list, classified by its status.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace pellix::provider::auth {

namespace base = talmo::base;

struct ProbeOptions {
  // Base URLs ("https://host") in place of a provider's own, by provider id.
  std::map<std::string, std::string> base_urls;
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
};

// No error: the key is accepted. Errors: "empty key", "unknown provider %q", "probe %s: <cause>",
// "%s rejected the key (http %d)", "%s http %d". Redirects are followed only within the
// endpoint's origin, so the key never reaches another host.
base::Result<void> ProbeAPIKey(const base::Context& ctx, std::string_view provider, std::string_view key,
                               const ProbeOptions& options = {});

// Providers from the user's model file that take API keys; accepted without a probe. Replaced
// whole by the run setup.
void SetExtraAPIKeyProviders(std::vector<std::string> ids);
std::vector<std::string> ExtraAPIKeyProviders();

// The providers that take API-key logins, in the login list's order.
const std::vector<std::string>& APIKeyProviders();

}  // namespace pellix::provider::auth
