/*
 * Supplies the default login endpoints and client ids as one shared constant value. The addresses
 * are fixed in the code, while the ids come from macros that fall back to an empty string, so a
 * build without them still compiles.
 */
#include "pellix/provider/auth/settings.h"

// The client ids come from the build's configuration (-DPELLIX_<PROVIDER>_CLIENT_ID=...).
#ifndef PELLIX_ANTHROPIC_CLIENT_ID
#define PELLIX_ANTHROPIC_CLIENT_ID ""
#endif
#ifndef PELLIX_OPENAI_CLIENT_ID
// A value given by the build must expand to a quoted string literal, because it is assigned to a
// std::string below.
#define PELLIX_OPENAI_CLIENT_ID ""
#endif
#ifndef PELLIX_KIMI_CLIENT_ID
#define PELLIX_KIMI_CLIENT_ID ""
#endif
#ifndef PELLIX_GITHUB_CLIENT_ID
#define PELLIX_GITHUB_CLIENT_ID ""
#endif

namespace pellix::provider::auth {

// Filled once on first use, safely across threads, then shared by reference. To point a login
// elsewhere, copy the value and change the copy.
const Settings& DefaultSettings() {
  static const Settings s = [] {
    Settings d;
    d.anthropic_authorize_url = "https://claude.ai/oauth/authorize";
    d.anthropic_token_url = "https://platform.claude.com/v1/oauth/token";
    d.anthropic_console_token_url = "https://console.anthropic.com/v1/oauth/token";
    d.anthropic_console_redirect_url = "https://console.anthropic.com/oauth/code/callback";
    d.openai_authorize_url = "https://auth.openai.com/oauth/authorize";
    d.openai_token_url = "https://auth.openai.com/oauth/token";
    d.openai_auth_claim = "https://api.openai.com/auth";
    d.kimi_device_authorization_url = "https://auth.kimi.com/api/oauth/device_authorization";
    d.kimi_token_url = "https://auth.kimi.com/api/oauth/token";
    d.github_device_code_url = "https://github.com/login/device/code";
    d.github_access_token_url = "https://github.com/login/oauth/access_token";
    d.anthropic_client_id = PELLIX_ANTHROPIC_CLIENT_ID;
    d.openai_client_id = PELLIX_OPENAI_CLIENT_ID;
    d.kimi_client_id = PELLIX_KIMI_CLIENT_ID;
    d.github_client_id = PELLIX_GITHUB_CLIENT_ID;
    return d;
  }();
  return s;
}

}  // namespace pellix::provider::auth
