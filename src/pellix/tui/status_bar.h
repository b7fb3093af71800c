// The status rows beside the prompt editor: model, thinking level, token counters, cost,
// context use, working directory and mode flags, broken up when the terminal is narrow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/provider/message.h"
#include "pellix/tui/theme.h"

namespace pellix::tui {

struct StatusBarInfo {
  ::pellix::tui::Theme Theme;
  std::string Provider;
  std::string Model;
  std::string Reasoning;  // configured thinking level, free text
  std::string Working;    // the working indicator line when it shares the status position
  std::string CWD;
  bool Jailed = false;
  bool NoYolo = false;
  provider::Usage Usage;  // the session's cumulative usage
  bool Subscription = false;
  int64_t ContextTokens = 0;
  int64_t ContextWindow = 0;  // 0 when the catalog does not list the model
  bool AutoCompacting = false;
  bool TelegramActive = false;
  int Width = 0;  // 0 or less: rows are never broken
};

// One to five rows, top first; each begins with two blanks.
std::vector<std::string> StatusBar(const StatusBarInfo& info);

std::vector<std::string> appendWrappedStatusLines(std::vector<std::string> rows,
                                                  std::string_view indent, std::string_view model,
                                                  std::string_view thinking,
                                                  std::string_view stats, int width,
                                                  const Theme& theme);
std::string thinkingLevelLabel(std::string_view level);
// The context text ("75.0%/200k") and its colour.
std::pair<std::string, int> contextUsage(int64_t used, int64_t window, const Theme& theme);
std::string formatTokens(int64_t count);
std::string shortenHome(std::string_view path);
int thinkingStatusColor(std::string_view thinking, const Theme& theme);

}  // namespace pellix::tui
