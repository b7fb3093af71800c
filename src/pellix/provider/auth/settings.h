// Where the logins go: the providers' OAuth and device-code endpoints and the public client
// identifiers registered with them. One value holds them all so a caller (and every test) can
// point the logins elsewhere; DefaultSettings() gives the providers' own addresses.
#pragma once

#include <string>

namespace pellix::provider::auth {

struct Settings {
  // Anthropic: browser authorize page, the platform's token endpoint, and the console's token
  // endpoint with the page that shows the code for pasting.
  std::string anthropic_authorize_url;
  std::string anthropic_token_url;
  std::string anthropic_console_token_url;
  std::string anthropic_console_redirect_url;
  std::string anthropic_client_id;
  // OpenAI's auth server.
  std::string openai_authorize_url;
  std::string openai_token_url;
  std::string openai_client_id;
  // The namespaced claim of OpenAI ID tokens that holds the ChatGPT account.
  std::string openai_auth_claim;
  // Kimi's auth server (device authorization and token refresh).
  std::string kimi_device_authorization_url;
  std::string kimi_token_url;
  std::string kimi_client_id;
  // GitHub's device flow for the Copilot application.
  std::string github_device_code_url;
  std::string github_access_token_url;
  std::string github_client_id;
};

// The providers' addresses. The client identifiers are public values of each provider's
// registration, given when the build is configured (-DPELLIX_ANTHROPIC_CLIENT_ID=..., and the
// OPENAI, KIMI and GITHUB ones); those this build was not given are empty, and the subscription
// login of that provider is refused with a message that says so.
const Settings& DefaultSettings();

}  // namespace pellix::provider::auth
