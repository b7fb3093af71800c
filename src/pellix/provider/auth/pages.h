// The HTML pages of the harness's loopback login servers (the API-key login web server and the
// OAuth redirect listener) and the logo they serve. Every page has the same dark, monospace look
// and loads nothing from outside the server; every inserted value is HTML-escaped.
#pragma once

#include <string>
#include <string_view>

namespace pellix::provider::auth {

// "&", "<", ">" and the double quote as entities; the single quote stays (values are inserted
// only into element text and double-quoted attributes).
std::string htmlEscape(std::string_view s);

// The logo served at "/logo.png": a square PNG.
std::string_view LogoPNG();

// The login web server's start page, listing the API-key pages.
std::string IndexPage();
// The API-key form of `provider`; `form_token` is the server's token the post must bring back.
std::string APIKeyPage(std::string_view provider, std::string_view form_token);
std::string SuccessPage(std::string_view provider, std::string_view method);
std::string ErrorPage(std::string_view message);

// The redirect listener's two answers.
std::string oauthSuccessHTML(std::string_view provider_name);
std::string oauthErrorHTML(std::string_view message);

}  // namespace pellix::provider::auth
