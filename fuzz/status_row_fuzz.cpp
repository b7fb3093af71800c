// A child's output through the rows kept below its screen, in pieces cut where the input's first
// byte says: whatever the child writes, nothing it wrote is lost or duplicated outside the scroll
// regions the pass rewrites, and once the screen is given back nothing more is written.
#include <string>

#include "fuzz_support.h"
#include "ptyproxy/status_row.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t step = static_cast<size_t>(data[0] % 7) + 1;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  talmo::ptyproxy::StatusRow row(80, data[0] & 0x80 ? 24 : 8, "[talmo pty] mode");
  (void)row.Begin();
  std::string passed;
  for (size_t at = 0; at < text.size(); at += step) {
    passed += row.Pass(text.substr(at, step));
    (void)row.Repaint();
    if (at % 64 == 0) row.Say(text.substr(at, 200));
  }
  passed += row.End();  // the held rest first
  // Without a scroll region in the input, what passed is the input itself.
  if (text.find('r') == std::string_view::npos) {
    TALMO_FUZZ_CHECK(passed.compare(0, text.size(), text) == 0, text, passed);
  }
  TALMO_FUZZ_CHECK(row.Repaint().empty() && row.End().empty(), "written after the end");
  return 0;
}
