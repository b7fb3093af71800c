// Styled layout for the shell's screens: a Style is a value holding colours ("#RRGGBB" texts,
// sent as 24-bit SGR), bold, italic, padding, margin, width and height limits, alignment and a
// border per side with its colour; Render applies it to a block of text. JoinHorizontal,
// JoinVertical and Place arrange rendered blocks. Every measurement goes through the harness
// toolkit's width functions (tui::visibleWidth, tui::wrapANSILine, tui::truncateToWidth), so
// the shell and the harness agree on every cell.
//
// Render styles the text it is given as it is: text from outside the program goes through the
// toolkit's sanitiser before it gets here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::tuiapp {

// Where a block sits in the room around it: Top and Left are the start, Bottom and Right the end.
enum class Position { Top = 0, Left = 0, Center = 1, Bottom = 2, Right = 2 };

// The characters of a box; the joints are for tables drawn by callers.
struct Border {
  std::string Top, Bottom, Left, Right;
  std::string TopLeft, TopRight, BottomLeft, BottomRight;
  std::string MiddleLeft, MiddleRight, Middle, MiddleTop, MiddleBottom;
  bool operator==(const Border&) const = default;
};
// "╭" "╮" "╰" "╯" corners.
Border RoundedBorder();
// "┌" "┐" "└" "┘" corners.
Border NormalBorder();

enum Side { SideTop = 0, SideRight = 1, SideBottom = 2, SideLeft = 3 };

class Style {
 public:
  // Everything a style can hold; unset colours are empty, sizes 0.
  struct Props {
    std::string Foreground, Background;
    bool Bold = false, Italic = false, Reverse = false;
    std::array<int, 4> Padding{};  // by Side
    std::array<int, 4> Margin{};   // by Side
    int Width = 0, Height = 0, MaxWidth = 0, MaxHeight = 0;
    Position AlignHorizontal = Position::Left, AlignVertical = Position::Top;
    std::optional<tuiapp::Border> Border;
    std::array<bool, 4> BorderSides{};        // by Side; all false means all four
    std::array<std::string, 4> BorderColor{};  // foreground by Side
    bool operator==(const Props&) const = default;
  };

  // Each setter returns a changed copy; the style it is called on stays as it was.
  Style Foreground(std::string_view hex) const;
  Style Background(std::string_view hex) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  // Foreground and background swapped (a text cursor).
  Style Reverse(bool on = true) const;
  // CSS order: all sides; vertical and horizontal; top, right, bottom, left.
  Style Padding(int all) const { return Padding(all, all, all, all); }
  Style Padding(int v, int h) const { return Padding(v, h, v, h); }
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;
  Style Margin(int all) const { return Margin(all, all, all, all); }
  Style Margin(int v, int h) const { return Margin(v, h, v, h); }
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginTop(int n) const;
  Style MarginRight(int n) const;
  Style MarginBottom(int n) const;
  Style MarginLeft(int n) const;
  // Width and Height include the padding, not the border or the margin; text is wrapped to fit.
  Style Width(int n) const;
  Style Height(int n) const;
  // Cut every row (border and margin included) to this many cells, or the block to this many rows.
  Style MaxWidth(int n) const;
  Style MaxHeight(int n) const;
  Style Align(Position horizontal) const;
  Style AlignVertical(Position vertical) const;
  // A border on every side, unless sides are chosen with BorderTop and the others.
  Style BorderStyle(const tuiapp::Border& b) const;
  Style BorderTop(bool on) const;
  Style BorderRight(bool on) const;
  Style BorderBottom(bool on) const;
  Style BorderLeft(bool on) const;
  Style BorderForeground(std::string_view hex) const;  // all sides
  Style BorderSideForeground(Side side, std::string_view hex) const;

  const Props& Get() const { return p_; }
  bool operator==(const Style&) const = default;

  // The text (rows separated by "\n") with the style applied: a rectangle of rows, all of one
  // width unless the text had one row and no width was set.
  std::string Render(std::string_view text) const;

 private:
  Props p_;
};

// Cells of the widest row of a block, and its number of rows.
int BlockWidth(std::string_view block);
int BlockHeight(std::string_view block);

// Blocks side by side, aligned along the vertical axis at `pos`; each block is padded to its own
// width and the block height of the tallest.
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks);
// Blocks one above the other, aligned along the horizontal axis at `pos` to the widest.
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks);
// The block in an area of width x height cells; a block larger than the area is left as it is
// along that axis.
std::string Place(int width, int height, Position horizontal, Position vertical, std::string_view block);

// The SGR sequence (one ESC "[" ... "m") for the colours and attributes (parameters in the order
// bold, italic, reverse, foreground, background), empty when there are
// none; colours that are not "#RRGGBB" are left out.
std::string SGR(std::string_view fg, std::string_view bg, bool bold, bool italic, bool reverse = false);

}  // namespace talmo::tuiapp
