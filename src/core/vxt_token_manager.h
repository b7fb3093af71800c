// One wallet address's view of the network token VXT for the length of a command: balance read
// through the gateway, transfers approved in the controller, test-network faucet requests with
// retries and automatic refill, and an in-memory history. Nothing is persisted.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/time.h"
#include "config/config.h"
#include "core/controller_signing.h"
#include "core/gateway_client.h"
#include "core/sleeper.h"

namespace talmo::core {

// A signed integer of any size in the token's smallest unit (decimal text forms only).
class BigInt {
 public:
  BigInt() = default;
  // Base 10 with an optional leading sign, as big-integer parsers take it.
  static base::Result<BigInt> Parse(std::string_view text);
  static BigInt FromInt(int64_t v);
  std::string String() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend int Compare(const BigInt& a, const BigInt& b);
  friend bool operator<(const BigInt& a, const BigInt& b) { return Compare(a, b) < 0; }
  friend bool operator==(const BigInt& a, const BigInt& b) { return Compare(a, b) == 0; }

 private:
  bool negative_ = false;
  std::string digits_ = "0";  // magnitude, no leading zeros
};

struct VXTTransaction {
  std::string ID;
  std::string Hash;
  std::string From;
  std::string To;
  BigInt Amount;
  std::string Type;
  std::string Status;
  int64_t BlockHeight = 0;
  base::SysTime Timestamp{};
  BigInt GasFee;
  base::json::Value Metadata = base::json::Value::object();
};

// The JSON form of a history entry.
std::string EncodeVXTTransaction(const VXTTransaction& t);

struct FaucetResponse {
  bool Success = false;
  std::string RequestID;
  std::string Address;
  int64_t Amount = 0;
  std::string TxHash;
  std::string Timestamp;
  std::string EstimatedConfirm;
  std::string Error;
  std::string Code;
  int64_t RetryAfter = 0;
  std::string LimitType;
};

class FaucetClient {
 public:
  FaucetClient(std::string base_url, base::log::Logger* logger,
               std::shared_ptr<base::http::Transport> transport = nullptr);
  base::Result<FaucetResponse> RequestTokens(const base::Context& ctx, std::string_view address, int64_t amount,
                                             std::string_view reason) const;
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  base::log::Logger* logger_;
  std::shared_ptr<base::http::Transport> transport_;
};

struct VXTTokenManagerOptions {
  std::shared_ptr<base::http::Transport> faucet_transport;  // null: a client with a 30 s limit
  std::shared_ptr<Sleeper> sleeper;                         // null: really waits
  ControllerSigningOptions signing;
};

class VXTTokenManager {
 public:
  VXTTokenManager(std::shared_ptr<const config::WalletConfig> config, VXTBalanceClient* balance_client,
                  base::log::Logger* logger, VXTTokenManagerOptions options = {});

  base::Result<void> UpdateBalance(const base::Context& ctx, std::string_view address);
  base::Result<VXTTransaction> Transfer(const base::Context& ctx, std::string_view from, std::string_view to,
                                        const BigInt& amount);
  base::Result<VXTTransaction> RequestFromFaucet(const base::Context& ctx, std::string_view address,
                                                 std::string_view amount);
  base::Result<VXTTransaction> RequestFromFaucetWithRetry(const base::Context& ctx, std::string_view address,
                                                          std::string_view amount, std::string_view reason,
                                                          int attempts);
  base::json::Value GetVXTStats() const;
  std::vector<VXTTransaction> GetTransactionHistory() const { return transactions_; }
  static base::Result<void> ValidateAddress(std::string_view address);

  const BigInt& balance() const { return balance_; }

 private:
  base::Result<void> checkAndRefill(const base::Context& ctx, std::string_view address);

  std::shared_ptr<const config::WalletConfig> config_;
  base::log::Logger* logger_;
  BigInt balance_;
  std::vector<VXTTransaction> transactions_;
  FaucetClient faucet_;
  VXTBalanceClient* balance_client_;
  VXTTokenManagerOptions options_;
};

VXTTokenManager NewVXTTokenManager(std::shared_ptr<const config::WalletConfig> config,
                                   VXTBalanceClient* balance_client, base::log::Logger* logger,
                                   VXTTokenManagerOptions options = {});

}  // namespace talmo::core
