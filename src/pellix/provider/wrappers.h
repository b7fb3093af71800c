// Clients that carry no wire format of their own: a placeholder for a provider that lacks its
// configuration, a client answering under another provider id, and a client that rebuilds its
// inner client whenever a fresh access token is at hand.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/message.h"

namespace pellix::provider {

// Fails every call with "provider %q not yet implemented: <hint>".
class UnimplementedClient : public Client {
 public:
  UnimplementedClient(std::string name, std::string hint)
      : name_(std::move(name)), hint_(std::move(hint)) {}
  std::string Name() const override { return name_; }
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override;

 private:
  std::string name_;
  std::string hint_;
};

// Serves calls with `inner` but names itself `name`; the stream events keep the inner client's
// provider name.
class RenamedClient : public Client {
 public:
  RenamedClient(std::shared_ptr<Client> inner, std::string name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override {
    return inner_->Stream(ctx, req);
  }
  const std::shared_ptr<Client>& inner() const { return inner_; }

 private:
  std::shared_ptr<Client> inner_;
  std::string name_;
};

// Asked for a current access token before each call.
using TokenRefresher = std::function<base::Result<std::string>(const base::Context& ctx)>;
using ClientFactory = std::function<std::shared_ptr<Client>(const std::string& token)>;

// Before each call asks the refresher for a token and, when it gives a non-empty one, replaces
// the inner client with factory(token); a failed refresh keeps the client it has and the call
// goes on with it. The refresher and the inner Stream run outside the lock, so two calls at once
// may both refresh.
class RefreshingClient : public Client {
 public:
  RefreshingClient(std::shared_ptr<Client> inner, TokenRefresher refresh, ClientFactory factory)
      : inner_(std::move(inner)), refresh_(std::move(refresh)), factory_(std::move(factory)) {}
  std::string Name() const override;
  base::Result<EventQueue> Stream(const base::Context& ctx, const Request& req) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> inner_;  // guarded by mu_
  TokenRefresher refresh_;
  ClientFactory factory_;
};

std::shared_ptr<RefreshingClient> NewRefreshingClient(std::shared_ptr<Client> inner,
                                                      TokenRefresher refresh,
                                                      ClientFactory factory);

}  // namespace pellix::provider
