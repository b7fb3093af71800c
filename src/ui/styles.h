// The shell's style sheet: the styles every screen draws with, built from one Theme. A plain
// value: each screen keeps its own copy. The methods build further styles on demand and leave the
// record as it is.
#pragma once

#include "tuiapp/style.h"
#include "ui/theme.h"

namespace talmo::ui {

using tuiapp::Style;

struct Styles {
  ui::Theme Theme;
  Style App;
  Style Title;
  Style Subtitle;
  Style Header;
  Style Text;
  Style Bold;
  Style Italic;
  Style Subtle;
  Style Error;
  Style Success;
  Style Warning;
  Style Info;
  Style Panel;
  Style Dialog;
  Style DialogTitle;
  Style DialogContent;
  Style DialogFooter;
  Style Input;
  Style InputFocused;
  Style InputError;
  Style Label;
  Style Button;
  Style ButtonPrimary;
  Style ButtonSecondary;
  Style ButtonDisabled;
  Style List;
  Style ListItem;
  Style ListItemSelected;
  Style ListTitle;
  Style ListDescription;
  Style Table;
  Style TableHeader;
  Style TableCell;
  Style TableRow;
  Style TableRowAlt;
  Style TableBorder;
  Style HelpText;
  Style KeyBinding;

  // Headings, titles and highlighted labels.
  Style GlowText() const;
  Style CardActive() const;
  Style CardInactive() const;
  Style ActiveTab() const;
  Style InactiveTab() const;
  // The banner's two words keep their colours under every theme.
  Style BannerTalmo() const;
  Style BannerCli() const;
  // Selected lines and rows: the theme's background on its primary colour when focused.
  Style FocusIndicator(bool focused) const;
};

Styles DefaultStyles(const ui::Theme& theme);

}  // namespace talmo::ui
