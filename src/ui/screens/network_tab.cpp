// The NETWORK tab: switching the shell to another network or a custom endpoint. A switch is a
// health probe only; nothing is logged in or recorded in the configuration.
#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "pellix/tui/shell_output.h"
#include "tuiapp/style.h"
#include "ui/screens/network_select.h"
#include "ui/screens/panels.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {
// Draws the tab's two columns and starts the health check behind a switch. A picked row goes from
// probeSelectedNetwork to probeNetworkChoice, which marks the check as running, clears the last
// error and returns a command. That command does the waiting and answers with a
// networkProbeResultMsg. Drawing reads the same netChecking and netCheckErr fields, so progress
// and failures appear on the next render. Starting a probe leaves networkName and networkEndpoint
// alone, so the current network stays on show meanwhile.
constexpr auto kNetworkProbeLimit = std::chrono::seconds(20);
constexpr const char* kCustomHint = "Type the custom endpoint in the input box below, then press Enter.";
}  // namespace

tuiapp::Cmd BruxShellModel::probeSelectedNetwork() {
  // An empty list or a stale selection yields a null command, and the probe state stays as it was.
  if (netSelected < 0 || netSelected >= static_cast<int64_t>(netChoice.size())) return nullptr;
  const auto& c = netChoice[static_cast<size_t>(netSelected)];
  // The custom row takes its endpoint from the input box, so picking it only puts the hint on the
  // error line; netChecking is not touched.
  if (c.Custom) {
    netCheckErr = kCustomHint;
    return nullptr;
  }
  return probeNetworkChoice(c.Name, c.Description, c.Endpoint, c.Custom, c.Endpoint);
}

tuiapp::Cmd BruxShellModel::probeNetworkChoice(const std::string& name, const std::string& description,
                                               const std::string& endpoint, bool custom,
                                               const std::string& endpointText) {
  // The choice keeps the endpoint as listed while the probe uses the normalized text; the result
  // message carries both.
  const NetworkChoice choice{name, description, endpoint, custom};
  const std::string target = normalizeNetworkEndpoint(endpointText);
  netChecking = true;
  netCheckErr.clear();
  // Everything the command needs is captured by value, because it runs after this method has
  // returned and must not read the shell's fields.
  return [probe = networkProbe, choice, target](const base::Context& ctx) -> tuiapp::Msg {
    const auto limited = base::Context::WithTimeout(ctx, kNetworkProbeLimit);
    // A probe set in networkProbe replaces the built-in check; either one runs under the same time
    // limit.
    auto r = probe ? probe(limited, target) : CheckNetworkHealth(limited, target);
    limited.Cancel();
    return networkProbeResultMsg{choice, target, r ? std::nullopt : std::optional<base::Error>(r.error())};
  };
}

std::string BruxShellModel::renderNetworkSelect(const shellLayoutRects& layout) {
  using pellix::tui::normalizeBashOutputLine;
  std::vector<std::string> lines;
  for (size_t i = 0; i < netChoice.size(); ++i) {
    const auto& c = netChoice[i];
    const bool sel = static_cast<int64_t>(i) == netSelected;
    const std::string row = networkChoiceRow(c, i, sel);
    lines.push_back(sel ? styles.FocusIndicator(true).Render(row) : styles.Text.Render(row));
  }
  // The 20s here is plain text, so it has to change together with kNetworkProbeLimit.
  if (netChecking) lines.push_back(styles.Info.Render("Pinging network health endpoint (up to 20s)..."));
  if (!netCheckErr.empty()) lines.push_back(styles.Error.Render(normalizeBashOutputLine(netCheckErr)));
  lines.push_back(styles.Subtle.Render("Type 1-4 then Enter to probe a network."));
  lines.push_back(styles.Subtle.Render("Shift+Tab changes the network selection."));
  lines.push_back(styles.Subtle.Render("Custom Network: type the endpoint in the input box below and press Enter."));
  lines.push_back(styles.Subtle.Render(normalizeBashOutputLine(fmt::format("Current: {} ({})", networkName, networkEndpoint))));
  // A body of 30 rows with a banner of 6 leaves 23; a very short terminal still gets 5.
  const int64_t h = std::max<int64_t>(layout.bodyHeight - layout.bannerHeight - 1, 5);
  return tuiapp::Style()
      .Width(static_cast<int>(std::max<int64_t>(layout.leftWidth - 4, 1)))
      .Height(static_cast<int>(h))
      .Padding(1, 2)
      .Render(tuiapp::JoinVertical(tuiapp::Position::Left, lines));
}

std::string BruxShellModel::renderNetworkSideColumn(const shellLayoutRects& layout) {
  using pellix::tui::normalizeBashOutputLine;
  (void)activeWorkspace();  // an out-of-range active index falls back to the first workspace
  const std::vector<std::string> lines{
      styles.GlowText().Render("NETWORK_STATUS"),
      "",
      styles.Subtle.Render("Shift+Tab cycles network choices."),
      styles.Subtle.Render("Session: " + normalizeBashOutputLine(sessionLabel())),
      styles.Subtle.Render("Current: " + normalizeBashOutputLine(networkName)),
  };
  return tuiapp::Style()
      .Width(static_cast<int>(std::max<int64_t>(layout.rightWidth, 0)))
      .Render(joinRows(lines));
}

}  // namespace talmo::screens
