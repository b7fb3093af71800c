/*
 * Composes the status rows from one snapshot of session data and keeps nothing between calls. The
 * small formatters turn counts, the thinking level, context use and the directory into short
 * texts, and an empty text means the item is left out. StatusBar joins them into one candidate
 * row, measures it in screen cells and moves to a layout with more rows only when that row is too
 * wide. The directory row comes last in each layout.
 */
#include "pellix/tui/status_bar.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::tui {

namespace base = talmo::base;

// One decimal is kept below ten units of a suffix and none above: 1500 gives "1.5k", while 12500
// gives (12500 + 500) / 1000, so "13k".
std::string formatTokens(int64_t n) {
  if (n < 0) return "0";
  if (n < 1000) return fmt::format("{}", n);
  if (n < 10000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000);
  if (n < 1000000) return fmt::format("{}k", (n + 500) / 1000);
  if (n < 10000000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000);
  return fmt::format("{}M", (n + 500000) / 1000000);
}

// An empty result means thinking is off, and StatusBar then shows no thinking text. Case and outer
// blanks do not matter: " Off " gives "".
std::string thinkingLevelLabel(std::string_view level) {
  const std::string v = base::text::ToLower(base::text::TrimSpace(level));
  if (v.empty() || v == "off" || v == "no" || v == "none" || v == "false" || v == "disabled") {
    return "";
  }
  if (v == "min" || v == "minimal" || v == "minimum") return "minimal";
  if (v == "xhigh" || v == "maximum") return "xhigh";
  return v;  // "max" and every other level show as written
}

// The limits are strict: exactly 70% is still muted and exactly 90% still a warning. 150000 of
// 200000 gives "75.0%/200k" in the warning colour. Without a window only the count is shown, and
// with neither the text is empty, which StatusBar takes as nothing to show.
std::pair<std::string, int> contextUsage(int64_t used, int64_t window, const Theme& theme) {
  if (window > 0) {
    const double p = static_cast<double>(used) / static_cast<double>(window) * 100;
    const int colour = p > 90 ? theme.Error : (p > 70 ? theme.Warning : theme.Muted);
    return {fmt::format("{:.1f}%/{}", p, formatTokens(window)), colour};
  }
  if (used > 0) return {formatTokens(used), theme.Muted};
  return {"", theme.Muted};
}

std::string shortenHome(std::string_view path) {
  if (path.empty()) return "";
  auto home = base::fs::HomeDir();
  if (!home || home->empty()) return std::string(path);
  const std::string h = home->string();
  if (path == h) return "~";
  // The slash test keeps a sibling with the same beginning out: with home "/home/al",
  // "/home/al/src" becomes "~/src" but "/home/alice" stays whole.
  if (path.size() > h.size() && path.starts_with(h) && path[h.size()] == '/') {
    return "~" + std::string(path.substr(h.size()));
  }
  return std::string(path);
}

int thinkingStatusColor(std::string_view thinking, const Theme& theme) {
  // Matches the end of the "thinking: max" text that StatusBar builds, so a change to that wording
  // must be made here too. A configured "maximum" has become "xhigh" by then and stays muted.
  return thinking.size() >= 5 && thinking.ends_with(": max") ? theme.ThinkingMax : theme.Muted;
}

// Adds to the rows passed in and returns them, so a caller with rows already placed moves them in.
// Model and thinking share a row when indent and text fit exactly or better; otherwise each gets
// its own. The stats take one further row, which is not broken again.
std::vector<std::string> appendWrappedStatusLines(std::vector<std::string> rows,
                                                  std::string_view indent, std::string_view model,
                                                  std::string_view thinking,
                                                  std::string_view stats, int width,
                                                  const Theme& theme) {
  const std::string in(indent);
  if (!thinking.empty()) {
    const int colour = thinkingStatusColor(thinking, theme);
    const std::string joint = std::string(model) + "  " + std::string(thinking);
    if (width <= 0 || visibleWidth(in + joint) <= width) {
      rows.push_back(in + theme.FG256(colour, joint));
    } else {
      rows.push_back(in + theme.FG256(theme.Muted, model));
      rows.push_back(in + theme.FG256(colour, thinking));
    }
  } else {
    rows.push_back(in + theme.FG256(theme.Muted, model));
  }
  if (!stats.empty()) rows.push_back(in + theme.FG256(theme.Muted, stats));
  return rows;
}

std::vector<std::string> StatusBar(const StatusBarInfo& info) {
  const Theme& theme = info.Theme;
  const provider::Usage& u = info.Usage;

  std::vector<std::string> parts;
  if (u.input_tokens > 0) parts.push_back("↑" + formatTokens(u.input_tokens));
  if (u.output_tokens > 0) parts.push_back("↓" + formatTokens(u.output_tokens));
  if (u.cache_read_tokens > 0) parts.push_back("R" + formatTokens(u.cache_read_tokens));
  if (u.cache_write_tokens > 0) parts.push_back("W" + formatTokens(u.cache_write_tokens));
  // A subscription shows its cost even at zero, as "$0.000 (sub)"; without one a zero cost is left
  // out.
  if (u.cost_usd > 0 || info.Subscription) {
    parts.push_back(fmt::format("${:.3f}", u.cost_usd) + (info.Subscription ? " (sub)" : ""));
  }
  if (auto [ctx, colour] = contextUsage(info.ContextTokens, info.ContextWindow, theme);
      !ctx.empty()) {
    // Added before colouring, so the mark takes the colour of the context text. The escapes now
    // inside stats do no harm to the layout, because visibleWidth skips them.
    if (info.AutoCompacting) ctx += " (auto)";
    parts.push_back(theme.FG256(colour, ctx));
  }
  std::string stats;
  for (const std::string& p : parts) {
    if (!stats.empty()) stats.push_back(' ');
    stats += p;
  }

  const std::string model = fmt::format("({}) {}", info.Provider, info.Model);
  const std::string label = thinkingLevelLabel(info.Reasoning);
  const std::string thinking = label.empty() ? "" : "thinking: " + label;
  std::string right = thinking;
  if (!stats.empty()) right += (right.empty() ? "" : "  ") + stats;
  const int colour = thinkingStatusColor(thinking, theme);

  // The model and right group as one row, without the working indicator.
  std::string model_row = "  " + theme.FG256(theme.Muted, model);
  if (!right.empty()) model_row += "  " + theme.FG256(colour, right);
  std::string first = "  ";
  if (!info.Working.empty()) first += info.Working + "  ";
  first += theme.FG256(theme.Muted, model);
  if (!right.empty()) first += "  " + theme.FG256(colour, right);

  std::string dir = shortenHome(info.CWD);
  std::string flags;
  if (info.NoYolo) flags += "yolo mode disabled ";
  if (info.Jailed) flags += "jailed ";
  if (info.TelegramActive) flags += "telegram connected ";
  // Each flag ends in a blank, so "jailed " and "~/src" join as "jailed - ~/src".
  if (!flags.empty() && !dir.empty()) dir = flags + "- " + dir;
  auto add_dir = [&](std::vector<std::string>& rows) {
    if (!dir.empty()) rows.push_back("  " + theme.FG256(theme.Muted, dir));
  };

  std::vector<std::string> rows;
  // The measure includes the working indicator, so a row can be too wide only because of it.
  const bool too_wide = info.Width > 0 && visibleWidth(first) > info.Width;
  // The indicator moves to a row of its own first, which may be enough: model_row is the same
  // content without it, and is broken up only if it is still too wide.
  if (too_wide && !info.Working.empty()) {
    rows.push_back("  " + info.Working);
    if (!right.empty() && visibleWidth(model_row) > info.Width) {
      rows = appendWrappedStatusLines(std::move(rows), "  ", model, thinking, stats, info.Width,
                                      theme);
    } else {
      rows.push_back(model_row);
    }
  } else if (too_wide && !right.empty()) {
    rows = appendWrappedStatusLines(std::move(rows), "  ", model, thinking, stats, info.Width,
                                    theme);
  } else {
    // Also reached when the model alone is too wide: there is nothing to split off, so the row
    // stays over the width.
    rows.push_back(first);
  }
  add_dir(rows);
  return rows;
}

}  // namespace pellix::tui
