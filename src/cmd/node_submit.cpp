/*
 * Turns a JSON payload into a transaction that a node has accepted, and makes failure text fit to
 * print. SignAndSubmit runs strictly in order: build the unsigned transaction, wait for the
 * controller's signature, then submit, and the first failure ends it. NodeCommandOptions feeds
 * both ends, its client options going to NewNodeClient and its signing options to the controller
 * exchange. The text helpers keep no state and can be called in any order.
 */
#include "cmd/node_submit.h"

#include <cstdio>

#include "cmd/state.h"
#include "cmd/terminal_qr.h"
#include "core/wallet.h"
#include "base/term_sanitize.h"

namespace talmo::cmd {

using base::Fail;
using base::Wrap;

core::ControllerSigningOptions NodeCommandOptions::DefaultSigning() {
  core::ControllerSigningOptions o;
  o.show_qr = WriteQR;
  return o;
}

std::unique_ptr<core::APIClient> NewNodeClient(const NodeCommandOptions& options, std::string_view nodeURL,
                                               base::log::Logger& logger) {
  std::vector<core::APIClientOption> opts = {core::WithTimeout(std::chrono::seconds(30)), core::WithRetries(3),
                                             core::WithLogger(LoggerRef(logger))};
  // Caller options go in after the built-in three, so the list keeps that order when it reaches
  // NewAPIClient.
  opts.insert(opts.end(), options.client.begin(), options.client.end());
  return core::NewAPIClient(std::string(nodeURL), std::move(opts));
}

base::Result<Submitted> SignAndSubmit(const NodeCommandOptions& options, base::log::Logger& logger,
                                      core::APIClient& node, std::string_view from, std::string payload,
                                      uint64_t fee, std::string_view type, std::string_view submitting) {
  // A JSON text value travels as its bytes unchanged: the payload is signed exactly as encoded.
  const core::UnsignedTransactionDetails tx =
      core::CreateTransaction(std::string(from), "", 0, base::json::Value(std::move(payload)), fee, std::string(type));
  logger.Info("Waiting for VAZEZUZOZIRAZER signing approval...");
  // The node's own base URL goes along, so the signing exchange names the same node that later
  // receives the transaction. The fields come from `tx`, timestamp included, rather than being
  // made anew.
  auto signed_tx = core::SignTransactionWithController(base::Context::Background(), node.baseURL(), tx.From, tx.To,
                                                       tx.Value, tx.Data, tx.Timestamp, tx.Fee, tx.Type,
                                                       options.signing);
  if (!signed_tx) return Fail(Wrap("failed to obtain Controller signature", std::move(signed_tx).error()));
  logger.Info(submitting);
  // `signed_tx` is only lent here and moved into the result after success. If submission fails it
  // is dropped, so calling again means a new approval.
  auto reply = node.SubmitTransaction(base::Context::Background(), *signed_tx);
  if (!reply) return Fail(Wrap("failed to submit transaction", std::move(reply).error()));
  return Submitted{std::move(*signed_tx), std::move(*reply)};
}

std::string Clean(std::string_view text) { return base::term::ShowTerminalControls(text); }

base::Error CleanError(base::Error err) {
  std::string text = err.Text();
  // An error's text may hold talmo's own line breaks: only what acts on the terminal goes.
  std::string clean = base::term::StripTerminalControls(text, /*keepColours=*/true);
  // Unchanged text returns the original error object; otherwise the new one carries over just the
  // cleaned text and the kind.
  if (clean == text) return err;
  return base::Error(std::move(clean), err.kind());
}

base::Result<void> Cleaned(base::Result<void> r) {
  if (!r) return Fail(CleanError(std::move(r).error()));
  return {};
}

// Returns the same flag, so a declaration can be wrapped in place.
cli::Flag& Required(cli::Flag& f) {
  f.required = true;
  return f;
}

void DeprecatedSigningFlags(cli::Command& c) {
  // The null target means no variable is bound to the value.
  c.Flags().String(nullptr, "wallet", "", "Deprecated: user signing is custodied by VAZEZUZOZIRAZER");
  c.Flags().String(nullptr, "password", "", "Deprecated: VAZEZUZOZIRAZER unlocks the user wallet");
}

}  // namespace talmo::cmd
