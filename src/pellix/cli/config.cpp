/*
 * Loads, saves and repairs config.json and turns each settings change into one transaction on it.
 * UpdateConfig is the centre: it takes the process mutex, then the flock on the harness home,
 * loads the record afresh, hands it to a callback and saves when the callback returns true. The
 * setters of configSettingsStore reach it directly or through SetFlag and SetText.
 * ValidateAndRepairConfig takes the locks in the same order, but the flock only once it has a
 * repair to write. Plain reads take neither lock and rely on the file being replaced whole.
 */
#include "pellix/cli/config.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/text.h"
#include "pellix/cli/home.h"
#include "pellix/cli/providers.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/message.h"
#include "pellix/tui/input_layout.h"

namespace pellix::cli {

namespace text = talmo::base::text;
namespace fsx = talmo::base::fs;

namespace {

// Serialises every load-modify-save of config.json in this process.
std::mutex& ConfigMutex() {
  static std::mutex mu;
  return mu;
}

// Other pellix processes (a second session, the bot daemon) change the same file: an exclusive
// flock on the harness home serialises their load-modify-save steps with ours. The home is
// created (0755) when missing, as the save would.
base::Result<talmo::base::Fd> LockHome() {
  const std::string home = PellixHome();
  if (auto r = fsx::MkdirAll(home, 0755); !r) return base::Fail(std::move(r).error());
  int raw;
  do {
    // The directory is locked, not config.json: a save renames a new file over the old one, and a
    // lock on the replaced file would not hold off a process that opens the new one. O_CLOEXEC
    // keeps the descriptor, and the lock with it, out of programs this process executes.
    raw = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(base::ErrnoError("open " + home, errno));
  talmo::base::Fd fd(raw);
  if (auto r = fsx::LockFd(fd.get(), fsx::LockMode::kExclusive, home); !r) return base::Fail(std::move(r).error());
  return fd;
}

// Three-way result: true or false for a listed word, nullopt when the variable is unset or holds
// anything else, so that the caller falls back to the stored setting. Case and surrounding blanks
// do not matter: " On " matches "on".
std::optional<bool> EnvSwitch(const char* name, std::initializer_list<std::string_view> on,
                              std::initializer_list<std::string_view> off) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string v = text::ToLower(text::TrimSpace(raw));
  for (auto w : on) {
    if (v == w) return true;
  }
  for (auto w : off) {
    if (v == w) return false;
  }
  return std::nullopt;
}

}  // namespace

// The environment wins in both directions: PELLIX_FLAT_TOOLS=box gives false even when the file
// says "flat". In the file, any word but "flat" means not flat.
bool Config::FlatToolRender() const {
  if (auto v = EnvSwitch("PELLIX_FLAT_TOOLS", {"1", "on", "yes", "flat", "true"},
                         {"0", "no", "off", "box", "false"})) {
    return *v;
  }
  return text::ToLower(text::TrimSpace(ToolRender)) == "flat";
}

bool Config::CompactUserInput() const {
  if (auto v = EnvSwitch("PELLIX_COMPACT_INPUT", {"1", "on", "yes", "true", "compact"},
                         {"0", "no", "off", "false", "bubble"})) {
    return *v;
  }
  return CompactInput.value_or(false);
}

base::Result<Config> LoadConfig(Config* partial) {
  // Cleared first, so a missing file or a read error does not leave the caller's earlier contents
  // in it.
  if (partial != nullptr) *partial = Config{};
  auto data = fsx::ReadFile(ConfigPath());
  if (!data) {
    // Counts as success, which lets the first UpdateConfig on a new home start from an empty
    // record and create the file.
    if (data.error().Is(base::ErrorKind::kNotFound)) return Config{};
    return base::Fail(std::move(data).error());
  }
  auto c = DecodeConfig(*data, partial);
  if (!c) return base::Fail(base::Wrap("parse config", std::move(c).error()));
  return c;
}

// Takes no lock itself. UpdateConfig and ValidateAndRepairConfig hold both locks around it; saving
// a record loaded earlier without them would overwrite whatever was changed since.
base::Result<void> SaveConfig(const Config& c) {
  const std::string home = PellixHome();
  if (auto r = fsx::MkdirAll(home, 0755); !r) return r;
  // A config.json kept as a link (dotfile managers) stays a link; its target is replaced.
  return fsx::WriteFileAtomic(ConfigPath(), EncodeConfig(c), 0644, fsx::LinkPolicy::kWriteTarget);
}

base::Result<void> UpdateConfig(const std::function<bool(Config&)>& change) {
  // The mutex is not recursive, so `change` must not call UpdateConfig or a settings setter.
  std::lock_guard lock(ConfigMutex());
  auto held = LockHome();
  if (!held) return base::Fail(std::move(held).error());
  // Loaded only after both locks are held, so the callback sees the latest saved state. A file
  // that does not parse ends the update here and is not overwritten with defaults.
  auto c = LoadConfig();
  if (!c) return base::Fail(std::move(c).error());
  if (!change(*c)) return {};
  return SaveConfig(*c);
}

bool AutoSwarmEnabled() {
  auto c = LoadConfig();
  return c && c->AutoSwarmEnabled.value_or(false);
}

bool isGatewayRoutedModelID(std::string_view id) {
  return text::TrimSpace(id).find('/') != std::string_view::npos;
}

void ValidateAndRepairConfig() { ValidateAndRepairConfig(std::cerr); }

void ValidateAndRepairConfig(std::ostream& err) {
  std::lock_guard lock(ConfigMutex());
  auto loaded = LoadConfig();
  if (!loaded) {
    err << "pellix: config.json: " << loaded.error().Text() << " (using defaults)\n";
    return;
  }
  // The repairs go into a copy; `loaded` stays as read, for the comparison before saving.
  Config c = *loaded;
  bool changed = false;
  // An empty provider is a valid state and is left alone. Resetting an unknown one also drops its
  // model, which makes the model check below skip.
  if (!c.Provider.empty() && !IsBuiltinProvider(c.Provider) &&
      !pellix::provider::CustomProviders().contains(c.Provider)) {
    err << "pellix: config.json: unknown provider " << text::Quote(c.Provider) << " reset to \"anthropic\"\n";
    c.Provider = "anthropic";
    c.Model.clear();
    changed = true;
  }
  if (!c.Provider.empty() && !c.Model.empty() && !pellix::provider::FindModel(c.Provider, c.Model)) {
    const bool gateway = c.Provider == "openrouter" || c.Provider == "cloudflare-ai-gateway";
    // A gateway model such as "vendor/model" is accepted without a catalog entry; an id without a
    // slash is still checked.
    if (!(gateway && isGatewayRoutedModelID(c.Model))) {
      auto anywhere = pellix::provider::FindModel("", c.Model);
      if (!anywhere) {
        // An ollama model that the catalog lists nowhere is kept. One listed under another
        // provider still falls into the branch below and is switched.
        if (c.Provider != "ollama") {
          const std::string next = defaultModelForProvider(c.Provider);
          err << "pellix: config.json: model " << text::Quote(c.Model) << " not found in the active catalog; switched to "
              << text::Quote(next) << "\n";
          c.Model = next;
          changed = true;
        }
      } else {
        const std::string next = defaultModelForProvider(c.Provider);
        err << "pellix: config.json: model " << text::Quote(c.Model) << " belongs to provider "
            << text::Quote(anywhere->provider) << " (config has provider=" << text::Quote(c.Provider)
            << "); switched model to " << text::Quote(next) << "\n";
        c.Model = next;
        changed = true;
      }
    }
  }
  if (!changed) return;
  // Saved under the home lock, and only over the file as it was read: a change another process
  // made meanwhile is kept (the next start checks again).
  auto held = LockHome();
  if (!held) {
    err << "pellix: config.json: failed to persist repair: " << held.error().Text() << "\n";
    return;
  }
  // Loaded and saved directly, because UpdateConfig would lock ConfigMutex again on this thread.
  auto now = LoadConfig();
  if (!now || EncodeConfig(*now) != EncodeConfig(*loaded)) return;
  if (auto r = SaveConfig(c); !r) {
    err << "pellix: config.json: failed to persist repair: " << r.error().Text() << "\n";
  }
}

// ---- Settings store ------------------------------------------------------------------------

namespace {

// Turning a setting off stores an explicit false, which stays distinct from a setting that was
// never chosen (nullopt).
base::Result<void> SetFlag(std::optional<bool> Config::*field, bool on) {
  return UpdateConfig([&](Config& c) {
    c.*field = on;
    return true;
  });
}

base::Result<void> SetText(std::string Config::*field, std::string value) {
  return UpdateConfig([&](Config& c) {
    c.*field = value;
    return true;
  });
}

}  // namespace

base::Result<void> configSettingsStore::SetAutoSwarm(bool on) { return SetFlag(&Config::AutoSwarmEnabled, on); }
base::Result<void> configSettingsStore::SetCompactMode(bool on) { return SetFlag(&Config::CompactMode, on); }
base::Result<void> configSettingsStore::SetInlineImages(bool on) {
  return SetFlag(&Config::InlineImagesEnabled, on);
}
base::Result<void> configSettingsStore::SetJailByDefault(bool on) { return SetFlag(&Config::JailByDefault, on); }
base::Result<void> configSettingsStore::SetRecursiveFileSuggest(bool on) {
  return SetFlag(&Config::RecursiveFileSuggest, on);
}
base::Result<void> configSettingsStore::SetRespectGitignore(bool on) {
  return SetFlag(&Config::RespectGitignore, on);
}

base::Result<void> configSettingsStore::SetQuickModelShortcut(int slot, std::string_view provider,
                                                              std::string_view model) {
  if (slot < 1 || slot > 9) return {};
  return UpdateConfig([&](Config& c) {
    auto& list = c.QuickModelShortcuts;
    // Slot n lives at index n-1. With one entry stored, setting slot 4 grows the list to four and
    // leaves slots 2 and 3 empty; emptying slot 4 later trims it back to one. Empty slots in the
    // middle stay, since removing them would renumber those after them.
    if (list.size() < static_cast<size_t>(slot)) list.resize(static_cast<size_t>(slot));
    list[static_cast<size_t>(slot - 1)] = QuickModelShortcut{std::string(provider), std::string(model)};
    while (!list.empty() && list.back().Provider.empty() && list.back().Model.empty()) list.pop_back();
    return true;
  });
}

base::Result<void> configSettingsStore::SetReasoning(std::string_view level) {
  return SetText(&Config::Reasoning, pellix::provider::NormalizeReasoning(level));
}

base::Result<void> configSettingsStore::SetTUIInputStyle(std::string_view style) {
  std::string v = pellix::tui::NormalizeInputStyle(style);
  // "plain" is stored as the empty string, the same state as a config in which no style was ever
  // set. The two position setters below do this with "above_input".
  if (v == "plain") v.clear();
  return SetText(&Config::TUIInputStyle, std::move(v));
}

base::Result<void> configSettingsStore::SetTUIStatusPosition(std::string_view position) {
  std::string v = pellix::tui::NormalizeStatusPosition(position);
  if (v == "above_input") v.clear();
  return SetText(&Config::TUIStatusPosition, std::move(v));
}

base::Result<void> configSettingsStore::SetTUIWorkingPosition(std::string_view position) {
  std::string v = pellix::tui::NormalizeWorkingPosition(position);
  if (v == "above_input") v.clear();
  return SetText(&Config::TUIWorkingPosition, std::move(v));
}

base::Result<void> configSettingsStore::SetTheme(std::string_view name) {
  // "auto" becomes the empty string, which stands for automatic detection; other names are stored
  // as given, without a check.
  return SetText(&Config::Theme, name == "auto" ? std::string() : std::string(name));
}

}  // namespace pellix::cli
