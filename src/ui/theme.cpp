/*
 * Maps a theme name to its twelve colours by comparing the names in turn, with the last return
 * serving names that match none.
 */
#include "ui/theme.h"

namespace talmo::ui {

Theme GetThemeByName(std::string_view name) {
  if (name == "dark") {
    // The values are positional and follow the field order of Theme: here the seventh, "#6E6E6E",
    // is Subtle and the eleventh, "#121212", is Background. Reordering the fields would still
    // compile and recolour the themes.
    return Theme{"#BB86FC", "#03DAC6", "#3700B3", "#03DAC6", "#FFB74D", "#CF6679",
                 "#6E6E6E", "#2D2D2D", "#3D3D3D", "#4D4D4D", "#121212", "#FFFFFF"};
  }
  if (name == "brux") {
    return Theme{"#00B4D8", "#FFFFFF", "#1E3A8A", "#00B4D8", "#F2C94C", "#F25757",
                 "#6E6E6E", "#1B1B1B", "#1E3A8A", "#FFFFFF", "#131313", "#E2E2E2"};
  }
  if (name == "light") {
    return Theme{"#6200EE", "#03DAC6", "#3700B3", "#4CAF50", "#FB8C00", "#B00020",
                 "#9E9E9E", "#E0E0E0", "#BDBDBD", "#9E9E9E", "#FFFFFF", "#000000"};
  }
  if (name == "high-contrast") {
    return Theme{"#FFFF00", "#00FFFF", "#FF00FF", "#00FF00", "#FFFF00", "#FF0000",
                 "#FFFFFF", "#333333", "#666666", "#999999", "#000000", "#FFFFFF"};
  }
  return Theme{"#8AB4F8", "#2D79C7", "#00B4D8", "#73F59F", "#F2C94C", "#F25757",
               "#9B9B9B", "#3B3B3B", "#5C5C5C", "#7D7D7D", "#1E1E1E", "#FFFFFF"};
}

}  // namespace talmo::ui
