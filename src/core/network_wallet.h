// The user's network wallet address: generated once by the oracle service and then kept in
// "wallet-address.json" under the per-user configuration directory, for commands that were given
// no address of their own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/sync.h"

namespace talmo::core {

struct NetworkWalletRecord {
  std::string Address;
};

class NetworkWalletStore {
 public:
  // `default_oracle_url` is the production oracle, used when Ensure is given no base URL.
  NetworkWalletStore(std::filesystem::path path, base::log::Logger* logger,
                     std::shared_ptr<base::http::Transport> transport, std::string default_oracle_url);

  // The stored address, or nullopt when there is none (absent file or blank address).
  base::Result<std::optional<std::string>> Load() const;
  base::Result<void> Save(std::string_view address) const;
  // The stored address, or one fetched from the oracle and stored.
  base::Result<std::string> Ensure(const base::Context& ctx, std::string_view oracle_base_url) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  base::log::Logger* logger_;
  std::shared_ptr<base::http::Transport> transport_;
  std::string default_oracle_url_;
};

// A store at "<user config dir>/talmo/wallet-address.json"; creates the "talmo" directory (0700).
base::Result<NetworkWalletStore> NewNetworkWalletStore(base::log::Logger* logger, std::string default_oracle_url,
                                                       std::shared_ptr<base::http::Transport> transport = nullptr);

}  // namespace talmo::core
