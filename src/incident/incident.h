// One agent incident as the incident notes keep it: which agent failed, how (its exit code and the
// error signature its output matched), the output line that triggered it and the last lines of
// output. Incidents become markdown notes in the user's notes vault, opened in the notes app.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace talmo::incident {

// The members the graph client's incident nodes read come first (callers build them in this order).
struct Incident {
  std::string ID;  // "INC-<yyyymmdd>-<8 characters of a random UUID>"
  std::string AgentName;
  std::string AgentType;
  int64_t ExitCode = 0;        // 0 for a signature incident
  std::string ErrorSignature;  // "PY_TRACEBACK", "EXIT_NON_ZERO", ...
  std::string TriggerLine;
  std::string Status;          // "DRAFT"
  base::SysTime Timestamp{};   // UTC
  std::string Environment;     // the agent's type
  double VXTBounty = 0;        // suggested bounty
  std::vector<std::string> LogSnapshot;  // at most the last kLogLines lines of output
  std::vector<std::string> Tags;
};

inline constexpr size_t kLogLines = 50;
inline constexpr std::string_view kExitSignature = "EXIT_NON_ZERO";
inline constexpr std::string_view kExitTrigger = "non-zero exit: process terminated";

// A new draft incident stamped with `clock`'s time; the log keeps the last kLogLines of `logs`.
Incident New(std::string_view agentName, std::string_view agentType, const std::vector<std::string>& logs,
             std::string triggerLine, std::string signature, int exitCode, base::Clock& clock = base::RealClock());

// The note's markdown: front matter, summary, placeholders and the raw output trace.
std::string RenderNote(const Incident& inc);

// The vault folder: "obsidian.vault_path" of the configuration, else ~/Documents/TALMOVault.
base::Result<std::string> VaultPath();

// Writes the note to "<vault>/Incidents/<ID>.md" (folders 0755, file 0666 before the umask) and
// returns its path.
base::Result<std::string> WriteToVault(const Incident& inc);

// "obsidian://open?file=<path relative to the vault>&vault=<vault name>", each value
// query-escaped; the vault name is "obsidian.vault_name", else "TALMOVault".
std::string ObsidianURI(const std::string& notePath);

// Hands ObsidianURI(notePath) to the desktop's opener without waiting; failures are ignored.
void OpenInObsidian(const std::string& notePath);

// What receives the URI: by default `xdg-open` with the URI as its one argument, started
// detached (stdin, stdout and stderr on /dev/null). Tests install their own; an empty function
// restores the default.
using URIOpener = std::function<void(const std::string& uri)>;
void SetURIOpener(URIOpener opener);
// The default opener, for tests that exercise it directly.
void OpenWithXdgOpen(const std::string& uri);

}  // namespace talmo::incident
