// Theme files others wrote: reading never fails on bad values inside the overrides, and the
// theme laid over a built-in base keeps every palette index within 0-255, so no colour sequence
// carries an index outside the palette.
#include <string>

#include "fuzz_support.h"
#include "pellix/tui/theme.h"
#include "pellix/tui/theme_files.h"

namespace tui = pellix::tui;

namespace {

bool InPalette(int n) { return n >= 0 && n <= 255; }

bool ColourInRange(const tui::TerminalColor& c) {
  return InPalette(c.Index) && InPalette(c.R) && InPalette(c.G) && InPalette(c.B);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  auto file = tui::parseThemeFile(text);
  if (!file) return 0;
  const tui::ThemeFileColorModes& c = file->Colors;
  for (const tui::Theme* base : {&tui::DarkTheme(), &tui::LightTheme()}) {
    tui::Theme t = tui::applyThemeOverrides(*base, file->Overrides);
    t = tui::applyThemeOverrides(t, c.Base);
    if (c.HasDark) t = tui::applyThemeOverrides(t, c.Dark);
    if (c.HasLight) t = tui::applyThemeOverrides(t, c.Light);
    for (int n : {t.FG, t.Muted, t.Accent, t.User, t.UserBubbleFG, t.Assistant, t.Tool, t.ToolOut, t.Error,
                  t.Warning, t.Spinner, t.ThinkingMax, t.SelectionBG, t.SelectionFG}) {
      TALMO_FUZZ_CHECK(InPalette(n), std::to_string(n), text);
    }
    TALMO_FUZZ_CHECK(ColourInRange(t.UserBubbleBG), tui::sgrBGColor(t.UserBubbleBG), text);
    if (t.Background) TALMO_FUZZ_CHECK(ColourInRange(*t.Background), tui::sgrBGColor(*t.Background), text);
    TALMO_FUZZ_CHECK(!t.SpinnerFrames.empty() && t.SpinnerIntervalMS > 0, text);
    (void)t.UserBubbleRow("x", 10);
  }
  return 0;
}
