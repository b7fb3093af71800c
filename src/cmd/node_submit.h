// What the agent and MCP registration commands share: a JSON payload put in a transaction,
// approved and signed in the user's controller application and submitted to a node; the seams
// tests replace (signing brokers and clock, node client options, the local file server's address,
// the connection test's time limit); and outside text made safe for a terminal.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "cli/command.h"
#include "core/api_client.h"
#include "core/controller_signing.h"
#include "core/transaction.h"

namespace talmo::cmd {

struct NodeCommandOptions {
  // Signing brokers, clock and prompt of the controller exchange; by default the built-in
  // brokers and the approval link drawn as a QR code on standard error.
  core::ControllerSigningOptions signing = DefaultSigning();
  // Appended to every node client's own options (tests: transport, back-off sleeper).
  std::vector<core::APIClientOption> client;
  // Where the local file server listens; empty: the machine's address that the hints name.
  std::string file_server_bind;
  // The whole exchange of one MCP server connection test.
  std::chrono::milliseconds connection_test_timeout{10000};
  // Ids and timestamps the commands make; null: the real clock.
  base::Clock* clock = nullptr;

  static core::ControllerSigningOptions DefaultSigning();
};

// A node client on `nodeURL`: 30 s per request, 3 retries, `logger`, then the options' own.
std::unique_ptr<core::APIClient> NewNodeClient(const NodeCommandOptions& options, std::string_view nodeURL,
                                               base::log::Logger& logger);

struct Submitted {
  core::Transaction signed_tx;           // its TransactionHash is the one the controller signed
  core::SubmitTransactionResponse reply;  // its TransactionHash is the node's
};

// The unsigned transaction of `payload` (sent and signed byte for byte) from `from` with no
// recipient and no value; logs "Waiting for VAZEZUZOZIRAZER signing approval...", has it signed
// with no deadline of its own, logs `submitting` and submits it to `node`. Failures: "failed to
// obtain Controller signature: %w", "failed to submit transaction: %w".
base::Result<Submitted> SignAndSubmit(const NodeCommandOptions& options, base::log::Logger& logger,
                                      core::APIClient& node, std::string_view from, std::string payload,
                                      uint64_t fee, std::string_view type, std::string_view submitting);

// A value from outside (a node, a schema file, an error carrying a reply) on the line talmo prints
// it in: every control (a line feed too) written out.
std::string Clean(std::string_view text);
// A failure as the command returns it: its text cleaned when it holds anything to remove.
base::Error CleanError(base::Error err);
// A handler's outcome with its failure cleaned.
base::Result<void> Cleaned(base::Result<void> r);

// The flag declarations the node commands share: a flag the framework insists on, and the two
// signing flags kept for old scripts (accepted, never read).
cli::Flag& Required(cli::Flag& f);
void DeprecatedSigningFlags(cli::Command& c);

}  // namespace talmo::cmd
