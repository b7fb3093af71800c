// The shell's colour themes: twelve "#RRGGBB" colours chosen by name. Every screen of the shell
// picks its theme with GetThemeByName and draws through the Styles built from it (styles.h).
#pragma once

#include <string>
#include <string_view>

namespace talmo::ui {

struct Theme {
  std::string Primary;
  std::string Secondary;
  std::string Tertiary;
  std::string Success;
  std::string Warning;
  std::string Error;
  std::string Subtle;
  std::string HighlightLow;
  std::string HighlightMed;
  std::string HighlightHi;
  std::string Background;
  std::string Text;
  bool operator==(const Theme&) const = default;
};

// "dark", "brux", "light" and "high-contrast" (exact, case-sensitive); every other name, the
// empty one and "default" included, gives the default theme.
Theme GetThemeByName(std::string_view name);

}  // namespace talmo::ui
