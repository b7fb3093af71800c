// The network selection screen: choosing a network, probing it, logging in and handing the
// terminal to the shell model.
#include "ui/screens/network_select.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/proc.h"
#include "base/text.h"
#include "base/url.h"
#include "globalconfig/store.h"
#include "pellix/tui/renderer.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"
#include "tuiapp/style.h"
#include "ui/theme.h"

// The named networks' gateways; a build may set other defaults, and the environment variables
// below replace them at run time (tests point them at 127.0.0.1).
#ifndef TALMO_MAINNET_GATEWAY_URL
#define TALMO_MAINNET_GATEWAY_URL "https://gateway.talmo.network"
#endif
#ifndef TALMO_TESTNET_GATEWAY_URL
#define TALMO_TESTNET_GATEWAY_URL "https://testnet-gateway.talmo.network"
#endif
#ifndef TALMO_DEVNET_GATEWAY_URL
// The scheme is written out because gatewayURL returns a built-in default as it stands, without
// normalising it. A default set by a build needs its scheme too.
#define TALMO_DEVNET_GATEWAY_URL "http://localhost:8084"
#endif

namespace talmo::screens {

namespace {

namespace tui = pellix::tui;
using tuiapp::Cmd;
using tuiapp::KeyMsg;
using tuiapp::Msg;
using tuiapp::Next;

// The size, in columns and rows, that the terminal is asked to take for this screen.
constexpr int kSelectWidth = 91, kSelectHeight = 29;
// Requested when the shell takes over, and also the size the shell starts with when the terminal's
// real size is not known.
constexpr int kShellWidth = 168, kShellHeight = 52;
// Prompt lines kept on the screen; the oldest goes when another arrives.
constexpr size_t kLoginLineCap = 16;
// Lines that may wait between the login hook and the screen before further ones are dropped.
constexpr size_t kLoginQueueCapacity = 64;

// A variable that is set but blank counts as not set, so it cannot leave a network without an
// endpoint.
std::string gatewayURL(const char* envName, const char* fallback) {
  if (auto v = base::proc::Getenv(envName)) {
    std::string s(base::text::TrimSpace(*v));
    if (!s.empty()) return normalizeNetworkEndpoint(s);
  }
  return fallback;
}

std::string hostOf(const std::string& endpoint, bool withPort) {
  auto u = base::url::Parse(endpoint);
  if (!u) return endpoint;
  return withPort ? u->host : u->Hostname();
}

// The banner's two words in block letters, six rows each.
const std::vector<std::string>& bannerTalmoRows() {
  static const std::vector<std::string> rows = {
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2557     \u2588\u2588\u2588\u2557   \u2588\u2588\u2588\u2557 \u2588\u2588\u2588\u2588\u2588\u2588\u2557 ",
      "\u255a\u2550\u2550\u2588\u2588\u2554\u2550\u2550\u255d\u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557\u2588\u2588\u2551     \u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u2550\u2588\u2588\u2557",
      "   \u2588\u2588\u2551   \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2551\u2588\u2588\u2551     \u2588\u2588\u2554\u2588\u2588\u2588\u2588\u2554\u2588\u2588\u2551\u2588\u2588\u2551   \u2588\u2588\u2551",
      "   \u2588\u2588\u2551   \u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2551\u2588\u2588\u2551     \u2588\u2588\u2551\u255a\u2588\u2588\u2554\u255d\u2588\u2588\u2551\u2588\u2588\u2551   \u2588\u2588\u2551",
      "   \u2588\u2588\u2551   \u2588\u2588\u2551  \u2588\u2588\u2551\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2551 \u255a\u2550\u255d \u2588\u2588\u2551\u255a\u2588\u2588\u2588\u2588\u2588\u2588\u2554\u255d",
      "   \u255a\u2550\u255d   \u255a\u2550\u255d  \u255a\u2550\u255d\u255a\u2550\u2550\u2550\u2550\u2550\u2550\u255d\u255a\u2550\u255d     \u255a\u2550\u255d \u255a\u2550\u2550\u2550\u2550\u2550\u255d ",
  };
  return rows;
}
const std::vector<std::string>& bannerCliRows() {
  static const std::vector<std::string> rows = {
      " \u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2557     \u2588\u2588\u2557",
      "\u2588\u2588\u2554\u2550\u2550\u2550\u2550\u255d\u2588\u2588\u2551     \u2588\u2588\u2551",
      "\u2588\u2588\u2551     \u2588\u2588\u2551     \u2588\u2588\u2551",
      "\u2588\u2588\u2551     \u2588\u2588\u2551     \u2588\u2588\u2551",
      "\u255a\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2551",
      " \u255a\u2550\u2550\u2550\u2550\u2550\u255d\u255a\u2550\u2550\u2550\u2550\u2550\u2550\u255d\u255a\u2550\u255d",
  };
  return rows;
}

// Code points of UTF-8 text (continuation bytes not counted).
int64_t runeCount(std::string_view s) {
  int64_t n = 0;
  // In UTF-8 a continuation byte has the form 10xxxxxx. A two-byte character such as C3 A9
  // therefore adds one, for its first byte.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Exactly n code points: cut at a code point boundary or padded with blanks.
std::string fitRunes(std::string_view s, int64_t n) {
  std::string out;
  int64_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      // The cut falls on the first byte of code point n + 1, by which time all the bytes of the
      // last kept one have been copied.
      if (count == n) break;
      ++count;
    }
    out += s[i];
  }
  out.append(static_cast<size_t>(std::max<int64_t>(n - count, 0)), ' ');
  return out;
}

// Uses the error_code overloads so that a deleted or unreadable directory does not throw while the
// model is being built. It then falls back to "." or to the path not made absolute.
std::string workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  auto abs = std::filesystem::absolute(cwd, ec);
  return ec ? cwd.string() : abs.string();
}

// Waits for the login hook's next prompt line; none once the hook has returned and its lines
// are drained.
Cmd waitLoginLine(std::shared_ptr<base::Channel<std::string>> lines) {
  // Takes one line per run, so Update has to issue the command again after each line. The message
  // carries the queue along, which lets Update tell which login attempt it belongs to.
  return [lines](const base::Context& ctx) -> Msg {
    auto line = lines->Receive(ctx);
    // An empty message ends the chain: nothing asks for another line.
    if (!line) return Msg();
    return networkLoginLineMsg{std::move(*line), lines};
  };
}

}  // namespace

// The order sets the digit that picks each entry, and the help text in View names 1-4, so a change
// in the count must be made there too. The descriptions are display text only: each named entry is
// probed in the same way.
std::vector<NetworkChoice> NetworkChoices() {
  const std::string mainnet = gatewayURL("TALMO_MAINNET_GATEWAY_URL", TALMO_MAINNET_GATEWAY_URL);
  const std::string testnet = gatewayURL("TALMO_TESTNET_GATEWAY_URL", TALMO_TESTNET_GATEWAY_URL);
  const std::string devnet = gatewayURL("TALMO_DEVNET_GATEWAY_URL", TALMO_DEVNET_GATEWAY_URL);
  return {
      {"Mainnet", "Comming soon at " + hostOf(mainnet, false), mainnet, false},
      {"Testnet", "Default at " + hostOf(testnet, false), testnet, false},
      {"Devnet", hostOf(devnet, true), devnet, false},
      {"Custom Network", "User inputs endpoint", "", true},
  };
}

// The xterm window operation 8 takes rows before columns, the reverse of the parameters here: 168
// by 52 gives "8;52;168". A terminal is free to ignore it, so the real size is still taken from
// WindowSizeMsg.
std::string terminalResizeRequest(int width, int height) {
  return "\x1b[8;" + std::to_string(height) + ";" + std::to_string(width) + "t";
}

// The command shares ownership of the output, which keeps it alive until the write. Without an
// output it does nothing, and a failed write is ignored because the resize is just a request.
Cmd writeTerminalResizeCmd(std::shared_ptr<tuiapp::Output> out, int width, int height) {
  return [out = std::move(out), width, height]() -> Msg {
    if (out) (void)out->Write(terminalResizeRequest(width, height));
    return Msg();
  };
}

// The stored name is lower case with dashes, so "Custom Network" becomes "custom-network". Update
// calls this after a good probe and before the login, so the choice stays stored even when the
// login then fails.
void persistSelectedNetwork(const NetworkChoice& choice, const std::string& endpoint) {
  std::string name = base::text::ToLower(choice.Name);
  std::replace(name.begin(), name.end(), ' ', '-');
  auto& store = globalconfig::Global();
  store.Set("talmo.network.selected", base::json::Value(name));
  store.Set("talmo.network.endpoint", base::json::Value(endpoint));
  // Written together with the network's endpoint so that both settings name the same gateway.
  store.Set("talmo.services.rovodezevedi.url", base::json::Value(endpoint));
}

// Members are initialised in the order of their declaration, not of this list. styles reads
// themeName and nextTheme moves it away, so styles has to stay declared before nextTheme.
NetworkSelectModel::NetworkSelectModel(std::string themeName, std::string registryPath_, bitmapgfx::Capability gfx_,
                                       ShellHookSet hooks_)
    : styles(ui::DefaultStyles(ui::GetThemeByName(themeName))),
      choices(NetworkChoices()),
      status("Select a TALMO network to continue."),
      nextTheme(std::move(themeName)),
      registryPath(std::move(registryPath_)),
      gfx(gfx_),
      probe([](const base::Context& ctx, const std::string& endpoint) { return CheckNetworkHealth(ctx, endpoint); }),
      cwd(workingDirectory()),
      hooks(std::move(hooks_)) {
  const auto primary = tuiapp::Style().Foreground(styles.Theme.Primary);
  customInput.Prompt = "> ";
  customInput.Placeholder = "https://gateway.example.com";
  customInput.CharLimit = 256;
  // Holds until the first window size arrives, when Update fits the field to the screen.
  customInput.Width = 52;
  customInput.PromptStyle = primary;
  customInput.TextStyle = primary;
  customInput.CursorStyle = primary;
  customInput.PlaceholderStyle = tuiapp::Style().Foreground(styles.Theme.Subtle);
}

// The capability is not used for this screen's own drawing; it is kept for the shell model that
// activateShell builds.
std::unique_ptr<NetworkSelectModel> NewNetworkSelectModel(const std::string& themeName, const std::string& registryPath,
                                                          bool gfxSupported, int cellPxW, int cellPxH,
                                                          ShellHookSet hooks) {
  bitmapgfx::Capability gfx;
  gfx.Supported = gfxSupported;
  gfx.CellPxW = cellPxW;
  gfx.CellPxH = cellPxH;
  return std::make_unique<NetworkSelectModel>(themeName, registryPath, gfx, std::move(hooks));
}

// A sequence, not a batch, so the resize request goes out before the switch to the alternate
// screen.
Cmd NetworkSelectModel::Init() {
  return tuiapp::Sequence({resizeTerminalCmd(kSelectWidth, kSelectHeight), tuiapp::EnterAltScreen()});
}

// shell_ is null until a shell has been built and again once the program runs that shell itself,
// so there is nothing to stop here in either case.
void NetworkSelectModel::Shutdown() {
  if (shell_ != nullptr) shell_->Shutdown();
}

bool NetworkSelectModel::customSelected() const {
  return selected >= 0 && selected < static_cast<int64_t>(choices.size()) &&
         choices[static_cast<size_t>(selected)].Custom;
}

// Wraps at both ends. The remainder of a negative number is negative in C++, so n is added and the
// remainder taken again: from 0 with delta -1 and four entries, (-1 + 4) % 4 is 3.
void NetworkSelectModel::moveSelection(int64_t delta) {
  const auto n = static_cast<int64_t>(choices.size());
  if (n == 0) return;
  selected = ((selected + delta) % n + n) % n;
  errText.clear();
  // Focus follows the selection, so landing on the custom entry lets the user type at once and
  // leaving it stops the field from taking keys.
  if (customSelected()) {
    (void)customInput.Focus();
  } else {
    customInput.Blur();
  }
}

// Starts a probe and holds the screen in the checking state until networkProbeResultMsg arrives.
// The normalised target travels with that message, so the endpoint saved and logged in to later is
// the very one that was probed.
Cmd NetworkSelectModel::startProbe(const NetworkChoice& choice, const std::string& endpoint) {
  const std::string target = normalizeNetworkEndpoint(endpoint);
  checking = true;
  errText.clear();
  loginLines.clear();
  status = "Pinging " + choice.Name + " at " + target;
  // Captures copies and not the model, so the running command does not depend on later changes to
  // the selection or the probe.
  return [fn = probe, choice, target, limit = probeLimit](const base::Context& ctx) -> Msg {
    // This limit wraps whatever probe function is set, in addition to any limits the function
    // applies itself.
    const auto probeCtx = base::Context::WithTimeout(ctx, limit);
    auto r = fn(probeCtx, target);
    probeCtx.Cancel();
    return networkProbeResultMsg{choice, target, r ? std::nullopt : std::optional<base::Error>(r.error())};
  };
}

// Needs EnsureAuthenticationHook to be set; Update tests that before calling.
Cmd NetworkSelectModel::loginCmd(const NetworkChoice& choice, const std::string& endpoint) {
  // Each attempt gets a queue of its own, so lines left over from an earlier login can be told
  // apart by their queue.
  loginQueue_ = std::make_shared<base::Channel<std::string>>(kLoginQueueCapacity);
  Cmd login = [hook = hooks.EnsureAuthenticationHook, lines = loginQueue_, choice, endpoint,
               limit = loginLimit](const base::Context& ctx) -> Msg {
    const auto loginCtx = base::Context::WithTimeout(ctx, limit);
    // A prompt line never holds the login up: when the screen falls behind, lines are dropped.
    auto r = hook(loginCtx, endpoint, [&lines](std::string_view line) { (void)lines->TrySend(std::string(line)); });
    loginCtx.Cancel();
    // Closing the queue once the hook has returned releases the command waiting in waitLoginLine;
    // otherwise it would go on waiting for a line.
    lines->Close();
    return networkAuthResultMsg{choice, endpoint, r ? std::nullopt : std::optional<base::Error>(r.error())};
  };
  // The two must run side by side: the prompts have to reach the screen while the hook is still
  // waiting for the user.
  return tuiapp::Batch({std::move(login), waitLoginLine(loginQueue_)});
}

// Builds the shell and keeps it in active, with no model in the returned Next. This model stays in
// place until the next message, when Update passes that message to the shell and hands the shell
// over.
Next NetworkSelectModel::activateShell(const NetworkChoice& choice, const std::string& endpoint) {
  auto sh = NewBruxShellModel(nextTheme, registryPath, gfx, hooks);
  sh->SetOutput(out);
  if (clock != nullptr) sh->clock = clock;
  sh->SetNetwork(choice.Name, endpoint);
  // A size that is unknown or zero would leave the shell nothing to lay out, so the requested
  // shell size stands in for it.
  const bool useSize = sizeKnown && width > 0 && height > 0;
  const int w = useSize ? static_cast<int>(width) : kShellWidth;
  const int h = useSize ? static_cast<int>(height) : kShellHeight;
  // The size is applied before Init is called, so the shell starts with known dimensions. The
  // command that comes from it still runs last in the sequence below.
  Cmd sized = sh->Update(tuiapp::WindowSizeMsg{w, h}).Cmd;
  Cmd init = sh->Init();
  // A plain pointer to the object that active owns two lines further on, used by Shutdown. It must
  // be cleared when active is given away.
  shell_ = sh.get();
  if (onHandOver) onHandOver(*sh);
  active = std::move(sh);
  return {nullptr, tuiapp::Sequence({resizeTerminalCmd(kShellWidth, kShellHeight), tuiapp::ClearScreen(),
                                     std::move(init), std::move(sized)})};
}

// Once a shell exists it gets every message. Before that the steps are a key that starts a probe,
// its result, the login if there is a hook, and then the shell.
Next NetworkSelectModel::Update(const Msg& msg) {
  if (active) {
    Next next = active->Update(msg);
    // From here on the program runs the shell model itself.
    if (!next.Model) {
      next.Model = std::move(active);
      shell_ = nullptr;
    }
    return next;
  }
  if (const auto* ws = msg.Get<tuiapp::WindowSizeMsg>()) {
    width = ws->Width;
    height = ws->Height;
    sizeKnown = ws->Width > 0 && ws->Height > 0;
    // Leaves 16 columns for the box and its margins: a width of 60 gives 44, and from 80 on it
    // stays at 64. At 20 columns or fewer the earlier width is kept.
    if (width > 20) customInput.Width = static_cast<int>(std::min<int64_t>(width - 16, 64));
    return {};
  }
  if (const auto* key = msg.Get<KeyMsg>()) return {nullptr, handleKey(*key)};
  if (const auto* r = msg.App<networkProbeResultMsg>()) {
    // Cleared before the error test, so that after a failure the keys work again for a retry.
    checking = false;
    if (r->err) {
      errText = r->err->Text();
      status = "Network health check failed. Select another network or retry.";
      return {};
    }
    persistSelectedNetwork(r->choice, r->endpoint);
    if (hooks.EnsureAuthenticationHook) {
      // Set again because the probe's result has just cleared it; during the login the keys must
      // not start a second attempt.
      checking = true;
      status = "Waiting for RERUZODAROV login in your browser...";
      errText.clear();
      return {nullptr, loginCmd(r->choice, r->endpoint)};
    }
    return activateShell(r->choice, r->endpoint);
  }
  if (const auto* r = msg.App<networkAuthResultMsg>()) {
    checking = false;
    if (!r->err) return activateShell(r->choice, r->endpoint);
    // The selection is untouched, so pressing Enter goes through the probe again and then the
    // login.
    errText = r->err->Text();
    status = "Server login failed. Press Enter to retry or select another network.";
    return {};
  }
  if (const auto* l = msg.App<networkLoginLineMsg>()) {
    // A line from an earlier attempt is dropped and no new wait is issued for its queue, which
    // ends that chain.
    if (l->lines != loginQueue_) return {};
    if (loginLines.size() == kLoginLineCap) loginLines.erase(loginLines.begin());
    // The text comes from the login hook and is cleaned before it is stored, so View can draw it
    // directly.
    loginLines.push_back(tui::normalizeBashOutputLine(l->line));
    // Asks for the next line; without this the screen would stop after the first prompt.
    return {nullptr, waitLoginLine(l->lines)};
  }
  return {};
}

Cmd NetworkSelectModel::handleKey(const KeyMsg& key) {
  const std::string k = key.String();
  // Tested ahead of the text field, so during a probe or login q quits even when the custom field
  // has the focus.
  if (checking) return k == "q" || k == "ctrl+c" ? tuiapp::Quit() : nullptr;

  // Shared by two paths: Enter inside the field, and Enter after Esc has taken the focus from it.
  // A blank value is reported here and no probe starts.
  auto submitCustom = [&]() -> Cmd {
    const std::string value(base::text::TrimSpace(customInput.Value()));
    if (value.empty()) {
      errText = "Enter a custom endpoint before continuing.";
      return nullptr;
    }
    return startProbe(choices[static_cast<size_t>(selected)], value);
  };

  // While the endpoint is being typed every printable key is text: only arrows, Esc, Enter and
  // Ctrl+C keep a meaning of their own.
  if (customSelected() && customInput.Focused()) {
    if (k == "down") {
      moveSelection(1);
    } else if (k == "up") {
      moveSelection(-1);
    } else if (k == "ctrl+c") {
      return tuiapp::Quit();
    } else if (k == "esc") {
      // Esc leaves the custom entry selected but gives digits, j, k and q their command meaning
      // again.
      customInput.Blur();
      errText.clear();
    } else if (k == "enter") {
      return submitCustom();
    } else {
      return customInput.Update(key);
    }
    return nullptr;
  }

  // The length test comes first because named keys such as "down" are longer strings. With four
  // entries "4" selects index 3, while "5" matches no branch and does nothing. A digit moves the
  // selection without starting a probe.
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9' && static_cast<size_t>(k[0] - '1') < choices.size()) {
    selected = k[0] - '1';
    errText.clear();
    if (customSelected()) {
      (void)customInput.Focus();
    } else {
      customInput.Blur();
    }
  } else if (k == "j" || k == "down") {
    moveSelection(1);
  } else if (k == "k" || k == "up") {
    moveSelection(-1);
  } else if (k == "q" || k == "ctrl+c") {
    return tuiapp::Quit();
  } else if (k == "enter") {
    if (customSelected()) return submitCustom();
    const NetworkChoice& c = choices[static_cast<size_t>(selected)];
    return startProbe(c, c.Endpoint);
  }
  return nullptr;
}

// Under 50 columns the result is empty, which View takes as no banner.
std::string NetworkSelectModel::renderNetworkBanner(int64_t w) const {
  if (w < 50) return "";
  int64_t widest = 0;
  for (const auto* rows : {&bannerTalmoRows(), &bannerCliRows()}) {
    for (const auto& r : *rows) widest = std::max(widest, runeCount(r));
  }
  // Both words are padded to one width, so centring the joined rows does not shift the narrower
  // word: it starts at the same left edge as the wider one.
  const int64_t rowWidth = w < widest + 4 ? w - 4 : widest;
  std::vector<std::string> blocks;
  const auto talmo = styles.BannerTalmo();
  const auto cli = styles.BannerCli();
  for (const auto& r : bannerTalmoRows()) blocks.push_back(talmo.Render(fitRunes(r, rowWidth)));
  for (const auto& r : bannerCliRows()) blocks.push_back(cli.Render(fitRunes(r, rowWidth)));
  const std::string joined = tuiapp::JoinVertical(tuiapp::Position::Center, blocks);
  return tuiapp::Place(static_cast<int>(std::max<int64_t>(w, 0)), tuiapp::BlockHeight(joined),
                       tuiapp::Position::Center, tuiapp::Position::Top, joined);
}

// Draws the shell as soon as there is one, even before Update has handed it over.
std::string NetworkSelectModel::View() {
  if (active) return active->View();
  // Keeps 4 columns free beside the box within the limits of 60 and 96: a screen of 80 columns
  // gives 76, one of 40 still gives 60.
  const int64_t w = std::min<int64_t>(std::max<int64_t>(width - 4, 60), 96);
  std::vector<std::string> lines;
  lines.push_back(styles.Subtle.Render(
      tui::truncateToWidth(tui::normalizeBashOutputLine("CWD: " + cwd), static_cast<int>(w - 8))));
  lines.push_back(styles.Subtle.Render("SESSION: NONE"));
  lines.emplace_back();
  // Remembers the place below the session line, since the banner's fit can be judged only when the
  // other lines are known.
  const size_t bannerAt = lines.size();
  lines.push_back(styles.GlowText().Render("TALMO NETWORK SELECT"));
  lines.push_back(styles.Subtle.Render(tui::normalizeBashOutputLine(status)));
  for (const auto& l : loginLines) lines.push_back(styles.Text.Render(l));
  lines.emplace_back();
  for (size_t i = 0; i < choices.size(); ++i) {
    const auto& c = choices[i];
    const bool sel = static_cast<int64_t>(i) == selected;
    const std::string row = networkChoiceRow(c, i, sel);
    lines.push_back(sel ? styles.FocusIndicator(true).Render(row) : styles.Text.Render(row));
  }
  if (customSelected()) {
    lines.emplace_back();
    lines.push_back(styles.Subtle.Render("Custom endpoint"));
    lines.push_back(customInput.View());
  }
  if (checking) {
    lines.emplace_back();
    lines.push_back(styles.Info.Render("Pinging network health endpoint..."));
  }
  if (!errText.empty()) {
    lines.emplace_back();
    // A long error is wrapped to the box's inside, so each part counts as one row in the height
    // check below.
    for (const auto& part : tui::wrapANSILine(tui::normalizeBashOutputLine(errText), static_cast<int>(w - 4))) {
      lines.push_back(styles.Error.Render(part));
    }
  }
  lines.emplace_back();
  lines.push_back(styles.Subtle.Render("Use arrows or 1-4 to select. Enter pings the network. q exits."));

  // The banner goes in only when the whole box still fits the screen's height; a short terminal
  // keeps the choices and the input in view instead. It is as wide as the box's inside.
  const std::string banner = renderNetworkBanner(w - 4);
  // The 4 are two border rows and two padding rows. With a named network selected and no messages
  // there are 12 lines, so the box takes 16 rows; 12 banner rows and a blank bring it to 29,
  // exactly kSelectHeight. Selecting the custom entry adds 3 lines, and at that height the banner
  // goes.
  const int64_t boxRows = static_cast<int64_t>(lines.size()) + 4;
  if (!banner.empty() && (!sizeKnown || boxRows + tuiapp::BlockHeight(banner) + 1 <= height)) {
    // The banner is one entry holding many rows, so boxRows has to be counted before this insert.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(bannerAt), {banner, ""});
  }
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  const std::string box = tuiapp::Style()
                              .BorderStyle(tuiapp::NormalBorder())
                              .BorderForeground(styles.Theme.Primary)
                              .Padding(1, 2)
                              .Width(static_cast<int>(w))
                              .Render(body);
  return tuiapp::Place(static_cast<int>(width), static_cast<int>(height), tuiapp::Position::Center,
                       tuiapp::Position::Center, box);
}

}  // namespace talmo::screens
