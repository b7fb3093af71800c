// QR codes drawn on a terminal with half-block characters, two module rows per text line, so a
// phone can scan a payload straight off the screen.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::cmd {

// The modules of a QR symbol, row by row from the top; true is a dark module.
struct QRMatrix {
  int width = 0;
  std::vector<bool> dark;  // width * width
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// Encodes `text` at error-correction level L in the smallest version that holds it. Fails for
// text with a NUL byte or too long for any version.
base::Result<QRMatrix> EncodeQR(std::string_view text);

// Light modules, and a quiet zone of kQRQuietZone light modules around the symbol, are drawn lit
// ("▀" top, "▄" bottom, "█" both); dark ones are left blank, so the code reads right on the usual
// dark terminal background. Each line is the full width and ends with "\n".
inline constexpr int kQRQuietZone = 2;
std::string RenderHalfBlocks(const QRMatrix& m);

// The controller-approval link as a QR code on `out` (the signing options' show_qr); nothing when
// the link does not fit a code.
void WriteQR(FILE* out, std::string_view uri);

}  // namespace talmo::cmd
