/*
 * Builds terminal rows as strings, with colours from the theme and bold from raw escape codes, and
 * picks one key hint from the environment. Nothing is kept between calls, and an empty list of
 * rows means there is nothing to draw.
 */
#include "pellix/modes/banners.h"

#include <cstdlib>
#include <string_view>

#include "pellix/modes/dialog_frame.h"

namespace pellix::modes {

namespace {

constexpr std::string_view kBold = "\x1b[1m";
// Code 22 ends bold alone and leaves the colour in force, so bold text can sit inside a coloured
// span; a full reset would end that colour too.
constexpr std::string_view kBoldOff = "\x1b[22m";

std::string bold(std::string_view s) {
  std::string out(kBold);
  out += s;
  out += kBoldOff;
  return out;
}

// Folds only A to Z, whatever the locale: "VSCode" equals "vscode", while bytes outside ASCII must
// match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> welcomeBanner(const std::string& version, bool showVersion, const tui::Theme& theme) {
  std::string title = "pellix. yet another coding agent harness.";
  if (showVersion && !version.empty()) title = "pellix (" + version + "). yet another coding agent harness.";
  return {
      theme.FG256(theme.Assistant, "▌ ") + theme.FG256(theme.Assistant, bold(title)),
      theme.FG256(theme.Muted, "  ask anything, or type /help to see commands."),
      "",
  };
}

// `width` shapes only the header and the rule; the text rows between them are not wrapped or cut
// to it.
std::vector<std::string> renderUpdateBanner(const UpdateInfo& info, int width, const tui::Theme& theme) {
  if (!info.Available) return {};
  const int w = theme.Warning;
  std::vector<std::string> out;
  out.push_back(frameHeaderColor("update available", width, w, theme));
  out.emplace_back();
  out.push_back("  " + theme.FG256(w, bold("pellix " + info.Latest + " is available (you're on " + info.Current + ").")));
  out.emplace_back();
  out.push_back("  " + theme.FG256(theme.Muted, "run: ") + theme.FG256(w, "pellix update"));
  if (!info.URL.empty()) out.push_back("  " + theme.FG256(theme.Muted, "changelog: ") + theme.FG256(w, info.URL));
  out.emplace_back();
  out.push_back(frameRuleColor(width, w, theme));
  out.emplace_back();
  return out;
}

std::string slideBackChordHint() {
  const char* tp = std::getenv("TERM_PROGRAM");
  if (tp != nullptr && equalFoldASCII(tp, "vscode")) return "Option+Shift+↑";
  return "Option+↑";
}

}  // namespace pellix::modes
