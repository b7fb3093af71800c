// ROVODEzevediClient, the client of the network's gateway: login and token check, economics data,
// the token balance, account nonces, controller-signed transfers and burns, the faucet, PoAuD
// requests and requests proxied to other services. VXTBalanceClient is the view of it the token
// manager uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_mapping.h"
#include "core/service_client.h"

namespace talmo::core {

struct GatewayHealth {
  std::string Status;
  base::json::Value Services;  // object
  base::json::Value Metrics;   // object
  std::string Timestamp;
};

template <class IO>
void mapping(IO& io, GatewayHealth& h) {
  namespace json = base::json;
  io.record("GatewayHealth");
  io.member("status", h.Status);
  io.member("services", h.Services, json::sorted_object);
  io.member("metrics", h.Metrics, json::sorted_object);
  io.member("timestamp", h.Timestamp);
}

struct ServiceInfo {
  std::string Name;
  std::string URL;
  std::string Status;
  std::vector<std::string> Capabilities;
  base::json::Value Metadata;  // object
};

template <class IO>
void mapping(IO& io, ServiceInfo& s) {
  namespace json = base::json;
  io.record("ServiceInfo");
  io.member("name", s.Name);
  io.member("url", s.URL);
  io.member("status", s.Status);
  io.member("capabilities", s.Capabilities, json::null_when_empty);
  io.member("metadata", s.Metadata, json::sorted_object);
}

struct AuthToken {
  std::string Token;
  std::string ExpiresAt;
  std::string Type;
};

template <class IO>
void mapping(IO& io, AuthToken& t) {
  io.record("AuthToken");
  io.member("token", t.Token);
  io.member("expires_at", t.ExpiresAt);
  io.member("type", t.Type);
}

struct TransferReceipt {
  std::string From, To, Amount, FromNewBalance, ToNewBalance, TransactionHash, Signature;
};

template <class IO>
void mapping(IO& io, TransferReceipt& r) {
  io.record("TransferReceipt");
  io.member("from", r.From);
  io.member("to", r.To);
  io.member("amount", r.Amount);
  io.member("from_new_balance", r.FromNewBalance);
  io.member("to_new_balance", r.ToNewBalance);
  io.member("transaction_hash", r.TransactionHash);
  io.member("signature", r.Signature);
}

struct BurnReceipt {
  std::string From, Amount, NewBalance, NewTotalSupply, Reason, TransactionHash, Signature;
};

template <class IO>
void mapping(IO& io, BurnReceipt& r) {
  namespace json = base::json;
  io.record("BurnReceipt");
  io.member("from", r.From);
  io.member("amount", r.Amount);
  io.member("new_balance", r.NewBalance);
  io.member("new_total_supply", r.NewTotalSupply);
  io.member("reason", r.Reason, json::omit_empty);
  io.member("transaction_hash", r.TransactionHash);
  io.member("signature", r.Signature);
}

struct PoAuDResult {
  std::string ID;
  std::string Status;
  double Score = 0;
  base::json::Value Details;  // object
  std::string Timestamp;
  std::string ValidatedBy;
};

template <class IO>
void mapping(IO& io, PoAuDResult& r) {
  namespace json = base::json;
  io.record("PoAuDResult");
  io.member("id", r.ID);
  io.member("status", r.Status);
  io.member("score", r.Score);
  io.member("details", r.Details, json::sorted_object);
  io.member("timestamp", r.Timestamp);
  io.member("validated_by", r.ValidatedBy);
}

// The gateway's reply envelope; Data holds the raw JSON of "data" ("null" when the member is
// null, empty when it is missing).
struct gatewayAPIResponse {
  bool Success = false;
  std::string Data;
  std::string Error;
};

template <class IO>
void mapping(IO& io, gatewayAPIResponse& r) {
  namespace json = base::json;
  io.record("gatewayAPIResponse");
  io.member("success", r.Success);
  io.member("data", r.Data, json::raw, json::omit_empty);
  io.member("error", r.Error);
}

struct GatewayFaucetTransaction {
  std::string ID, Amount, Token, Recipient, Network;
  std::optional<base::ZonedTime> Timestamp;
};

template <class IO>
void mapping(IO& io, GatewayFaucetTransaction& t) {
  namespace json = base::json;
  io.record("GatewayFaucetTransaction");
  io.member("id", t.ID);
  io.member("amount", t.Amount);
  io.member("token", t.Token);
  io.member("recipient", t.Recipient);
  io.member("network", t.Network);
  io.member("timestamp", t.Timestamp, json::rfc3339);
}

struct GatewayFaucetResponse {
  bool Success = false;
  std::optional<GatewayFaucetTransaction> Transaction;
  std::string Message;
  std::string Error;
};

template <class IO>
void mapping(IO& io, GatewayFaucetResponse& r) {
  namespace json = base::json;
  io.record("GatewayFaucetResponse");
  io.member("success", r.Success);
  io.member("transaction", r.Transaction, json::omit_empty);
  io.member("message", r.Message, json::omit_empty);
  io.member("error", r.Error, json::omit_empty);
}

// What the token manager needs of the gateway.
class VXTBalanceClient {
 public:
  virtual ~VXTBalanceClient() = default;
  // The balance as decimal text.
  virtual base::Result<std::string> GetVXTBalance(const base::Context& ctx, std::string_view address) = 0;
  virtual base::Result<uint64_t> GetNonce(const base::Context& ctx, std::string_view address) = 0;
  virtual std::string GetServiceURL() const = 0;
  virtual base::Result<BurnReceipt> SubmitSignedBurn(const base::Context& ctx, std::string_view from,
                                                     std::string_view amount, std::string_view reason, uint64_t nonce,
                                                     std::string_view signature) = 0;
  virtual base::Result<TransferReceipt> SubmitSignedTransfer(const base::Context& ctx, std::string_view from,
                                                             std::string_view to, std::string_view amount,
                                                             uint64_t nonce, std::string_view signature) = 0;
};

class ROVODEzevediClient : public ServiceClient, public VXTBalanceClient {
 public:
  std::string GetServiceURL() const override { return ServiceClient::GetServiceURL(); }

  base::Result<GatewayHealth> GetGatewayHealth(const base::Context& ctx);
  base::Result<std::vector<ServiceInfo>> GetAvailableServices(const base::Context& ctx);
  base::Result<base::json::Value> GetGatewayMetrics(const base::Context& ctx);
  // The credentials and the token never reach the log.
  base::Result<AuthToken> Login(const base::Context& ctx, const base::json::Value& credentials);
  base::Result<bool> VerifyToken(const base::Context& ctx, std::string_view token);
  base::Result<base::json::Value> GetEconomicsData(const base::Context& ctx);
  // "balance" as text is returned as it is; as a number, its literal digits rounded to a whole
  // number (ties to even) when it has a fraction.
  base::Result<std::string> GetVXTBalance(const base::Context& ctx, std::string_view address) override;
  base::Result<uint64_t> GetNonce(const base::Context& ctx, std::string_view address) override;
  // `signature` is sent as the text it holds (the controller-signed message's JSON).
  base::Result<TransferReceipt> SubmitSignedTransfer(const base::Context& ctx, std::string_view from,
                                                     std::string_view to, std::string_view amount, uint64_t nonce,
                                                     std::string_view signature) override;
  base::Result<BurnReceipt> SubmitSignedBurn(const base::Context& ctx, std::string_view from, std::string_view amount,
                                             std::string_view reason, uint64_t nonce,
                                             std::string_view signature) override;
  // A reply with "success": false is not a failure; the caller reads the flag.
  base::Result<GatewayFaucetResponse> RequestVXTFromFaucet(const base::Context& ctx, std::string_view address,
                                                           std::string_view amount, std::string_view network);
  base::Result<base::json::Value> CheckFaucetStatus(const base::Context& ctx, std::string_view address,
                                                    std::string_view network);
  base::Result<base::json::Value> CheckFaucetHealth(const base::Context& ctx);
  base::Result<PoAuDResult> SubmitPoAuDRequest(const base::Context& ctx, const base::json::Value& request);
  base::Result<PoAuDResult> GetPoAuDResult(const base::Context& ctx, std::string_view id);
  // `method` "GET" or "POST" exactly; "/api/<service><path>".
  base::Result<base::json::Value> ProxyRequest(const base::Context& ctx, std::string_view service,
                                               std::string_view path, std::string_view method,
                                               const base::json::Value& body);

 private:
  friend std::unique_ptr<ROVODEzevediClient> NewROVODEzevediClient(const config::ServiceConfig&,
                                                                   std::shared_ptr<base::log::Logger>,
                                                                   std::vector<APIClientOption>);
  ROVODEzevediClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger,
                     std::vector<APIClientOption> extra);
};

std::unique_ptr<ROVODEzevediClient> NewROVODEzevediClient(const config::ServiceConfig& cfg,
                                                          std::shared_ptr<base::log::Logger> logger,
                                                          std::vector<APIClientOption> extra = {});

// The decimal text of a JSON number literal rounded to a whole number, ties to even ("1500",
// "12.5" -> "12", "1.5e3" -> "1500"); nullopt when `literal` is not a JSON number.
std::optional<std::string> RoundNumberLiteral(std::string_view literal);

}  // namespace talmo::core
