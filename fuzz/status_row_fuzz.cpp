// A child's output through the rows kept below its screen, in pieces cut where the input's first
// byte says, onto an emulated terminal: whatever the child writes, the terminal's scroll region
// never reaches the kept rows, and once the screen is given back nothing more is written. (What
// the rows read is the unit test's: this emulator lacks modes terminals have, origin among them.)
#include <string>

#include "fuzz_support.h"
#include "ptyproxy/status_row.h"
#include "vteterm/terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t step = static_cast<size_t>(data[0] % 7) + 1;
  const int rows = data[0] & 0x80 ? 24 : 8;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  talmo::ptyproxy::StatusRow row(80, rows, "[talmo pty] mode");
  talmo::vteterm::VirtualTerminal user(80, rows);
  user.Write(row.Begin());
  for (size_t at = 0; at < text.size(); at += step) {
    user.Write(row.Pass(text.substr(at, step)));
    user.Write(row.Repaint());
    TALMO_FUZZ_CHECK(user.ScrollRegion().second < row.ChildRows(), "the region reaches the kept rows");
    if (at % 64 == 0) row.Say(text.substr(at, 200));
  }
  user.Write(row.End());
  TALMO_FUZZ_CHECK(row.Repaint().empty() && row.End().empty(), "written after the end");
  return 0;
}
