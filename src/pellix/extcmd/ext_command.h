// "pellix ext": manages installed extensions without starting an agent. Extensions live in the
// global directory "extensions" under the harness home and in the project's
// ".pellix/extensions"; installs always go to the global one. Extension names given on the
// command line are single path elements, and Git never takes a source for an option.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellix::extcmd {

namespace base = talmo::base;

// What the commands work with; tests replace each part.
struct ExtEnv {
  std::string home;             // empty: the harness home
  std::optional<std::string> cwd;  // nullopt: the working directory
  std::ostream* out = nullptr;  // nullptr: standard output
  std::ostream* err = nullptr;  // nullptr: standard error
  std::istream* in = nullptr;   // nullptr: standard input
};

// The "ext" family: nullopt unless the first word is "ext".
std::optional<base::Result<void>> runExtCommand(const std::vector<std::string>& words, std::string_view version);
std::optional<base::Result<void>> runExtCommandWith(const std::vector<std::string>& words, std::string_view version,
                                                    const ExtEnv& env);

std::string ExtUsageText();

// A listing row.
struct row {
  std::string Scope, Name, Version, Enabled, Language, Dir;
};

// A doctor row from the files alone.
struct extDoctorStaticRow {
  std::string Scope;
  std::string Name;
  std::string Version;
  bool Enabled = true;
  std::string Dir;
  std::string Exec;
  bool Theme = false;
  std::string Manifest;
  std::string Error;
  bool Shadowed = false;
};

// What the extension host reported of one loaded extension.
struct ExtensionDiagnostic {
  struct Entry {
    std::string Name;
    bool Active = false;
  };
  std::string Name, Version, Dir, LogPath;
  bool ThemeOnly = false, Ready = false, AutoReady = false, ReadyTimedOut = false;
  std::vector<Entry> Commands, Tools;
  std::vector<std::string> Messages;
};

base::Result<void> extList(const ExtEnv& env);
base::Result<void> extDoctor(const ExtEnv& env, std::string_view version);
std::vector<extDoctorStaticRow> scanExtDoctorStatic(const ExtEnv& env);
void printExtDoctorRow(std::ostream& w, const extDoctorStaticRow& r, const ExtensionDiagnostic* diag,
                       const ExtEnv& env);
// "logs/ext-<name>.log" under the home; empty when the name or the home is empty.
std::string extDoctorLogPath(const ExtEnv& env, std::string_view name);
base::Result<void> extLogs(const ExtEnv& env, const std::vector<std::string>& args);
base::Result<void> extToggle(const ExtEnv& env, const std::vector<std::string>& args, bool enable);
base::Result<void> extRemove(const ExtEnv& env, const std::vector<std::string>& args);
base::Result<void> extInstall(const ExtEnv& env, const std::vector<std::string>& args);

// Scope ("global", "project") to directory; a scope is absent when its base is unknown.
std::map<std::string, std::string> extensionDirs(const ExtEnv& env);
base::Result<std::string> findExtensionDir(const ExtEnv& env, std::string_view name);
// Copies a tree, leaving out ".git" directories and what the source's ".gitignore" excludes.
base::Result<void> copyDir(const std::filesystem::path& src, const std::filesystem::path& dst);

// The manifest with `enabled` set: members sorted, two-space indentation, a final line break.
base::Result<std::string> SetManifestEnabled(std::string_view manifest, bool enable);

}  // namespace pellix::extcmd
