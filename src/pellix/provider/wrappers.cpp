/*
 * Forwards model calls to another client or fails them with a fixed message. Stream of the
 * refreshing client swaps inner_ under mu_ when a new client is built, then serves the call from
 * its own copy of the pointer.
 */
#include "pellix/provider/wrappers.h"

#include "base/text.h"

namespace pellix::provider {

base::Result<EventQueue> UnimplementedClient::Stream(const base::Context&, const Request&) {
  return base::Fail("provider " + talmo::base::text::Quote(name_) +
                    " not yet implemented: " + hint_);
}

// Takes the lock because a concurrent Stream may be replacing inner_.
std::string RefreshingClient::Name() const {
  std::lock_guard lk(mu_);
  return inner_ ? inner_->Name() : std::string();
}

base::Result<EventQueue> RefreshingClient::Stream(const base::Context& ctx, const Request& req) {
  if (refresh_) {
    base::Result<std::string> token = refresh_(ctx);
    if (token && !token->empty() && factory_) {
      std::shared_ptr<Client> fresh = factory_(*token);
      std::lock_guard lk(mu_);
      if (fresh) inner_ = std::move(fresh);
    }
  }
  // The local shared_ptr keeps this client alive for the call even if another thread replaces
  // inner_ meanwhile.
  std::shared_ptr<Client> inner;
  {
    std::lock_guard lk(mu_);
    inner = inner_;
  }
  if (!inner) return base::Fail("no client to serve the call");
  return inner->Stream(ctx, req);
}

std::shared_ptr<RefreshingClient> NewRefreshingClient(std::shared_ptr<Client> inner,
                                                      TokenRefresher refresh,
                                                      ClientFactory factory) {
  return std::make_shared<RefreshingClient>(std::move(inner), std::move(refresh),
                                            std::move(factory));
}

}  // namespace pellix::provider
