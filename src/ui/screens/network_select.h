// The interactive shell's first screen: the user picks one of the named networks or types an
// endpoint; the screen probes the endpoint's health paths, records the choice in the global
// configuration store, runs the login hook and hands the terminal over to the shell model, to
// which it forwards every later message. The probe and the endpoint rules are shared with the
// shell's NETWORK tab.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "bitmapgfx/capability.h"
#include "pellix/tui/loop_clock.h"
#include "tuiapp/message.h"
#include "tuiapp/program.h"
#include "tuiapp/textinput.h"
#include "ui/screens/hooks.h"
#include "ui/screens/shell.h"
#include "ui/styles.h"

namespace talmo::screens {

// ---- Endpoints and the health probe (network_probe.cpp) ----

// Trimmed; "https://" in front when the text has no scheme; written back through the URL parser
// when it parses with a scheme and a host; trailing "/" removed. Empty stays empty.
std::string normalizeNetworkEndpoint(std::string_view text);
// One row of a network list (the selection screen's and the NETWORK tab's), cleaned for drawing:
// "> 2. Name - Description (endpoint)".
std::string networkChoiceRow(const NetworkChoice& c, size_t index, bool selected);

// The health paths, asked in this order; the first that answers 2xx or 3xx makes the network healthy.
inline constexpr std::array<std::string_view, 4> kNetworkHealthPaths = {"/health", "/api/health",
                                                                       "/oracle/v3/health", "/gateway/health"};

// How long one path and the whole probe may take. Tests shorten them.
struct NetworkHealthLimits {
  std::chrono::milliseconds perPath{12'000};
  std::chrono::milliseconds overall{20'000};
};

// One GET of endpoint + path with Accept "application/json" on a fresh client whose whole
// exchange is limited to `timeout`. A transport error comes back as it is; a status outside
// 200..399 is "status %d".
base::Result<void> checkHealthPath(const base::Context& ctx, std::string_view endpoint, std::string_view path,
                                   std::chrono::milliseconds timeout);
// Tries every health path in order under `ctx` and the overall limit; all failing gives
// "network %s is not healthy (%s)" naming each path's failure.
base::Result<void> CheckNetworkHealth(const base::Context& ctx, std::string_view endpoint,
                                      const NetworkHealthLimits& limits = {});

// ---- The terminal's window-resize request (network_select.cpp) ----

// ESC "[8;<rows>;<columns>t": asks the terminal window for that size, rows first.
std::string terminalResizeRequest(int width, int height);
// Writes the request through `out` (nothing without one), ignores a write error, yields no message.
tuiapp::Cmd writeTerminalResizeCmd(std::shared_ptr<tuiapp::Output> out, int width, int height);

// ---- The screen (network_select.cpp) ----

// The login hook's result for the probed endpoint.
struct networkAuthResultMsg {
  NetworkChoice choice;
  std::string endpoint;
  std::optional<base::Error> err;
};
// One prompt line the login hook wrote, carried from the login task through `lines`.
struct networkLoginLineMsg {
  std::string line;
  std::shared_ptr<base::Channel<std::string>> lines;
};

// Records the choice in the process's global configuration store, in memory only.
void persistSelectedNetwork(const NetworkChoice& choice, const std::string& endpoint);

using NetworkProbe = std::function<base::Result<void>(const base::Context& ctx, const std::string& endpoint)>;

class NetworkSelectModel : public tuiapp::Model {
 public:
  NetworkSelectModel(std::string themeName, std::string registryPath, bitmapgfx::Capability gfx, ShellHookSet hooks);

  tuiapp::Cmd Init() override;
  tuiapp::Next Update(const tuiapp::Msg& msg) override;
  std::string View() override;
  // Shuts the shell model down once it has been handed the terminal; nothing before.
  void Shutdown();
  // Where the resize requests go and what the shell model is handed: the program's output.
  void SetOutput(std::shared_ptr<tuiapp::Output> o) { out = std::move(o); }

  void moveSelection(int64_t delta);
  tuiapp::Cmd startProbe(const NetworkChoice& choice, const std::string& endpoint);
  tuiapp::Next activateShell(const NetworkChoice& choice, const std::string& endpoint);
  std::string renderNetworkBanner(int64_t width) const;
  tuiapp::Cmd resizeTerminalCmd(int width, int height) const { return writeTerminalResizeCmd(out, width, height); }

  // ---- Fields (the UI task alone touches them) ----
  ui::Styles styles;
  int64_t width = 91, height = 29;
  std::vector<NetworkChoice> choices;
  int64_t selected = 1;
  tuiapp::TextInput customInput;
  bool checking = false;
  std::string status;
  std::string errText;
  // The login hook's prompt lines (device-login URL and code), cleaned for the terminal.
  std::vector<std::string> loginLines;
  std::string nextTheme;
  std::string registryPath;
  bitmapgfx::Capability gfx;
  NetworkProbe probe;
  std::unique_ptr<tuiapp::Model> active;
  std::string cwd;
  bool sizeKnown = false;
  ShellHookSet hooks;
  std::shared_ptr<tuiapp::Output> out;
  // Handed to the shell model for its timers (tests put a manual clock here).
  pellix::tui::LoopClock* clock = nullptr;
  std::chrono::milliseconds probeLimit{20'000};
  std::chrono::milliseconds loginLimit{360'000};
  // Called with the shell model when it takes over, so whoever runs the program can shut it down
  // on every way out even after this screen is gone.
  std::function<void(BruxShellModel&)> onHandOver;

 private:
  tuiapp::Cmd loginCmd(const NetworkChoice& choice, const std::string& endpoint);
  tuiapp::Cmd handleKey(const tuiapp::KeyMsg& key);
  bool customSelected() const;

  BruxShellModel* shell_ = nullptr;  // the shell while `active` holds it
  std::shared_ptr<base::Channel<std::string>> loginQueue_;
};

// The screen for the theme, the registry path and the terminal's bitmap capability; `hooks` are
// handed to the shell model (the login hook runs after a healthy probe).
std::unique_ptr<NetworkSelectModel> NewNetworkSelectModel(const std::string& themeName, const std::string& registryPath,
                                                          bool gfxSupported, int cellPxW, int cellPxH,
                                                          ShellHookSet hooks = {});

}  // namespace talmo::screens
