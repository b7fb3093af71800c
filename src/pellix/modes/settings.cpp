/*
 * Builds the settings list from the live configuration, applies the changes made in it, and hooks
 * the settings and Telegram pieces into the session. A key press goes to the dialog, which answers
 * with an action; the action's key selects a handler that updates `cfg`, saves through the
 * settings store when there is one, passes the value to live objects such as the view, agent or
 * sandbox, and sets a status message. `iv_.mu` guards the status texts, the busy flag, the view
 * and the renderer here. `statusErr` and `clearAndRedraw` lock it themselves, so they are called
 * only after it has been released. Assigning a model shortcut takes two steps, with
 * `quickModelAssign` holding the slot while the model selector is open.
 */
#include "pellix/modes/settings.h"

#include "base/text.h"
#include "pellix/modes/interactive.h"
#include "pellix/modes/telegram.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/message.h"
#include "pellix/tools/sandbox.h"
#include "pellix/tui/input_layout.h"
#include "pellix/tui/theme_files.h"

namespace pellix::modes {

namespace {

// Slots count from 1 and sit at index slot - 1 in the list. The number is tied to the digits
// accepted by `quickModelShortcutSlot` and to the text of the shortcuts group.
constexpr int kQuickModelSlots = 9;

// Empty on success, so the error is read only when there is one.
std::string errText(const base::Result<void>& r) { return r ? std::string() : r.error().Text(); }

std::string imageProtocolName(tui::ImageProtocol p) {
  switch (p) {
    case tui::ImageProtoITerm2:
      return "iTerm2";
    case tui::ImageProtoKitty:
      return "kitty/ghostty";
    default:
      return "";
  }
}

settingsItem toggleItem(std::string key, std::string label, std::string desc, bool value) {
  settingsItem it;
  it.key = std::move(key);
  it.label = std::move(label);
  it.desc = std::move(desc);
  it.value = value;
  return it;
}

// The first option whose value equals `current`, else the first.
int choiceOf(const std::vector<settingsOption>& opts, const std::string& current) {
  for (size_t i = 0; i < opts.size(); ++i) {
    if (opts[i].value == current) return static_cast<int>(i);
  }
  return 0;
}

settingsItem choiceItem(std::string key, std::string label, std::string desc, std::vector<settingsOption> opts,
                        const std::string& current) {
  settingsItem it;
  it.key = std::move(key);
  it.label = std::move(label);
  it.desc = std::move(desc);
  // The index has to be found before the next line moves `opts` away.
  it.choice = choiceOf(opts, current);
  it.options = std::move(opts);
  return it;
}

// The position handlers compare against these values, so the strings must stay the same in both
// places; `what` only fills the description.
std::vector<settingsOption> positionOptions(std::string_view what) {
  return {{"above_input", "above input", "show " + std::string(what) + " above the input"},
          {"below_input", "below input", "show " + std::string(what) + " below the input"}};
}

// "Off" is stored as the empty string, and `applyReasoningSetting` turns an empty level back into
// "off" for its status text. The list is built once, and `choiceItem` takes its own copy of it.
const std::vector<settingsOption>& reasoningOptions() {
  static const std::vector<settingsOption> opts = {
      {"", "off", "no reasoning"},
      {"minimum", "minimum", "very brief (~1k tokens)"},
      {"low", "low", "light (~2k tokens)"},
      {"medium", "medium", "moderate (~8k tokens)"},
      {"high", "high", "deep (~16k tokens)"},
      {"xhigh", "xhigh", "extra-high effort"},
      {"max", "max", "unconstrained effort on supported models"},
  };
  return opts;
}

// `slot` counts from 1. A cleared slot stays in the list with empty names, so the list's length
// alone does not tell whether a slot is in use.
bool assigned(const std::vector<QuickModelShortcut>& list, int slot) {
  if (slot < 1 || slot > static_cast<int>(list.size())) return false;
  const auto& s = list[static_cast<size_t>(slot - 1)];
  return !s.Provider.empty() && !s.Model.empty();
}

}  // namespace

// Returns 0 for keys that are not shortcuts, which cannot clash with a slot because slots start at
// 1. Ctrl+3 gives 3, while Ctrl+0 is rejected by the lower bound.
int quickModelShortcutSlot(const tui::Key& k) {
  if (k.Kind != tui::KeyRune || !k.Ctrl || k.Rune < U'1' || k.Rune > U'9') return 0;
  return static_cast<int>(k.Rune - U'0');
}

std::string quickModelShortcutLabel(int slot) { return "Ctrl+" + std::to_string(slot); }

std::string onOff(bool on) { return on ? "enabled" : "disabled"; }

// An explicit "off" wins; when the setting is on or unset, the terminal decides. Switching it on
// therefore cannot force images onto a terminal without a detected protocol.
tui::ImageProtocol effectiveImageProtocol(const InteractiveConfig& cfg) {
  if (cfg.InlineImagesEnabled.has_value() && !*cfg.InlineImagesEnabled) return tui::ImageProtoNone;
  return tui::DetectImageProtocol();
}

// ---- status helpers -----------------------------------------------------------------------

void settingsPiece::statusOKLocked(const std::string& text) {
  // The caller must already hold `iv_.mu`. Clearing the error keeps an old failure from standing
  // next to the new success.
  iv_.statusOK = text;
  iv_.statusErr.clear();
}

// Takes the mutex itself, so code that already holds it has to assign `iv_.statusErr` directly, as
// `applyThemeNow` does.
void settingsPiece::statusErr(const std::string& text) {
  std::lock_guard lk(iv_.mu);
  iv_.statusErr = text;
}

// The inner block ends the lock before `invalidate` runs; the redraw is requested without the
// mutex throughout these methods.
void settingsPiece::clearAndRedraw() {
  {
    std::lock_guard lk(iv_.mu);
    iv_.rend.Clear();
  }
  iv_.invalidate();
}

// ---- the list -----------------------------------------------------------------------------

void settingsPiece::openSettingsDialog() {
  // The rows are a snapshot taken at each opening. Every key used for a changeable row must be
  // known to `applySettingChange` or `applySettingToggle`, otherwise a change to it does nothing
  // but redraw.
  InteractiveConfig& cfg = iv_.cfg;
  std::vector<settingsItem> rows;

  const tui::ImageProtocol proto = tui::DetectImageProtocol();
  {
    // Without a stored preference the row shows what the terminal can do.
    settingsItem it = toggleItem("inline_images_enabled", "render images when supported",
                                 "draw screenshots inline instead of showing a text placeholder",
                                 cfg.InlineImagesEnabled.value_or(proto != tui::ImageProtoNone));
    if (proto == tui::ImageProtoNone) {
      // Only the row is forced off; the configured preference is left as it is.
      it.value = false;
      it.disabled = true;
      it.hint = "this terminal does not support inline images";
    } else {
      it.hint = "terminal supports " + imageProtocolName(proto);
    }
    rows.push_back(std::move(it));
  }
  {
    // A missing hook counts the same as a hook that answers false. The row then shows off and is
    // disabled, even if the configuration has the setting on.
    const bool swarm = iv_.hooks.swarmPresent && iv_.hooks.swarmPresent();
    settingsItem it = toggleItem("auto_swarm_enabled", "auto-swarm",
                                 "let the agent spawn background sub-agents in parallel via the swarm_spawn tool",
                                 swarm && cfg.AutoSwarmEnabled.value_or(false));
    if (!swarm) {
      it.disabled = true;
      it.hint = "swarm supervisor not available in this mode";
    }
    rows.push_back(std::move(it));
  }
  rows.push_back(toggleItem("jail_by_default", "jail new sessions by default",
                            "confine tools to the session working directory unless /unjail is used",
                            cfg.JailByDefault.value_or(false)));
  rows.push_back(toggleItem("recursive_file_suggest", "recursive @-file search",
                            "fuzzy-search the whole project tree when picking files with @ instead of browsing one "
                            "directory at a time",
                            cfg.RecursiveFileSuggest.value_or(false)));
  // Unset means on here, while the jail, recursive search and compact toggles treat unset as off.
  rows.push_back(toggleItem("respect_gitignore", "hide gitignored files in @-picker",
                            "skip files and directories matched by the project's root .gitignore (and .git) when "
                            "picking files with @",
                            cfg.RespectGitignore.value_or(true)));
  rows.push_back(toggleItem("compact_mode", "compact transcript rendering",
                            "reduce visual chrome by rendering tool calls without boxes and sent messages without "
                            "padded bubbles",
                            cfg.CompactMode.value_or(false)));
  {
    // The group only holds its children. Changes are dispatched under the children's own keys, and
    // the group's key has no handler.
    settingsItem group;
    group.key = "tui_settings";
    group.label = "tui settings";
    group.desc = "choose input chrome and where status information appears";
    group.children.push_back(choiceItem("tui_input_style", "input style",
                                        "choose between the plain prompt, lines, and a block input area",
                                        {{"plain", "plain", "render the input as the normal prompt line"},
                                         {"lines", "lines", "draw separator lines above and below the input"},
                                         {"block", "block", "render the input as a user-bubble-style block"}},
                                        tui::NormalizeInputStyle(cfg.TUIInputStyle)));
    group.children.push_back(choiceItem("tui_status_position", "status position",
                                        "place model, usage, and working directory above or below the input",
                                        positionOptions("model, usage, and working directory"),
                                        tui::NormalizeStatusPosition(cfg.TUIStatusPosition)));
    group.children.push_back(choiceItem("tui_working_position", "working spinner position",
                                        "place the working spinner above or below the input",
                                        positionOptions("the working spinner"),
                                        tui::NormalizeWorkingPosition(cfg.TUIWorkingPosition)));
    rows.push_back(std::move(group));
  }
  {
    settingsItem it = choiceItem("reasoning", "thinking level", "reasoning depth for thinking-capable models",
                                 reasoningOptions(), provider::NormalizeReasoning(cfg.Reasoning));
    std::string prov, model;
    {
      // Provider and model are copied under the mutex as a pair, and the catalog lookup runs after
      // it is released.
      std::lock_guard lk(iv_.mu);
      prov = cfg.Provider;
      model = cfg.Model;
    }
    // This only adds a hint: the level can still be changed, and a model the catalog does not know
    // gets no hint.
    if (auto m = provider::FindModel(prov, model); m && !m->reasoning) {
      it.hint = "current model does not support thinking";
    }
    rows.push_back(std::move(it));
  }
  {
    // An empty `ThemeName` is the stored form of "auto".
    std::string current = cfg.ThemeName.empty() ? "auto" : cfg.ThemeName;
    // Opening the list can itself save a setting and repaint the screen. It happens before the
    // options are gathered, so the mark below lands on the theme now in effect.
    if (current != "auto" && !tui::ThemeExists(cfg.PellixHome, current)) {
      // A configured theme that no longer resolves falls back to auto.
      cfg.ThemeName.clear();
      if (cfg.SettingsStore) (void)cfg.SettingsStore->SetTheme("auto");
      applyThemeNow("auto");
      current = "auto";
    }
    std::vector<settingsOption> opts;
    for (const auto& o : tui::AvailableThemes(cfg.PellixHome)) opts.push_back({o.Value, o.Label, o.Description});
    if (cfg.ExtensionThemes) {
      for (const auto& o : cfg.ExtensionThemes()) opts.push_back({o.Value, o.Label, o.Description});
    }
    settingsItem it;
    it.key = "theme";
    it.label = "color theme";
    it.desc = "choose a theme from $PELLIX_HOME/themes or a loaded extension";
    // The loop runs to the end, so among options with equal values the last one is marked, whereas
    // `choiceOf` takes the first.
    for (size_t i = 0; i < opts.size(); ++i) {
      if (opts[i].value == current) it.choice = static_cast<int>(i);
    }
    it.options = std::move(opts);
    rows.push_back(std::move(it));
  }
  {
    settingsItem group;
    group.key = "quick_models";
    group.label = "model shortcuts";
    group.desc = "configure Ctrl+1 through Ctrl+9 quick model switches";
    group.children = quickModelSettingItems();
    rows.push_back(std::move(group));
  }
  dialog.Open(std::move(rows));
  iv_.invalidate();
}

// Returns false for every key. An action can ask for a model selector, report a changed value, or
// do neither.
bool settingsPiece::onKey(const tui::Key& k) {
  // The settings dialog sees keys only when no model selector lies over it: a slot still
  // waiting for a model was left without a choice.
  quickModelAssign = 0;
  // Ctrl+C closes the dialog here and is not passed on to its own key handling.
  if (k.Kind == tui::KeyCtrlC) {
    dialog.Close();
    iv_.invalidate();
    return false;
  }
  const settingsAction a = dialog.HandleKey(k);
  // This must come after the reset at the top of the method, which would otherwise wipe the slot
  // that the picker records.
  if (a.ModelShortcutSlot > 0) openQuickModelPicker(a.ModelShortcutSlot);
  if (a.Toggle) applySettingChange(a);
  iv_.invalidate();
  return false;
}

// Choice rows carry their result in `StringValue`, on/off rows in `Value`. A new choice row needs
// its own line here; without one its key falls through to `applySettingToggle`, which does not
// know it.
void settingsPiece::applySettingChange(const settingsAction& a) {
  const std::string& key = a.Key;
  // The shortcut rows share one prefix followed by the slot number, so they are matched by prefix
  // and not by the whole key.
  if (key.starts_with(kQuickModelPrefix)) return applyQuickModelSetting(key, a.StringValue);
  if (key == "reasoning") return applyReasoningSetting(a.StringValue);
  if (key == "theme") return applyThemeSetting(a.StringValue);
  if (key == "tui_input_style") return applyTUIInputStyleSetting(a.StringValue);
  if (key == "tui_status_position") return applyTUIStatusPositionSetting(a.StringValue);
  if (key == "tui_working_position") return applyTUIWorkingPositionSetting(a.StringValue);
  applySettingToggle(key, a.Value);
}

// ---- on/off rows --------------------------------------------------------------------------

void settingsPiece::applySettingToggle(const std::string& key, bool on) {
  // The key is examined twice: the first chain records and saves the value, the second makes the
  // running session follow it. The second is reached only when saving did not fail.
  InteractiveConfig& cfg = iv_.cfg;
  SettingsStore* store = cfg.SettingsStore.get();
  // A default result means success, so without a store the change is still applied, but only to
  // this session's configuration.
  base::Result<void> saved;
  std::string prefix;
  if (key == "inline_images_enabled") {
    cfg.InlineImagesEnabled = on;
    if (store) saved = store->SetInlineImages(on);
    prefix = "inline image rendering ";
  } else if (key == "auto_swarm_enabled") {
    cfg.AutoSwarmEnabled = on;
    if (store) saved = store->SetAutoSwarm(on);
    prefix = "auto-swarm ";
  } else if (key == "jail_by_default") {
    cfg.JailByDefault = on;
    if (store) saved = store->SetJailByDefault(on);
    prefix = "jail by default ";
  } else if (key == "recursive_file_suggest") {
    cfg.RecursiveFileSuggest = on;
    if (store) saved = store->SetRecursiveFileSuggest(on);
    prefix = "recursive @-file search ";
  } else if (key == "respect_gitignore") {
    cfg.RespectGitignore = on;
    if (store) saved = store->SetRespectGitignore(on);
    prefix = "hide gitignored files in @-picker ";
  } else if (key == "compact_mode") {
    cfg.CompactMode = on;
    if (store) saved = store->SetCompactMode(on);
    prefix = "compact transcript rendering ";
  } else {
    // An unknown key changes nothing and sets no status.
    return clearAndRedraw();
  }
  if (!saved) {
    statusErr("settings: " + errText(saved));
    return clearAndRedraw();
  }

  // The protocol is worked out again instead of taken from `on`, since the terminal may have none.
  // Cached output was drawn under the old setting, so it has to be dropped for earlier messages to
  // change too.
  if (key == "inline_images_enabled") {
    std::lock_guard lk(iv_.mu);
    iv_.view.ImageProto = effectiveImageProtocol(cfg);
    iv_.view.InvalidateRenderCache();
  } else if (key == "compact_mode") {
    std::lock_guard lk(iv_.mu);
    iv_.view.CompactMode = on;
    iv_.view.InvalidateRenderCache();
  } else if (key == "auto_swarm_enabled") {
    // The tool and the system prompt are updated through separate hooks, either of which may be
    // unset. Both run without the mutex held.
    if (iv_.hooks.applyAutoSwarmTool) iv_.hooks.applyAutoSwarmTool(on);
    if (iv_.hooks.applyAutoSwarmSystemPrompt) iv_.hooks.applyAutoSwarmSystemPrompt(on);
  } else if (key == "jail_by_default") {
    // The change reaches the running session's sandbox at once, not just the default. Without a
    // sandbox, only the default changes.
    if (cfg.Sandbox) {
      if (on) {
        cfg.Sandbox->Lock();
      } else {
        cfg.Sandbox->Unlock();
      }
    }
  }
  // The file suggester reads its recursive and gitignore modes from `cfg` before each use.
  {
    // The block limits the lock to the status text, because `clearAndRedraw` takes the same mutex
    // next.
    std::lock_guard lk(iv_.mu);
    statusOKLocked(prefix + onOff(on));
  }
  clearAndRedraw();
}

// ---- choice rows --------------------------------------------------------------------------

void settingsPiece::applyTUIInputStyleSetting(const std::string& value) {
  InteractiveConfig& cfg = iv_.cfg;
  // Normalizing first gives the configuration, the store and the status text the same value.
  const std::string style = tui::NormalizeInputStyle(value);
  cfg.TUIInputStyle = style;
  iv_.applyInputCursorColor();
  base::Result<void> saved;
  if (cfg.SettingsStore) saved = cfg.SettingsStore->SetTUIInputStyle(style);
  if (saved) {
    std::lock_guard lk(iv_.mu);
    statusOKLocked("input style " + style);
  } else {
    statusErr("settings: " + errText(saved));
  }
  clearAndRedraw();
}

// Follows the same steps as the input style, but has no cursor color to refresh. Only `cfg` and
// the store receive the position, so the full redraw is the last step on success and failure
// alike.
void settingsPiece::applyTUIStatusPositionSetting(const std::string& value) {
  InteractiveConfig& cfg = iv_.cfg;
  const std::string pos = tui::NormalizeStatusPosition(value);
  cfg.TUIStatusPosition = pos;
  base::Result<void> saved;
  if (cfg.SettingsStore) saved = cfg.SettingsStore->SetTUIStatusPosition(pos);
  if (saved) {
    std::lock_guard lk(iv_.mu);
    // Anything other than "below_input" is reported as above, so a further position would need its
    // own wording here.
    statusOKLocked(std::string("status position ") + (pos == "below_input" ? "below input" : "above input"));
  } else {
    statusErr("settings: " + errText(saved));
  }
  clearAndRedraw();
}

// Mirrors the status position handler, with its own normalizer and store entry; the two positions
// are independent of each other.
void settingsPiece::applyTUIWorkingPositionSetting(const std::string& value) {
  InteractiveConfig& cfg = iv_.cfg;
  const std::string pos = tui::NormalizeWorkingPosition(value);
  cfg.TUIWorkingPosition = pos;
  base::Result<void> saved;
  if (cfg.SettingsStore) saved = cfg.SettingsStore->SetTUIWorkingPosition(pos);
  if (saved) {
    std::lock_guard lk(iv_.mu);
    statusOKLocked(std::string("working spinner position ") + (pos == "below_input" ? "below input" : "above input"));
  } else {
    statusErr("settings: " + errText(saved));
  }
  clearAndRedraw();
}

void settingsPiece::applyReasoningSetting(const std::string& value) {
  InteractiveConfig& cfg = iv_.cfg;
  // The normalized level may be empty, which means no reasoning.
  const std::string level = provider::NormalizeReasoning(value);
  cfg.Reasoning = level;
  base::Result<void> saved;
  if (cfg.SettingsStore) saved = cfg.SettingsStore->SetReasoning(level);
  if (saved) {
    std::lock_guard lk(iv_.mu);
    // The agent reads its level during a run: a turn in progress keeps its level and the agent
    // takes the new one when the turn ends.
    if (iv_.busy) {
      iv_.pendingReasoning = level;
    } else if (iv_.agent) {
      iv_.agent->reasoning = level;
    }
    statusOKLocked("thinking level " + (level.empty() ? std::string("off") : level));
  } else {
    statusErr("settings: " + errText(saved));
  }
  clearAndRedraw();
}

// ---- theme --------------------------------------------------------------------------------

void settingsPiece::applyThemeSetting(const std::string& name) {
  // Unlike the other handlers, this one saves first: when saving fails, both the configuration and
  // the screen keep the old theme.
  InteractiveConfig& cfg = iv_.cfg;
  if (cfg.SettingsStore) {
    if (auto r = cfg.SettingsStore->SetTheme(name); !r) {
      statusErr("settings: " + errText(r));
      return clearAndRedraw();
    }
  }
  // "auto" is kept as an empty name, the form `openSettingsDialog` turns back into "auto".
  cfg.ThemeName = name == "auto" ? std::string() : name;
  applyThemeNow(name);
}

// Loads a theme and spreads it to everything that draws. It does not save the requested name; it
// writes to the store only when it has to fall back to "auto".
void settingsPiece::applyThemeNow(const std::string& name) {
  InteractiveConfig& cfg = iv_.cfg;
  // The base handed to the loader is the built-in light or dark theme, whichever kind the current
  // theme is, so a reload stays on the same side.
  const tui::Theme base = tui::IsLightTheme(cfg.Theme) ? tui::LightTheme() : tui::DarkTheme();
  tui::LoadedTheme loaded = tui::LoadThemeFromHome(cfg.PellixHome, name.empty() ? "auto" : name, base);
  // When loading fails, the saved and the configured name are both reset before "auto" is loaded
  // in its place, so the missing theme is not requested again next time.
  if (loaded.err) {
    if (cfg.SettingsStore) (void)cfg.SettingsStore->SetTheme("auto");
    cfg.ThemeName.clear();
    loaded = tui::LoadThemeFromHome(cfg.PellixHome, "auto", base);
    std::lock_guard lk(iv_.mu);
    // Assigned directly because the mutex is already held here; the `statusErr` method would lock
    // it a second time.
    iv_.statusErr = "theme missing; reset to default";
  } else {
    std::lock_guard lk(iv_.mu);
    statusOKLocked("theme " + (loaded.name.empty() ? std::string("auto") : loaded.name));
  }
  // Bound only after the fallback has had its chance to replace `loaded`, so everything below uses
  // the theme that was really loaded.
  const tui::Theme& t = loaded.theme;
  cfg.Theme = t;
  // The prompt text contains the accent color, so it has to be rebuilt along with the theme.
  iv_.ed.Prompt = t.AccentBar(t.Accent);
  {
    // The view, spinner and renderer are switched under one lock, so nobody holding the mutex sees
    // a mix of old and new colors. The cached rendering still contains the old colors and is
    // dropped as well.
    std::lock_guard lk(iv_.mu);
    iv_.view.Theme = t;
    iv_.view.InvalidateRenderCache();
    iv_.spin.Configure(t);
    iv_.rend.SetTheme(t);
    iv_.rend.Invalidate();
    iv_.rend.Clear();
  }
  iv_.applyInputCursorColor();
  iv_.invalidate();
}

// ---- quick models -------------------------------------------------------------------------

settingsItem settingsPiece::quickModelSettingItem(int slot) {
  // The key built here is what `refreshQuickModelSettingsItem` searches for and what
  // `applyQuickModelSetting` reads the slot from. The hint shows the current assignment, so the
  // row must be rebuilt whenever the slot changes.
  const std::string n = std::to_string(slot);
  settingsItem it;
  it.key = std::string(kQuickModelPrefix) + n;
  it.label = "model " + n;
  it.desc = "Ctrl+" + n + " switches to this model. Enter opens the /model selector, Backspace clears.";
  it.picker = true;
  const auto& list = iv_.cfg.QuickModelShortcuts;
  if (assigned(list, slot)) {
    const auto& s = list[static_cast<size_t>(slot - 1)];
    it.hint = s.Provider + " / " + s.Model;
  } else {
    it.hint = "not assigned";
  }
  return it;
}

std::vector<settingsItem> settingsPiece::quickModelSettingItems() {
  auto& list = iv_.cfg.QuickModelShortcuts;
  // Pads the configured list with empty entries and never shortens it: a list of 2 grows to 9, and
  // slots 3 to 9 show as not assigned.
  if (list.size() < kQuickModelSlots) list.resize(kQuickModelSlots);
  std::vector<settingsItem> out;
  for (int slot = 1; slot <= kQuickModelSlots; ++slot) out.push_back(quickModelSettingItem(slot));
  return out;
}

void settingsPiece::openQuickModelPicker(int slot) {
  if (slot < 1 || slot > kQuickModelSlots) return;
  // Checked before the slot is recorded, so no assignment is left pending when there is no
  // selector to finish it.
  if (!iv_.hooks.openModel) {
    statusErr("/model is not available");
    return;
  }
  // The choice arrives later through `applyQuickModelSelection`, so the slot has to be remembered
  // before the selector opens.
  quickModelAssign = slot;
  // The slot's model is marked, or the session's when the slot is empty.
  const auto& slots = iv_.cfg.QuickModelShortcuts;
  // The bounds check below is needed because the list is padded to full length only when the
  // settings rows are built.
  const size_t i = static_cast<size_t>(slot - 1);
  iv_.hooks.openModel(i < slots.size() ? slots[i].Model : "");
}

// Returns true when the choice was used for a shortcut slot, and false when no slot was waiting,
// so that the caller can treat it as an ordinary model choice.
bool settingsPiece::applyQuickModelSelection(const std::string& provider, const std::string& model) {
  // A selector opened from /model after the settings dialog went never assigns a slot.
  if (quickModelAssign < 1 || !dialog.Active()) {
    quickModelAssign = 0;
    return false;
  }
  const int slot = quickModelAssign;
  // Cleared before the assignment, so that one opening of the selector fills at most one slot.
  quickModelAssign = 0;
  setQuickModelShortcut(slot, provider, model);
  return true;
}

void settingsPiece::applyQuickModelSetting(const std::string& key, const std::string& value) {
  const int slot = key.starts_with(kQuickModelPrefix) ? quickModelKeySlot(key) : 0;
  if (slot < 1 || slot > kQuickModelSlots) return;
  std::string prov, model;
  // The value is provider and model separated by a tab, and only the first tab splits it. Without
  // a tab both names stay empty, which clears the slot.
  if (const size_t tab = value.find('\t'); tab != std::string::npos) {
    prov = value.substr(0, tab);
    model = value.substr(tab + 1);
  }
  setQuickModelShortcut(slot, prov, model);
}

void settingsPiece::setQuickModelShortcut(int slot, const std::string& provider, const std::string& model) {
  // Slot 0 would make the index below wrap around.
  if (slot < 1) return;
  InteractiveConfig& cfg = iv_.cfg;
  auto& list = cfg.QuickModelShortcuts;
  // Slots may be filled out of order: setting slot 5 in a list of 2 makes it 5 long, with slots 3
  // and 4 left empty.
  if (static_cast<int>(list.size()) < slot) list.resize(static_cast<size_t>(slot));
  list[static_cast<size_t>(slot - 1)] = QuickModelShortcut{provider, model};
  if (cfg.SettingsStore) {
    // A failed save reports the error and returns, so the success message is not shown and the row
    // is not refreshed.
    if (auto r = cfg.SettingsStore->SetQuickModelShortcut(slot, provider, model); !r) {
      statusErr("settings: " + errText(r));
      iv_.invalidate();
      return;
    }
  }
  {
    std::lock_guard lk(iv_.mu);
    // An empty model is how a cleared slot is recognised here.
    statusOKLocked(model.empty() ? quickModelShortcutLabel(slot) + " cleared"
                                 : quickModelShortcutLabel(slot) + " set to " + provider + " / " + model);
  }
  refreshQuickModelSettingsItem(slot);
  iv_.invalidate();
}

// Rebuilds the row from `cfg`, so the list must be updated first. The row is replaced in place,
// which keeps the dialog open, and nothing happens when no listed row has the key.
void settingsPiece::refreshQuickModelSettingsItem(int slot) {
  if (!dialog.Active()) return;
  const std::string key = std::string(kQuickModelPrefix) + std::to_string(slot);
  for (auto& it : dialog.items()) {
    if (it.key == key) it = quickModelSettingItem(slot);
  }
}

void settingsPiece::applyQuickModelShortcut(int slot) {
  if (slot < 1 || slot > kQuickModelSlots) return;
  // The flag is copied so that the mutex is free again before `statusErr` locks it below.
  bool busy = false;
  {
    std::lock_guard lk(iv_.mu);
    busy = iv_.busy;
  }
  const auto& list = iv_.cfg.QuickModelShortcuts;
  // The checks run in order and only the first failing one is reported, so a running turn hides
  // the message about an empty slot.
  if (busy) {
    statusErr("cannot switch model while a turn is running");
  } else if (!assigned(list, slot)) {
    statusErr(quickModelShortcutLabel(slot) + " is not assigned");
  } else if (!iv_.hooks.swapModel) {
    statusErr("/model is not available");
  } else {
    // Copied by value, so the names stay valid even if the shortcut list changes while the hook
    // runs.
    const QuickModelShortcut s = list[static_cast<size_t>(slot - 1)];
    (void)iv_.hooks.swapModel(s.Provider, s.Model, false);
  }
  iv_.invalidate();
}

// ---- installing -----------------------------------------------------------------------------

void attachSettingsAndTelegram(Interactive& iv) {
  // `iv` owns both pieces, and the callbacks below capture plain pointers to them. The callbacks
  // must therefore not run once the pieces are destroyed or replaced.
  iv.settings_ = std::make_unique<settingsPiece>(iv);
  iv.telegram_ = std::make_unique<telegramPiece>(iv);
  settingsPiece* s = iv.settings_.get();
  telegramPiece* t = iv.telegram_.get();
  iv.SetDialog(DialogSlot::Settings, &s->dialog, [s](const tui::Key& k) { return s->onKey(k); });
  iv.SetDialog(DialogSlot::Telegram, &t->dialog, [t](const tui::Key& k) { return t->onKey(k); });
  iv.hooks.openSettings = [s] { s->openSettingsDialog(); };
  iv.hooks.quickModel = [s](int slot) { s->applyQuickModelShortcut(slot); };
  iv.hooks.applyQuickModelSelection = [s](const std::string& p, const std::string& m) {
    return s->applyQuickModelSelection(p, m);
  };
  // Closing the model selector drops a waiting slot, so a later choice from /model is not taken
  // for a shortcut.
  iv.hooks.modelDialogClosed = [s] { s->quickModelAssign = 0; };
  iv.hooks.openTelegram = [t] { t->openTelegramDialog(); };
  iv.hooks.doTelegram = [t](const std::string& action) { t->doTelegram(action); };
  iv.hooks.applyTelegramTools = [t](bool on) { t->applyTelegramTools(on); };
  iv.hooks.telegramActive = [t] { return t->active(); };
  iv.hooks.telegramSend = [t](const std::string& text) { t->send(text); };
  iv.hooks.telegramAssistantText = [t](const std::string& text) {
    // Without a bridge the assistant's text is simply not passed on.
    if (auto b = t->bridge()) b->OnAssistantText(text);
  };
  iv.hooks.stopTelegram = [t] { t->stop(); };
}

}  // namespace pellix::modes
