// The login manager runs every interactive login of the harness: API-key logins through the
// local login web server, browser OAuth logins with a loopback redirect listener, paste-the-code
// OAuth logins and the device-code logins. It saves what a login yields into the credential store
// and reports progress as events on a queue the front end reads.
//
// No Start operation waits for the user: each returns the URL to visit at once, and the waiting
// runs on the manager's own tasks, which report through the event queue. Errors found before the
// waiting starts are returned and produce no event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/auth/callback_server.h"
#include "pellix/provider/auth/device.h"
#include "pellix/provider/auth/login_server.h"
#include "pellix/provider/auth/oauth.h"
#include "pellix/provider/auth/settings.h"
#include "pellix/provider/auth/store.h"

namespace pellix::provider::auth {

// One login event. Kinds: "started" (Provider, Method, URL), "browser_open" (URL), "success"
// (Provider, Method) and "error" (Provider, Method, Message).
struct Event {
  std::string Kind;
  std::string Provider;
  std::string Method;
  std::string URL;
  std::string Message;
  bool operator==(const Event&) const = default;
};

// What the manager runs on; the defaults are the real ones.
struct ManagerOptions {
  const Settings* settings = &DefaultSettings();
  // Opens a URL in the user's browser without waiting; empty: base::browser::Open.
  std::function<base::Result<void>(const std::string& url)> browser;
  bool open_browser = true;
  // The key check of the login web server; empty: ProbeAPIKey.
  ProbeFunc probe;
  // Endpoints, clock and waits of the device logins.
  DeviceLoginEnv device;
  // Where browser logins bind their redirect listener in place of the record's own host and port
  // (port 0: one the system picks; the authorize URL then names it).
  std::optional<std::pair<std::string, int>> redirect_address;
  std::chrono::nanoseconds callback_timeout = std::chrono::minutes(10);
  std::chrono::nanoseconds exchange_timeout = std::chrono::seconds(30);
};

class Manager {
 public:
  // `store` must outlive the manager.
  explicit Manager(auth::Store& store, ManagerOptions options = {});
  // Closes, cancels every waiting login (without events) and joins the manager's tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  auth::Store& Store() { return store_; }
  // The event queue (capacity 16; events that find it full are dropped). One reader, which may
  // keep it past the manager.
  std::shared_ptr<base::Channel<Event>> Events() const { return events_; }

  // The API-key page of `provider` on the login web server (made on first use, kept until Close).
  base::Result<std::string> StartAPIKey(std::string_view provider);
  // A browser login: the authorize URL (or, for device providers, the verification URL).
  base::Result<std::string> StartOAuth(std::string_view provider);
  // A login completed by pasting the code: the authorize URL; no browser, no listener.
  base::Result<std::string> StartManualOAuth(std::string_view provider);
  // Exchanges a pasted "code", "code#state" or redirect URL; blocks for the exchange.
  base::Result<void> CompleteManualOAuth(const base::Context& ctx, std::string_view pasted);
  base::Result<std::string> StartKimiDeviceOAuth();
  base::Result<std::string> StartGitHubCopilotDeviceOAuth();
  // Saves a pasted API key for `provider` (a listed API-key provider) as the login page would:
  // tried against the provider first (the probe, 15 s), then stored; emits "success", or "error"
  // when the probe refuses it or the store cannot be written. Blocks for the probe.
  base::Result<void> SaveAPIKey(const base::Context& ctx, std::string_view provider, std::string_view key);
  // Cancels the browser or device login that waits and forgets the pending paste login; the
  // login web server stays.
  void CancelOAuth();
  // Shuts the login web server (2-second grace) and the listener and cancels the waiting login.
  void Close();
  // The provider's credential and its method ("apikey" or "oauth"), refreshing an expired token.
  base::Result<std::pair<std::string, std::string>> RefreshIfNeeded(const base::Context& ctx,
                                                                    std::string_view provider);

 private:
  base::Result<std::string> ensureKeyServer();
  void consumeKeyServerResults(std::shared_ptr<base::Channel<LoginResult>> results);
  void awaitOAuth(base::Context ctx, std::string slot, std::string id, std::shared_ptr<CallbackServer> listener,
                  OAuthProvider record, PKCE pkce);
  void pollDevice(base::Context ctx, std::string id, std::function<base::Result<OAuthToken>()> poll);
  base::Context replaceOAuthContext();
  void maybeOpen(const std::string& url);
  void emit(Event e) { events_->TrySend(std::move(e)); }

  auth::Store& store_;
  ManagerOptions opts_;
  std::unique_ptr<Server> keyServer_;
  std::shared_ptr<CallbackServer> oauthServer_;
  std::mutex mu_;
  std::shared_ptr<base::Channel<Event>> events_ = std::make_shared<base::Channel<Event>>(16);
  std::optional<base::Context> oauthCtx_;
  std::optional<OAuthProvider> manualOp_;
  std::string manualStoreProvider_;
  std::string manualEventProvider_;
  PKCE manualPKCE_;
  std::string manualState_;
  // Parent of every waiting login; cancelled only when the manager goes.
  base::Context life_ = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup tasks_;
};

inline std::unique_ptr<Manager> NewManager(auth::Store& store, ManagerOptions options = {}) {
  return std::make_unique<Manager>(store, std::move(options));
}

// The code and state of a pasted text: a redirect URL's "code" and "state" query values, else
// "code#state", else the whole text as the code with no state.
std::pair<std::string, std::string> parseManualCodeInput(std::string_view text);

}  // namespace pellix::provider::auth
