// Text from outside the interactive session (extension notes and panels, provider errors, release
// notes) made safe to draw: nothing that drives the terminal survives, only plain colour
// sequences when they are allowed, and a second pass changes nothing. Read in pieces (a child's
// output as it arrives), the text comes out as it does whole. The one-line cuts never grow past
// their limits and never split a character.
#include "fuzz_support.h"
#include "pellix/modes/side_text.h"
#include "base/term_sanitize.h"
#include "pellix/tui/sanitize.h"

namespace modes = pellix::modes;

namespace {

void CheckSafe(const std::string& out, bool colours) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      TALMO_FUZZ_CHECK(colours, out);
      TALMO_FUZZ_CHECK(i + 1 < out.size() && out[i + 1] == '[', out);
      size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      TALMO_FUZZ_CHECK(j < out.size() && out[j] == 'm', out);
      i = j;
      continue;
    }
    TALMO_FUZZ_CHECK(c == '\n' || (c >= 0x20 && c != 0x7f), out);
    // C1 controls as UTF-8 (U+0080 to U+009F).
    if (c == 0xc2 && i + 1 < out.size()) {
      const unsigned char d = static_cast<unsigned char>(out[i + 1]);
      TALMO_FUZZ_CHECK(d < 0x80 || d > 0x9f, out);
    }
  }
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int limit = data[0] % 64;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  for (bool colours : {false, true}) {
    const std::string out = pellix::tui::stripTerminalControls(text, colours);
    CheckSafe(out, colours);
    TALMO_FUZZ_CHECK(pellix::tui::stripTerminalControls(out, colours) == out, out);
    if (text.size() < 64 * 1024) {
      talmo::base::term::ControlStripper pieces(colours);
      std::string joined;
      const size_t step = 1 + static_cast<size_t>(limit % 7);
      for (size_t at = 0; at < text.size(); at += step) joined += pieces.Feed(text.substr(at, step));
      joined += pieces.Finish();
      TALMO_FUZZ_CHECK(joined == out, joined, out);
    }
  }
  const std::string cut = modes::truncateLineSafe(text, limit);
  TALMO_FUZZ_CHECK(CodePoints(cut) <= static_cast<size_t>(std::max(limit, 0)) || cut == text, cut);
  const std::string bytes = modes::cutBytesSafe(text, limit);
  TALMO_FUZZ_CHECK(bytes.size() <= static_cast<size_t>(std::max(limit, 3)) || bytes == text, bytes);
  return 0;
}
