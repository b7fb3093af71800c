// The welcome banner over an empty transcript, the update banner shown while a newer release
// exists, and the key chord that slides a queued prompt back into the editor.
#pragma once

#include <string>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::modes {

// What the update check found.
struct UpdateInfo {
  std::string Current;
  std::string Latest;
  bool Available = false;
  std::string URL;
  bool operator==(const UpdateInfo&) const = default;
};

// The release notes delivered once at start.
struct ChangelogPayload {
  std::string Version;
  std::string Body;  // Markdown
  std::string URL;
  bool operator==(const ChangelogPayload&) const = default;
};

// Three lines: the title bar, the hint, an empty line.
std::vector<std::string> welcomeBanner(const std::string& version, bool showVersion, const tui::Theme& theme);
// No lines unless an update is available; else eight lines, nine with a URL.
std::vector<std::string> renderUpdateBanner(const UpdateInfo& info, int width, const tui::Theme& theme);
// "Option+Shift+↑" under TERM_PROGRAM "vscode" in any case; else "Option+↑".
std::string slideBackChordHint();

}  // namespace pellix::modes
