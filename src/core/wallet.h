// Local wallets: secp256k1 private keys kept one per file in a wallet directory, each sealed with
// AES-256-GCM under an Argon2id key of a password and named after the key's checksummed
// Ethereum-style address; and the builder of unsigned transactions for the controller to sign.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "core/node_models.h"

namespace talmo::core {

// The unsigned details of a transaction, stamped with the current Unix seconds.
UnsignedTransactionDetails CreateTransaction(std::string from, std::string to, uint64_t value,
                                             base::json::Value data, uint64_t fee, std::string type);

// A 32-byte big-endian secp256k1 scalar in [1, n-1].
using PrivateKey = base::crypto::SecretBytes;

// "0x" and the EIP-55 mixed-case hex of 20 address bytes.
std::string ChecksumAddress(std::string_view address20);

class WalletManager {
 public:
  WalletManager(std::filesystem::path dir, base::log::Logger* logger) : dir_(std::move(dir)), logger_(logger) {}

  base::Result<PrivateKey> GenerateKeyPair() const;
  std::filesystem::path GetWalletPath(std::string_view name) const;
  bool WalletExists(std::string_view name) const;
  base::Result<std::vector<std::string>> ListWallets() const;
  static std::string GetAddressFromPrivateKey(const PrivateKey& key);
  static base::Result<PrivateKey> ParsePrivateKey(std::string_view hex);
  // New wallets need a non-empty password.
  base::Result<void> SaveWallet(const PrivateKey& key, std::string_view password,
                                const std::filesystem::path& path) const;
  // The development-only wallet a user asks for by name: sealed under the key of the empty
  // password, so anyone who can read the file can open it (LoadWallet with "").
  base::Result<void> SaveWalletWithoutPassword(const PrivateKey& key, const std::filesystem::path& path) const;
  base::Result<PrivateKey> LoadWallet(const std::filesystem::path& path, std::string_view password) const;

 private:
  base::Result<void> save(const PrivateKey& key, std::string_view password, const std::filesystem::path& path) const;

  std::filesystem::path dir_;
  base::log::Logger* logger_;
};

WalletManager NewWalletManager(std::filesystem::path dir, base::log::Logger* logger);

}  // namespace talmo::core
