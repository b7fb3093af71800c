/*
 * Turns the settings for the input area into canonical names, frames the editor rows in one of two
 * styles and builds the cursor-colour sequence. The Normalize functions share Norm, so case and
 * surrounding white space do not matter, and an unknown word yields the default rather than an
 * error. InputLines and InputBlock each return two rows more than they are given, which a caller
 * counting screen rows has to allow for. CursorColor256 leaves clamping and the palette lookup to
 * xterm256RGB.
 */
#include "pellix/tui/input_layout.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "pellix/tui/styled.h"

namespace pellix::tui {

namespace text = talmo::base::text;

namespace {

std::string Norm(std::string_view value) { return text::ToLower(text::TrimSpace(value)); }

std::string Position(std::string_view value) {
  const std::string v = Norm(value);
  return (v == "below" || v == "bottom" || v == "below_input") ? "below_input" : "above_input";
}

void AppendHexByte(std::string& out, int v) {
  // High nibble first and always two digits, so 0 becomes "00" and 135 becomes "87".
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[(v >> 4) & 0xf]);
  out.push_back(kDigits[v & 0xf]);
}

}  // namespace

std::string NormalizeInputStyle(std::string_view value) {
  const std::string v = Norm(value);
  if (v == "block" || v == "box" || v == "boxed" || v == "bubble") return "block";
  if (v == "lines" || v == "line") return "lines";
  return "plain";
}

std::string NormalizeStatusPosition(std::string_view value) { return Position(value); }
std::string NormalizeWorkingPosition(std::string_view value) { return Position(value); }

std::vector<std::string> InputLines(const std::vector<std::string>& rows, int width,
                                    const Theme& theme) {
  std::string rule;
  // One glyph is drawn even for a width of 0 or below. The rows themselves are passed on without
  // padding or cutting.
  for (int i = 0; i < std::max(width, 1); ++i) rule += "─";
  const std::string rule_row = theme.FG256(theme.Muted, rule);
  std::vector<std::string> out;
  out.reserve(rows.size() + 2);
  out.push_back(rule_row);
  out.insert(out.end(), rows.begin(), rows.end());
  out.push_back(rule_row);
  return out;
}

std::vector<std::string> InputBlock(const std::vector<std::string>& rows, int width,
                                    const Theme& theme) {
  // The accent bar and its space take two columns, so a width of 80 leaves 78 for the text; the
  // floor of 1 covers very narrow screens.
  const int inner = std::max(width - 2, 1);
  const std::string bg = sgrBGColor(theme.UserBubbleBG);
  const std::string bar = theme.FG256(theme.Accent, "▌ ");
  auto block_row = [&](std::string_view row) {
    const std::string padded = padRight(row, inner);
    std::string out = bg;
    out += bar;
    // Set again in case the styling of the bar ended with a reset.
    out += bg;
    // Every reset inside the text would drop the bubble's background: re-open it after each.
    size_t pos = 0;
    while (true) {
      const size_t hit = padded.find(kReset, pos);
      if (hit == std::string::npos) break;
      // The copy runs through the end of the reset, so the background follows it directly and the
      // search goes on behind it.
      out.append(padded, pos, hit + kReset.size() - pos);
      out += bg;
      pos = hit + kReset.size();
    }
    out.append(padded, pos);
    out += kReset;
    return out;
  };
  std::vector<std::string> out;
  out.reserve(rows.size() + 2);
  out.push_back(block_row(""));
  for (const std::string& row : rows) out.push_back(block_row(row));
  out.push_back(block_row(""));
  return out;
}

std::tuple<int, int, int> xterm256RGB(int index) {
  index = std::clamp(index, 0, 255);
  static constexpr std::array<std::array<int, 3>, 16> kStandard = {{
      {0, 0, 0}, {128, 0, 0}, {0, 128, 0}, {128, 128, 0},
      {0, 0, 128}, {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
      {128, 128, 128}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
      {0, 0, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
  }};
  if (index < 16) {
    const auto& c = kStandard[static_cast<size_t>(index)];
    return {c[0], c[1], c[2]};
  }
  if (index < 232) {
    static constexpr std::array<int, 6> kLevels = {0, 95, 135, 175, 215, 255};
    // Index 208 gives i = 192: red is level 192 / 36 = 5, green 32 % 6 = 2 and blue 192 % 6 = 0,
    // which is (255, 135, 0).
    const int i = index - 16;
    return {kLevels[static_cast<size_t>(i / 36)], kLevels[static_cast<size_t>((i / 6) % 6)],
            kLevels[static_cast<size_t>(i % 6)]};
  }
  // 232 gives 8 and 255 gives 238, so the ramp holds neither pure black nor pure white.
  const int grey = 8 + 10 * (index - 232);
  return {grey, grey, grey};
}

std::string CursorColor256(int index) {
  auto [r, g, b] = xterm256RGB(index);
  // Entry 208 becomes rgb:ff/87/00, closed by BEL.
  std::string out = "\x1b]12;rgb:";
  AppendHexByte(out, std::max(r, 0));
  out.push_back('/');
  AppendHexByte(out, std::max(g, 0));
  out.push_back('/');
  AppendHexByte(out, std::max(b, 0));
  out.push_back('\x07');
  return out;
}

}  // namespace pellix::tui
