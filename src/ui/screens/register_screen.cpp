// The agent registration screen: keys, adding by path, writing the registry and the drawing.
#include "ui/screens/register_screen.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "pellix/tui/shell_output.h"
#include "ui/theme.h"

namespace talmo::screens {

namespace {

namespace stdfs = std::filesystem;
using pellix::tui::normalizeBashOutputLine;

// Used until the first window size arrives; Update then fits the input to the terminal.
constexpr int kPathInputWidth = 52;
constexpr int kPathInputMaxWidth = 64;

}  // namespace

// Detection runs here, so the list is filled before the first View. The constructor also opens the
// store that registerAndContinue writes to.
AgentRegisterModel::AgentRegisterModel(std::string themeName_, std::string registryPath_, std::string networkName_,
                                       std::string networkEndpoint_, bitmapgfx::Capability gfx_, ShellHookSet hooks_,
                                       After after_)
    : themeName(std::move(themeName_)),
      registryPath(std::move(registryPath_)),
      gfx(gfx_),
      networkName(std::move(networkName_)),
      networkEndpoint(std::move(networkEndpoint_)),
      hooks(std::move(hooks_)),
      after(after_) {
  const ui::Theme th = ui::GetThemeByName(themeName);
  pathInput.Prompt = "> ";
  pathInput.Placeholder = "/path/to/agent-binary";
  pathInput.CharLimit = 512;
  pathInput.Width = kPathInputWidth;
  const auto primary = tuiapp::Style().Foreground(th.Primary);
  pathInput.PromptStyle = primary;
  pathInput.TextStyle = primary;
  pathInput.CursorStyle = primary;
  pathInput.PlaceholderStyle = tuiapp::Style().Foreground(th.Subtle);
  styles = ui::DefaultStyles(th);

  // The default path is resolved into a local only. registryPath stays as it was given, because it
  // is handed on to the next shell in that form.
  std::string path = registryPath;
  if (path.empty()) {
    if (auto d = registry::DefaultPath()) path = *d;
  }
  store = registry::NewStore(std::move(path));
  agents = DetectInstalledAgents();
}

std::unique_ptr<AgentRegisterModel> NewAgentRegisterModel(const std::string& themeName,
                                                          const std::string& registryPath,
                                                          const std::string& networkName,
                                                          const std::string& networkEndpoint, bool gfxSupported,
                                                          int cellPxW, int cellPxH, ShellHookSet hooks) {
  return std::make_unique<AgentRegisterModel>(
      themeName, registryPath, networkName, networkEndpoint,
      bitmapgfx::Capability{.Supported = gfxSupported, .CellPxW = cellPxW, .CellPxH = cellPxH}, std::move(hooks),
      AgentRegisterModel::After::NewShell);
}

tuiapp::Cmd AgentRegisterModel::Init() { return tuiapp::EnterAltScreen(); }

tuiapp::Next AgentRegisterModel::Update(const tuiapp::Msg& msg) {
  // Once a shell has been built, every message goes to it, window sizes included, and nothing
  // below runs again.
  if (active) return active->Update(msg);
  if (const auto* ws = msg.Get<tuiapp::WindowSizeMsg>()) {
    width = ws->Width;
    height = ws->Height;
    // Leaves 16 columns for the frame and prompt, up to the cap: 60 columns give 44, 100 give 64.
    // At 20 or fewer the previous width is kept, so the input never shrinks to nothing.
    if (width > 20) pathInput.Width = static_cast<int>(std::min<int64_t>(width - 16, kPathInputMaxWidth));
    return {};
  }
  if (const auto* key = msg.Get<tuiapp::KeyMsg>()) {
    if (finished) return {};
    const std::string name = key->String();
    // While a path is being typed, keys belong to the input. Otherwise a space, 'a', 'j' or 'q' in
    // the path would act as a list command; only Enter, Esc and Ctrl+C keep a meaning of their
    // own.
    if (adding) {
      if (name == "enter") {
        addFromInput();
        return {};
      }
      if (name == "esc") {
        adding = false;
        pathInput.Blur();
        errText.clear();
        return {};
      }
      if (name == "ctrl+c") return {nullptr, tuiapp::Quit()};
      return {nullptr, pathInput.Update(msg)};
    }
    return {nullptr, updateKey(*key)};
  }
  return {};
}

// Keys of the list itself, reached only while no path is being typed. The tests on n keep an empty
// list from being indexed or used as a modulus of zero.
tuiapp::Cmd AgentRegisterModel::updateKey(const tuiapp::KeyMsg& key) {
  const std::string name = key.String();
  const auto n = static_cast<int64_t>(agents.size());
  if (name == " ") {
    if (n > 0) agents[static_cast<size_t>(cursor)].Selected = !agents[static_cast<size_t>(cursor)].Selected;
  } else if (name == "a") {
    adding = true;
    errText.clear();
    pathInput.Reset();
    return pathInput.Focus();
  } else if (name == "j" || name == "down") {
    if (n > 0) cursor = (cursor + 1) % n;
  } else if (name == "k" || name == "up") {
    // Adding n before % keeps the result from going negative: with three rows, up from row 0 gives
    // (0 - 1 + 3) % 3 = 2.
    if (n > 0) cursor = (cursor - 1 + n) % n;
  } else if (name == "enter") {
    return registerAndContinue();
  } else if (name == "q" || name == "ctrl+c") {
    return tuiapp::Quit();
  }
  return nullptr;
}

// Turns the typed path into a ticked row. On a rejected path it returns with adding still true, so
// the prompt and its text stay for correction.
void AgentRegisterModel::addFromInput() {
  const std::string value = pathInput.Value();
  const std::string text(base::text::TrimSpace(value));
  if (text.empty()) {
    errText = "Enter a binary path before continuing.";
    return;
  }
  std::error_code ec;
  // The error_code overload reports a failed lookup through ec instead of throwing. status follows
  // symbolic links, so a link to a binary is accepted and a link to a directory is refused.
  const auto st = stdfs::status(text, ec);
  if (ec || !stdfs::exists(st) || stdfs::is_directory(st)) {
    errText = "No binary found at " + text;
    return;
  }
  // Made absolute so that the stored path does not depend on the directory the program was started
  // in. Normalizing is purely textual: bin/../tool typed in /home/work becomes /home/work/tool. If
  // the absolute path cannot be formed, the text is kept as typed.
  stdfs::path abs = stdfs::absolute(text, ec);
  const std::string path = ec ? text : abs.lexically_normal().string();
  // stem() keeps a leading-dot name whole, so no row gets an empty name.
  const std::string name = stdfs::path(path).stem().string();

  adding = false;
  pathInput.Blur();
  // The name identifies a row, so a second path with the same stem replaces the first: after
  // /opt/a/tool, adding /opt/b/tool.sh points the row "tool" at the new file and ticks it.
  for (auto& row : agents) {
    if (row.Name == name) {
      row.Path = path;
      row.Selected = true;
      return;
    }
  }
  agents.push_back(DetectedAgent{.Name = name, .Path = path, .Selected = true});
  // Puts the cursor on the new row, which push_back placed last.
  cursor = static_cast<int64_t>(agents.size()) - 1;
  errText.clear();
}

// Writes the ticked rows one at a time, then continues as `after` says. A failed write stops the
// loop and keeps this screen up; rows written before it stay in the registry, and pressing Enter
// again upserts them once more. With nothing ticked it writes nothing and still continues.
tuiapp::Cmd AgentRegisterModel::registerAndContinue() {
  for (const auto& row : agents) {
    if (!row.Selected) continue;
    registry::AgentRecord rec;
    rec.Name = row.Name;
    rec.Description = "Registered by first-run agent detection";
    rec.Type = std::string(runner::kTypeLocal);
    rec.Path = row.Path;
    if (auto r = store.Upsert(std::move(rec)); !r) {
      errText = "Failed to save " + row.Name + ": " + r.error().Text();
      return nullptr;
    }
  }
  if (after == After::ReturnToShell) {
    // Set before the message is on its way, so a second Enter cannot write the registry or send
    // the message again.
    finished = true;
    return tuiapp::Batch({tuiapp::ClearScreen(), [] { return agentRegistrationDoneMsg{}; }});
  }
  auto shell = std::make_unique<BruxShellModel>(themeName, registryPath, gfx, hooks);
  shell->SetNetwork(networkName, networkEndpoint);
  tuiapp::Cmd init = shell->Init();
  // The terminal's size message was consumed by this screen, so the new shell is given the last
  // known size by hand; without it the shell would not learn the size until the next resize.
  tuiapp::Cmd sized = shell->Update(tuiapp::WindowSizeMsg{static_cast<int>(width), static_cast<int>(height)}).Cmd;
  // The switch comes last, after the shell has its network, Init and size. From here Update and
  // View forward to it.
  active = std::move(shell);
  return tuiapp::Batch({tuiapp::ClearScreen(), std::move(init), std::move(sized)});
}

std::string AgentRegisterModel::View() {
  if (active) return active->View();
  std::vector<std::string> lines;
  lines.push_back(styles.GlowText().Render("AGENT REGISTRATION"));
  lines.push_back(styles.Subtle.Render(
      "Detected coding agents on this machine. Space toggles, 'a' adds one by path, Enter registers and continues."));
  lines.emplace_back();
  if (agents.empty()) {
    lines.push_back(
        styles.Subtle.Render("No known agents detected. Press 'a' to add one by binary path, or Enter to skip."));
  }
  // Names and paths come from the file system; the error may carry a system message.
  for (size_t i = 0; i < agents.size(); ++i) {
    const bool atCursor = static_cast<int64_t>(i) == cursor;
    const std::string row = std::string(atCursor ? "> " : "  ") + (agents[i].Selected ? "[x]" : "[ ]") + " " +
                            normalizeBashOutputLine(agents[i].Name) + " - " +
                            normalizeBashOutputLine(agents[i].Path);
    lines.push_back(atCursor ? styles.FocusIndicator(true).Render(row) : styles.Text.Render(row));
  }
  if (adding) {
    lines.emplace_back();
    lines.push_back(styles.Subtle.Render("Binary path (Esc cancels)"));
    lines.push_back(pathInput.View());
  }
  if (!errText.empty()) {
    lines.emplace_back();
    lines.push_back(styles.Error.Render(normalizeBashOutputLine(errText)));
  }
  lines.emplace_back();
  lines.push_back(styles.Subtle.Render("Network: " + normalizeBashOutputLine(networkName) + " (" +
                                       normalizeBashOutputLine(networkEndpoint) + ")"));

  // Joined as they are: padding every row to the widest (the long help line) first would make the
  // frame's wrapping spill each row's padding into a blank row of its own.
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) body += (i == 0 ? "" : "\n") + lines[i];
  // Four columns narrower than the terminal, within 60 to 96: 80 columns give 76, and the initial
  // 156 gives 96.
  const int frameWidth = static_cast<int>(std::clamp<int64_t>(width - 4, 60, 96));
  const std::string frame = tuiapp::Style()
                                .BorderStyle(tuiapp::NormalBorder())
                                .BorderForeground(styles.Theme.Primary)
                                .Padding(1, 2)
                                .Width(frameWidth)
                                .Render(body);
  // Centres the frame on the whole screen; sizes below zero are raised to zero before they reach
  // Place.
  return tuiapp::Place(static_cast<int>(std::max<int64_t>(width, 0)), static_cast<int>(std::max<int64_t>(height, 0)),
                       tuiapp::Position::Center, tuiapp::Position::Center, frame);
}

}  // namespace talmo::screens
