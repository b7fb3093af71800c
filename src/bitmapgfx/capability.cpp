/*
 * Works out from environment variables alone whether the terminal can show pictures and how large
 * its cells are. Detect tests the off switch first, then joins what the terminal's own variables
 * suggest with the configured cell size. The two parsers work only on the text passed in, and
 * unusable text gives a default instead of an error.
 */
#include "bitmapgfx/capability.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/proc.h"
#include "base/text.h"
#include "bitmapgfx/raster.h"

namespace talmo::bitmapgfx {
namespace {

std::string env(const char* name) { return base::proc::Getenv(name).value_or(""); }

bool terminalProgramSupportsKittyGraphics() {
  if (!env("KITTY_WINDOW_ID").empty()) return true;
  if (base::text::ToLower(env("TERM")).find("kitty") != std::string::npos) return true;
  const std::string program = base::text::ToLower(env("TERM_PROGRAM"));
  for (std::string_view known : {"rio", "kitty", "vscode", "ghostty", "wezterm", "iterm.app"})
    if (program == known) return true;
  return !env("WEZTERM_EXECUTABLE").empty() || !env("KONSOLE_VERSION").empty() || !env("CONTOUR_VERSION").empty();
}

// A decimal integer: an optional sign, then digits and nothing else.
std::optional<int> parseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus, so the plus is taken off first; a lone "+" leaves
  // nothing and is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool envTruthy(std::string_view value) {
  const std::string v = base::text::ToLower(base::text::TrimSpace(value));
  return v == "1" || v == "t" || v == "y" || v == "on" || v == "yes" || v == "true";
}

CellSize parseCellSizeEnv(std::optional<std::string_view> value) {
  const CellSize fallback{kCellPxW, kCellPxH};
  if (!value) return fallback;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Goes one step past the end so that the last piece is closed too. Empty pieces are dropped:
  // "8,,16" gives 8 and 16, while "8x" gives one piece and so the fallback.
  for (size_t i = 0; i <= value->size(); ++i) {
    if (i < value->size() && std::string_view(",xX:").find((*value)[i]) == std::string_view::npos) continue;
    if (i > start) pieces.push_back(value->substr(start, i - start));
    start = i + 1;
  }
  if (pieces.size() != 2) return fallback;
  const auto w = parseInt(pieces[0]);
  const auto h = parseInt(pieces[1]);
  // An absurd size would make every scaled frame allocate without bound.
  if (!w || !h || *w <= 0 || *h <= 0 || *w > kMaxCellPx || *h > kMaxCellPx) return fallback;
  return {*w, *h};
}

Capability Detect() {
  // Only the off switch gives a 0 x 0 cell; an unrecognised terminal still gets a usable size
  // below.
  if (envTruthy(env("TALMO_DISABLE_BITMAP_GFX"))) return {};
  const auto raw = base::proc::Getenv("TALMO_BITMAP_CELL_PX");
  const CellSize cell = parseCellSizeEnv(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  return {terminalProgramSupportsKittyGraphics(), cell.W, cell.H};
}

}  // namespace talmo::bitmapgfx
