// The harness's "config.json": the user's default provider, model and interface choices. Every
// reader loads the file afresh; every writer loads, changes and saves the whole record, under one
// process-wide lock, through a temporary file renamed over the old one, so concurrent settings
// changes never lose each other and a crash never leaves a half-written file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellix::cli {

namespace base = talmo::base;

struct QuickModelShortcut {
  std::string Provider;
  std::string Model;
  bool operator==(const QuickModelShortcut&) const = default;
};

struct Config {
  std::string Provider;
  std::string Model;
  std::string Reasoning;
  std::optional<double> Temperature;  // held as written; the value a 32-bit float was given
  std::string Theme;                  // empty: automatic detection
  std::string ToolRender;
  std::optional<bool> CompactInput;
  std::vector<QuickModelShortcut> QuickModelShortcuts;  // slots 1..9 in order
  std::optional<bool> InlineImagesEnabled;
  std::optional<bool> AutoSwarmEnabled;
  std::optional<bool> JailByDefault;
  std::optional<bool> RecursiveFileSuggest;
  std::optional<bool> RespectGitignore;
  std::optional<bool> CompactMode;
  std::string TUIInputStyle;
  std::string TUIStatusPosition;
  std::string TUIWorkingPosition;
  bool Insecure = false;
  std::string LastChangelogShown;

  // The settings in force after the PELLIX_FLAT_TOOLS and PELLIX_COMPACT_INPUT overrides.
  bool FlatToolRender() const;
  bool CompactUserInput() const;

  bool operator==(const Config&) const = default;
};

// The file's bytes: two-space indentation, no final line break.
std::string EncodeConfig(const Config& c);
// A parse error comes with the fields decoded before it.
base::Result<Config> DecodeConfig(std::string_view text, Config* partial = nullptr);

// A missing file is the empty record. A read error is returned as it is; bad JSON as
// "parse config: <cause>", with `partial` (when given) holding what was decoded before it.
base::Result<Config> LoadConfig(Config* partial = nullptr);
// Creates the home (0755) and replaces the file (0644) atomically.
base::Result<void> SaveConfig(const Config& c);
// Load, change, save as one step under the process-wide configuration lock and an exclusive
// flock on the harness home (against other processes). `change` returns whether anything
// changed; nothing is written when it did not, or when loading or locking failed.
base::Result<void> UpdateConfig(const std::function<bool(Config&)>& change);

// auto_swarm_enabled of the stored file; false when it cannot be read or the key is absent.
bool AutoSwarmEnabled();

// Checks provider and model of config.json against the provider list and the active catalog,
// repairs them and reports each repair on standard error ("pellix: config.json: ...").
void ValidateAndRepairConfig();
// The same, reporting to `err`.
void ValidateAndRepairConfig(std::ostream& err);

// True when the id, trimmed, contains "/" (a gateway-routed "vendor/model" id).
bool isGatewayRoutedModelID(std::string_view id);

// The interactive settings dialog's store: each setter is one UpdateConfig. Stateless.
class configSettingsStore {
 public:
  base::Result<void> SetAutoSwarm(bool on);
  base::Result<void> SetCompactMode(bool on);
  base::Result<void> SetInlineImages(bool on);
  base::Result<void> SetJailByDefault(bool on);
  // Slots outside 1..9 are ignored without an error and without touching the file.
  base::Result<void> SetQuickModelShortcut(int slot, std::string_view provider, std::string_view model);
  base::Result<void> SetReasoning(std::string_view level);
  base::Result<void> SetRecursiveFileSuggest(bool on);
  base::Result<void> SetRespectGitignore(bool on);
  base::Result<void> SetTUIInputStyle(std::string_view style);
  base::Result<void> SetTUIStatusPosition(std::string_view position);
  base::Result<void> SetTUIWorkingPosition(std::string_view position);
  base::Result<void> SetTheme(std::string_view name);
};

}  // namespace pellix::cli
