/*
 * Builds the shell's styles from one theme. DefaultStyles fills a Styles record by chaining
 * setters from one constant empty Style, so a field carries just the attributes named on its own
 * line. The record also keeps a copy of the theme, and the methods below read it to make further
 * styles when called. Assigning another Theme to a finished record would therefore change the
 * methods' results but not the stored fields; a full change of theme takes a new DefaultStyles
 * call.
 */
#include "ui/styles.h"

namespace talmo::ui {

using tuiapp::NormalBorder;
using tuiapp::RoundedBorder;

// Takes nothing from screen state, so calling it again with an equal theme builds the same styles.
Styles DefaultStyles(const ui::Theme& t) {
  const Style none;
  Styles s;
  s.Theme = t;
  s.App = none.Background(t.Background).Foreground(t.Text).Padding(1);
  s.Title = none.Foreground(t.Primary).Bold().MarginBottom(1).PaddingLeft(1).PaddingRight(1);
  s.Subtitle = none.Foreground(t.Secondary).MarginBottom(1);
  s.Header = none.Foreground(t.Primary).Bold().PaddingBottom(1);
  s.Text = none.Foreground(t.Text);
  s.Bold = none.Foreground(t.Text).Bold();
  s.Italic = none.Foreground(t.Text).Italic();
  s.Subtle = none.Foreground(t.Subtle);
  s.Error = none.Foreground(t.Error);
  s.Success = none.Foreground(t.Success);
  s.Warning = none.Foreground(t.Warning);
  // Theme has no colour of its own for information, so it shares Secondary with Subtitle and
  // KeyBinding.
  s.Info = none.Foreground(t.Secondary);
  s.Panel = none.BorderStyle(RoundedBorder()).BorderForeground(t.HighlightMed).Padding(1).MarginRight(2);
  s.Dialog = none.BorderStyle(RoundedBorder()).BorderForeground(t.Primary).Padding(1);
  s.DialogTitle = none.Foreground(t.Primary).Bold().PaddingBottom(1).Width(50);
  s.DialogContent = none.PaddingTop(1).PaddingBottom(1);
  s.DialogFooter = none.PaddingTop(1);
  // The three input states have the same border shape and padding and differ just in border
  // colour, so gaining focus or showing an error does not move the layout.
  s.Input = none.BorderStyle(RoundedBorder()).BorderForeground(t.HighlightMed).Padding(0, 1);
  s.InputFocused = none.BorderStyle(RoundedBorder()).BorderForeground(t.Primary).Padding(0, 1);
  s.InputError = none.BorderStyle(RoundedBorder()).BorderForeground(t.Error).Padding(0, 1);
  s.Label = none.Foreground(t.Text).Bold();
  s.Button = none.Foreground(t.Text).Background(t.HighlightMed).Padding(0, 3).MarginRight(1).Bold();
  s.ButtonPrimary = none.Foreground(t.Text).Background(t.Primary).Padding(0, 3).MarginRight(1).Bold();
  s.ButtonSecondary = none.Foreground(t.Text).Background(t.Secondary).Padding(0, 3).MarginRight(1).Bold();
  s.ButtonDisabled = none.Foreground(t.Subtle).Background(t.HighlightLow).Padding(0, 3).MarginRight(1);
  s.List = none.BorderStyle(RoundedBorder()).BorderForeground(t.HighlightMed).Padding(0);
  s.ListItem = none.PaddingLeft(2).PaddingRight(2);
  s.ListItemSelected = none.Foreground(t.Text).Background(t.Primary).PaddingLeft(2).PaddingRight(2);
  s.ListTitle = none.Foreground(t.Text).Bold();
  s.ListDescription = none.Foreground(t.Subtle);
  s.Table = none.BorderStyle(RoundedBorder());
  s.TableHeader = none.Foreground(t.Primary).Bold().PaddingLeft(1).PaddingRight(1);
  s.TableCell = none.PaddingLeft(1).PaddingRight(1);
  // Left plain on purpose of contrast: the alternate row adds a background and nothing else.
  s.TableRow = none;
  s.TableRowAlt = none.Background(t.HighlightLow);
  s.TableBorder = none.Foreground(t.HighlightMed);
  s.HelpText = none.Foreground(t.Subtle);
  s.KeyBinding = none.Foreground(t.Secondary).Bold();
  return s;
}

Style Styles::GlowText() const { return Style().Foreground(Theme.Primary).Bold(); }

// Same border and padding as CardInactive, so switching a card changes its colour and not its
// size.
Style Styles::CardActive() const {
  return Style().BorderStyle(NormalBorder()).BorderForeground(Theme.HighlightHi).Padding(1);
}

Style Styles::CardInactive() const {
  return Style().BorderStyle(NormalBorder()).BorderForeground(Theme.Tertiary).Padding(1);
}

Style Styles::ActiveTab() const { return Style().Foreground(Theme.Primary).Bold().Padding(0, 1); }

Style Styles::InactiveTab() const { return Style().Foreground(Theme.Subtle).Padding(0, 1); }

Style Styles::BannerTalmo() const { return Style().Foreground("#1E3A8A").Bold(); }

Style Styles::BannerCli() const { return Style().Foreground("#FFFFFF").Bold(); }

// Both branches use the same padding, which keeps a line's text in place as focus moves.
Style Styles::FocusIndicator(bool focused) const {
  if (focused) return Style().Background(Theme.Primary).Foreground(Theme.Background).Bold().Padding(0, 1);
  return Style().Foreground(Theme.Subtle).Padding(0, 1);
}

}  // namespace talmo::ui
