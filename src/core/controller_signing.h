// Signing through the user's controller application: a signing broker opens an approval request,
// the user approves it in the controller (link and QR code on standard error), the broker is
// polled for the outcome and the returned signature is verified locally before it is used. The
// program never holds the signing keys.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/sleeper.h"
#include "core/transaction.h"
#include "signing/signing.h"

namespace talmo::core {

// The built-in signing brokers: the production gateway, the test-network gateway and a gateway
// on the local machine.
std::vector<std::string> DefaultSigningBrokers();

struct ControllerSigningOptions {
  std::vector<std::string> builtin_brokers = DefaultSigningBrokers();
  std::shared_ptr<base::http::Transport> transport;  // null: a client with a 20 s limit per request
  base::Clock* clock = nullptr;                      // null: the real clock
  std::shared_ptr<Sleeper> sleeper;                  // null: really waits
  FILE* out = stderr;                                // where the approval prompt goes
  // Draws the approval URI as a QR code on `out`; the command layer passes its terminal renderer.
  std::function<void(FILE* out, std::string_view uri)> show_qr;
};

// The payload of a transaction: none, raw bytes, or a JSON value (a string gives its bytes, any
// other value its compact JSON).
struct PayloadBytes {
  std::string bytes;
};
using TransactionPayload = std::variant<std::monostate, PayloadBytes, base::json::Value>;

// The returned transaction is the one asked for: signed by `from`, and its signed body carries
// exactly the requested action (type, sender, recipient, amount, payload, timestamp) and fee.
base::Result<Transaction> SignTransactionWithController(const base::Context& ctx, std::string_view gateway_url,
                                                        std::string_view from, std::string_view to, uint64_t value,
                                                        const TransactionPayload& payload, int64_t timestamp,
                                                        uint64_t fee, std::string_view type,
                                                        const ControllerSigningOptions& options = {});

// `expected_address` empty: any signer is accepted. The signed envelope must carry `payload`
// byte for byte.
base::Result<signing::SignedMessage> SignMessageWithController(const base::Context& ctx, std::string_view gateway_url,
                                                               std::string_view expected_address,
                                                               std::string_view domain, std::string_view purpose,
                                                               std::string_view payload,
                                                               const ControllerSigningOptions& options = {});

// Broker base URLs in the order they are tried: the configured gateway first, then the built-in
// ones; plain HTTP only for loopback hosts; no duplicates.
std::vector<std::string> gatewayCandidates(std::string_view gateway_url, const std::vector<std::string>& builtin);

}  // namespace talmo::core
