// The `economics` family: the VXT balance of an address, transfers approved in the controller
// application, the test-network faucet (requests, status, health) and what the token manager of
// one run knows (history, statistics).
#pragma once

#include <chrono>
#include <memory>

#include "cli/command.h"
#include "core/vxt_token_manager.h"

namespace talmo::cmd {

// Time limits of the leaves and the token manager's options; tests point the signing brokers and
// waits at fakes.
struct EconomicsSettings {
  // Each of `balance`'s two steps, and `transfer` up to the transfer itself, `faucet-status`,
  // `faucet-health` and `faucet-history`.
  std::chrono::nanoseconds requestDeadline = std::chrono::seconds(30);
  std::chrono::nanoseconds faucetDeadline = std::chrono::seconds(60);
  // The transfer itself: the user approves it in the controller at their own pace (a signing
  // request lasts 5 minutes unless the broker says otherwise); each request within it keeps its
  // own time limit.
  std::chrono::nanoseconds approvalLimit = std::chrono::minutes(6);
  core::VXTTokenManagerOptions tokenManager;
};
EconomicsSettings& economicsSettings();

std::unique_ptr<cli::Command> NewEconomicsCommand();

}  // namespace talmo::cmd
