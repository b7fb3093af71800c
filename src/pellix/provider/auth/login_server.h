// The local login web server: a page on 127.0.0.1 where the user pastes a provider's API key.
// A posted key is checked with one probe of the provider and the outcome is queued for the login
// manager, which saves it.
//
// Only a page this server served can post a key: every form carries the server's random token,
// and requests must name this server in Host (and, when sent, Origin), so neither another site
// open in the browser nor a rebound DNS name can submit or read a form.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/auth/login_server_http.h"

namespace pellix::provider::auth {

// One login outcome. Method is "apikey" or "oauth"; Err is set when the login failed.
struct LoginResult {
  std::string Provider;
  std::string Method;
  std::string APIKey;
  std::string Code;
  std::string State;
  std::optional<base::Error> Err;
};

// The key check: no error when the provider accepts the key.
using ProbeFunc =
    std::function<base::Result<void>(const base::Context& ctx, std::string_view provider, std::string_view key)>;

// The decoded pairs of a query or an urlencoded form, in their order.
struct FormValues {
  std::vector<std::pair<std::string, std::string>> items;
  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
};

// Decodes "a=1&b=x+y" ("+" is a blank, "%XX" a byte). Fails on a malformed escape
// ("invalid URL escape \"%zz\"") or a ";" separator ("invalid semicolon separator in query").
base::Result<FormValues> ParseForm(std::string_view text);
// The same for a URL's query, where a malformed pair is skipped rather than failing the rest.
FormValues ParseQuery(std::string_view text);

// "provider must be one of: " and the built-in API-key providers joined with ", ".
std::string apiKeyProviderMessage();
// An exact match among the built-in API-key providers or the extra ones.
bool isKnownAPIKeyProvider(std::string_view id);
// The text before the first ":" of an OAuth state when that colon is not its first character.
std::string decodeStateProvider(std::string_view state);

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system picks and serves on a thread of its own. `probe`
  // empty: ProbeAPIKey against the providers' own hosts.
  static base::Result<std::unique_ptr<Server>> NewServer(ProbeFunc probe = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return baseURL_; }
  int Port() const { return port_; }
  // The outcomes of key posts (and of "/callback"), capacity 4; closed once the server is shut.
  std::shared_ptr<base::Channel<LoginResult>> Result() const { return results_; }
  std::string BuildRedirectURI() const { return baseURL_ + "/callback"; }
  // The first call stops the server within `ctx`; later calls return at once.
  base::Result<void> Shutdown(const base::Context& ctx);

  // One request, as the HTTP side hands it over.
  HttpReply Handle(const HttpRequest& req, const base::Context& ctx);

 private:
  Server() = default;
  HttpReply HandleAPIKey(const HttpRequest& req, const base::Context& ctx);
  HttpReply HandleCallback(const HttpRequest& req, const base::Context& ctx);
  bool HostAllowed(std::string_view host) const;
  bool OriginAllowed(std::string_view origin) const;

  std::unique_ptr<LoopbackHTTP> http_;
  int port_ = 0;
  std::string baseURL_;
  std::string formToken_;
  std::shared_ptr<base::Channel<LoginResult>> results_ = std::make_shared<base::Channel<LoginResult>>(4);
  ProbeFunc probeFn_;
  std::mutex mu_;
  bool shutdown_ = false;
};

}  // namespace pellix::provider::auth
