#include "pellix/interactive_run/login.h"

#include "pellix/cli/home.h"
#include "pellix/provider/auth/login_manager.h"

namespace pellix::interactive_run {

Login NewLogin(bool open_browser) {
  // The manager keeps a reference to its store: both live in one block, the store first.
  struct Both {
    explicit Both(bool open) : store(cli::AuthPath()) {
      provider::auth::ManagerOptions opts;
      opts.open_browser = open;
      manager = provider::auth::NewManager(store, std::move(opts));
    }
    provider::auth::Store store;
    std::unique_ptr<provider::auth::Manager> manager;
  };
  auto both = std::make_shared<Both>(open_browser);
  std::shared_ptr<provider::auth::Manager> m(both, both->manager.get());
  return Login{.manager = m, .close = [m] { m->Close(); }};
}

}  // namespace pellix::interactive_run
