/*
 * Picks how the terminal can show an image, builds the escape sequence for it and works out how
 * many cells the picture covers. DetectImageProtocol reads the environment afresh on each call,
 * and RenderInlineImageScaled hands the raw image bytes to the renderer of the protocol it is
 * given. InlineImageFootprint and renderKitty both fit the picture from ImageDimensions and
 * CellAspectRatio, so a change to the arithmetic in one has to be made in the other, or the
 * predicted cells and the drawn picture part ways. The width travels as text: imageFootprintMarker
 * writes it and parseImageFootprint takes it off a row again.
 */
#include "pellix/tui/images.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/encoding.h"
#include "base/text.h"
#include "pellix/tui/images_codec.h"

namespace pellix::tui {

namespace text = talmo::base::text;

namespace {

// An unset variable and an empty one look the same to callers. The view points into the process
// environment, so it is good only until that variable is changed.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view{} : std::string_view{v};
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A multiple of 4, so no base64 group is split between two chunks.
constexpr size_t kKittyChunk = 4096;

}  // namespace

ImageProtocol DetectImageProtocol() {
  // The override is compared in lower case and comes before all detection, even the multiplexer
  // test; a value not listed here, such as "auto", falls through to the environment checks.
  const std::string forced = text::ToLower(Env("PELLIX_INLINE_IMAGES"));
  if (forced == "0" || forced == "off" || forced == "none" || forced == "text" || forced == "false" ||
      forced == "placeholder") {
    return ImageProtoNone;
  }
  if (forced == "iterm" || forced == "iterm2") return ImageProtoITerm2;
  if (forced == "kitty") return ImageProtoKitty;

  const std::string_view program = Env("TERM_PROGRAM");
  const std::string_view term = Env("TERM");
  if (text::EqualFoldASCII(program, "vscode")) return ImageProtoNone;
  // A multiplexer reads the kitty protocol's APC sequences as a title and draws no image.
  if (!Env("TMUX").empty() || program == "tmux" || term.starts_with("screen") || term.starts_with("tmux")) {
    return ImageProtoNone;
  }
  // Tested after the multiplexer check, because a tmux session started inside kitty can inherit
  // KITTY_WINDOW_ID.
  if (!Env("KITTY_WINDOW_ID").empty() || Contains(term, "kitty") || Contains(term, "ghostty") ||
      program == "ghostty" || program == "kitty") {
    return ImageProtoKitty;
  }
  if (program == "WezTerm") return ImageProtoITerm2;
  if (program == "iTerm.app") return ImageProtoNone;
  if (Contains(text::ToLower(program), "ghostty")) return ImageProtoKitty;
  return ImageProtoNone;
}

std::string_view DeleteImagesSequence() {
  return DetectImageProtocol() == ImageProtoKitty ? std::string_view("\x1b_Ga=d\x1b\\") : std::string_view();
}

std::string RenderInlineImageScaled(ImageProtocol protocol, std::string_view image,
                                    std::string_view /*media_type*/, int cols, int rows) {
  switch (protocol) {
    case ImageProtoITerm2:
      return renderITerm2(image, cols, rows);
    case ImageProtoKitty:
      return renderKitty(image, cols, rows);
    default:
      return {};
  }
}

std::string renderITerm2(std::string_view image, int cols, int rows) {
  std::string out = "\x1b]1337;File=inline=1";
  // Without a unit these count character cells; a limit below 1 is left out, and the terminal then
  // sizes that side itself.
  if (cols > 0) out += ";width=" + std::to_string(cols);
  if (rows > 0) out += ";height=" + std::to_string(rows);
  out += ";preserveAspectRatio=1;doNotMoveCursor=1:";
  out += talmo::base::encoding::Base64Encode(image);
  out.push_back('\x07');
  return out;
}

std::string kittyEnsurePNG(std::string_view image) {
  if (imagecodec::IsPNG(image)) return std::string(image);
  auto png = imagecodec::ReencodePNG(image);
  if (!png) return std::string(image);
  return std::move(*png);
}

std::string renderKitty(std::string_view image, int cols, int rows) {
  const std::string payload = talmo::base::encoding::Base64Encode(kittyEnsurePNG(image));
  if (payload.empty()) return {};

  std::string control = "a=T,f=100,C=1";
  // Only one of c and r is sent, so the terminal derives the other side from the image's
  // proportions and nothing is stretched.
  if (cols >= 1 && rows >= 1) {
    auto [w, h] = ImageDimensions(image);
    if (w < 1 || h < 1) {
      control += ",c=" + std::to_string(cols);
    } else {
      // Rows needed at full width: 800x400 pixels in 40 columns at aspect 2 gives 400 * 40 / 800 /
      // 2 = 10. With rows = 6 the height is the tighter limit and r=6 is sent; with rows = 12 it
      // is c=40.
      const double natural =
          std::ceil(static_cast<double>(h) * cols / static_cast<double>(w) / CellAspectRatio());
      if (static_cast<double>(rows) < natural) {
        control += ",r=" + std::to_string(rows);
      } else {
        control += ",c=" + std::to_string(cols);
      }
    }
  } else if (cols >= 1) {
    control += ",c=" + std::to_string(cols);
  } else if (rows >= 1) {
    control += ",r=" + std::to_string(rows);
  }

  std::string out;
  out.reserve(payload.size() + (payload.size() / kKittyChunk + 1) * 16 + control.size());
  for (size_t at = 0; at < payload.size(); at += kKittyChunk) {
    // A payload of 10000 bytes goes out as 4096, 4096 and 1808 with m = 1, 1 and 0. The control
    // keys ride on the first chunk only.
    const bool more = at + kKittyChunk < payload.size();
    out += "\x1b_G";
    if (at == 0) {
      out += control;
      out += ",m=";
    } else {
      out += "m=";
    }
    out.push_back(more ? '1' : '0');
    out.push_back(';');
    out.append(payload, at, std::min(kKittyChunk, payload.size() - at));
    out += "\x1b\\";
  }
  return out;
}

std::pair<int, int> ImageDimensions(std::string_view image) { return imagecodec::Dimensions(image); }

double CellAspectRatio() {
  std::string_view v = text::TrimSpace(Env("PELLIX_CELL_ASPECT"));
  // from_chars does not accept a leading plus sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double ratio = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ratio);
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return 2;
  // A parsed NaN fails both comparisons and so gets the default too.
  if (ratio >= 0.5 && ratio <= 5) return ratio;
  return 2;
}

std::pair<int, int> InlineImageFootprint(std::string_view image, int cols, int rows) {
  auto [w, h] = ImageDimensions(image);
  if (w < 1 || h < 1 || cols < 1) return {0, 0};
  const double aspect = CellAspectRatio();
  const double wd = w;
  const double hd = h;
  const double natural_d = std::ceil(hd / ((wd / cols) * aspect));
  // Absurd ratios (a 1-pixel-wide strip of a million rows) stay within an int.
  int natural = natural_d >= static_cast<double>(std::numeric_limits<int>::max())
                    ? std::numeric_limits<int>::max()
                    : static_cast<int>(natural_d);
  if (natural < 1) natural = 1;
  if (rows < 1) return {natural, cols};
  if (rows < natural) {
    // Height is the tighter limit, so the width shrinks with it, rounded to the nearest column:
    // 800x400 pixels in 6 rows at aspect 2 gives 2 * (800 * 6) / 400 = 24. Comparing with cols
    // before the cast keeps a huge value out of the int conversion.
    const double c = std::floor(aspect * (wd * rows) / hd + 0.5);
    int columns = c > cols ? cols : static_cast<int>(c);
    if (columns < 1) columns = 1;
    return {rows, columns};
  }
  return {natural, cols};
}

std::string imageFootprintMarker(int cols) {
  std::string out(1, kImageFootprintMark);
  out += std::to_string(cols);
  out.push_back(kImageFootprintMark);
  return out;
}

std::pair<int, std::string_view> parseImageFootprint(std::string_view row) {
  // RS, "24", RS, "abc" gives (24, "abc"), and a row that is a lone RS gives (0, ""). The returned
  // view points into row, so that text must outlive it.
  if (row.empty() || row.front() != kImageFootprintMark) return {0, row};
  std::string_view rest = row.substr(1);
  const size_t end = rest.find(kImageFootprintMark);
  if (end != std::string_view::npos) {
    std::string_view digits = rest.substr(0, end);
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      if (!digits.empty() && digits.front() == '-') digits = {};  // "+-5" is no number
    }
    int n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc{} && p == digits.data() + digits.size()) {
      return {n, rest.substr(end + 1)};
    }
  }
  return {0, rest};
}

}  // namespace pellix::tui
