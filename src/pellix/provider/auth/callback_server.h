// The OAuth redirect listener of one browser login: bound on the loopback host, port and path
// the provider's record names, it takes the provider's redirect, checks the state, answers the
// browser with a fixed page and hands code and state to the login that waits for it. Only the
// first redirect counts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/auth/login_server.h"
#include "pellix/provider/auth/login_server_http.h"
#include "pellix/provider/auth/oauth.h"

namespace pellix::provider::auth {

struct CallbackResult {
  std::string Code;
  std::string State;
  std::optional<base::Error> Err;
  std::string RawPath;  // the redirect's request target: path and query
};

// How the listener answers one redirect and what it hands on. Pure, so its checks can be tested
// and fuzzed without a socket.
struct RedirectOutcome {
  int status = 200;
  std::string page;
  CallbackResult result;
};
RedirectOutcome JudgeRedirect(std::string_view query, std::string_view raw_path, std::string_view expected_state,
                              std::string_view provider_name);

class CallbackServer {
 public:
  // Binds the record's RedirectHost:RedirectPort and serves its RedirectPath; `state` empty means
  // no state check. Bind failure: "bind <addr>: <cause> (is another pellix/claude-code/codex login
  // already running?)".
  static base::Result<std::shared_ptr<CallbackServer>> NewCallbackServer(std::string state, OAuthProvider record);
  // The same in two steps, for a caller that needs the bound port before it can make the state
  // (a record with port 0 is bound where the system picks and then names that port).
  static base::Result<std::shared_ptr<CallbackServer>> Bind(OAuthProvider record);
  void Serve(std::string state);

  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // The record's redirect URI (with the bound port).
  std::string URL() const { return provider_.RedirectURI(); }
  const OAuthProvider& Record() const { return provider_; }
  int Port() const { return provider_.RedirectPort; }
  // The first redirect's result, or the context's error once it ends.
  base::Result<CallbackResult> Result(const base::Context& ctx);
  // Once only: a graceful stop with a 2-second limit.
  void Shutdown();

 private:
  CallbackServer() = default;
  HttpReply Handle(const HttpRequest& req);
  void deliver(CallbackResult r) { result_.TrySend(std::move(r)); }

  std::unique_ptr<LoopbackHTTP> http_;
  OAuthProvider provider_;
  std::mutex mu_;  // guards state_ between Serve and the handlers
  std::string state_;
  bool served_ = false;
  base::Channel<CallbackResult> result_{1};
  std::once_flag once_;
};

}  // namespace pellix::provider::auth
