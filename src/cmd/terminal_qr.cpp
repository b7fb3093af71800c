#include "cmd/terminal_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "base/dynlib.h"

namespace talmo::cmd {

namespace {

// libqrencode is loaded on first use: only `vuz session pair` draws a code, and every other
// command would pay for mapping it (and its threads library) at start-up.
struct QRApi {
  decltype(&QRcode_encodeString) encodeString = nullptr;
  decltype(&QRcode_free) free = nullptr;
  std::string error;
};

const QRApi& QR() {
  static const QRApi api = [] {
    QRApi out;
    static base::SharedLibrary lib("libqrencode.so.4");
    lib.Bind(out.encodeString, "QRcode_encodeString");
    lib.Bind(out.free, "QRcode_free");
    if (!lib.ok()) out.error = lib.error();
    return out;
  }();
  return api;
}

}  // namespace

base::Result<QRMatrix> EncodeQR(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Fail("encode QR code: text holds a NUL byte");
  const QRApi& qr = QR();
  if (!qr.error.empty()) return base::Fail("encode QR code: " + qr.error);
  const std::string s(text);
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(qr.encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                       qr.free);
  if (!code) {
    const int err = errno;
    if (err == ERANGE) return base::Fail("encode QR code: text too long for a QR code");
    return base::Fail(base::ErrnoError("encode QR code", err == 0 ? EINVAL : err));
  }
  QRMatrix m;
  m.width = code->width;
  const size_t n = static_cast<size_t>(m.width) * static_cast<size_t>(m.width);
  m.dark.resize(n);
  for (size_t i = 0; i < n; ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string RenderHalfBlocks(const QRMatrix& m) {
  const int size = m.width + 2 * kQRQuietZone;
  // Outside the symbol is quiet zone (light); below the last row there is nothing to light.
  auto lit = [&](int x, int y) {
    if (y >= size) return false;
    const int mx = x - kQRQuietZone, my = y - kQRQuietZone;
    if (mx < 0 || my < 0 || mx >= m.width || my >= m.width) return true;
    return !m.Dark(mx, my);
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      const bool top = lit(x, y), bottom = lit(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

void WriteQR(FILE* out, std::string_view uri) {
  if (auto qr = EncodeQR(uri)) std::fputs(RenderHalfBlocks(*qr).c_str(), out);
}

}  // namespace talmo::cmd
