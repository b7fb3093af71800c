// The session's catalog of built-in slash commands and key bindings, and what is drawn from it:
// the slash suggester (the matching commands under a partly typed command, extension commands
// after an "extensions" header) and the help block that /help puts into the chat.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::modes {

// One catalog row; a header row is shown but cannot be chosen.
struct slashCommand {
  std::string Name;  // with its leading "/"
  std::string Desc;
  bool Header = false;
  bool operator==(const slashCommand&) const = default;
};

struct keyBinding {
  std::string_view Key;
  std::string_view Desc;
};

// The 19 built-in commands in menu order (the hidden "/cd" is not among them).
const std::vector<slashCommand>& builtinSlashCommands();
const std::vector<keyBinding>& keyBindings();

class slashSuggester {
 public:
  // Rows PageUp and PageDown move.
  static constexpr int kPage = 8;

  // Extension commands; kept sorted by name.
  void SetExtra(std::vector<slashCommand> extra);
  void SetJailed(bool jailed) { jailed_ = jailed; }
  bool Jailed() const { return jailed_; }
  int Cursor() const { return cursor_; }

  std::vector<slashCommand> allCatalog() const;
  std::vector<slashCommand> matches(std::string_view input) const;
  bool Active(std::string_view input) const { return !matches(input).empty(); }
  std::vector<std::string> Render(std::string_view input, int width, const tui::Theme& theme);
  std::string Selection(std::string_view input);

  // The list the keys move in becomes the matches for `input` (as the next frame draws them).
  void Refresh(std::string_view input);
  void skipHeader(int step);
  void Up() { skipHeader(-1); }
  void Down() { skipHeader(1); }
  void PageUp();
  void PageDown();
  void Reset() { cursor_ = 0; }

 private:
  void clampCursor(const std::vector<slashCommand>& list);

  int cursor_ = 0;
  bool jailed_ = false;
  std::vector<slashCommand> extra_;
  std::vector<slashCommand> lastMatches_;
};

// The /help rows for a terminal `width` columns wide (at least 20).
std::vector<std::string> renderHelpBlock(int width, const tui::Theme& theme);

}  // namespace pellix::modes
