// A child's output as the shell's terminal emulator parses it: the cursor stays on the screen,
// the scrollback, the reply queue and the held synchronized output stay bounded, resizing to any
// size is safe, and the same bytes written in one piece or split anywhere give the same screen.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vteterm/terminal.h"

namespace vt = talmo::vteterm;

namespace {

void CheckBounds(const vt::VirtualTerminal& t, std::string_view input) {
  const auto [cx, cy] = t.CursorXY();
  TALMO_FUZZ_CHECK(cx >= 0 && cx < t.Width() && cy >= 0 && cy < t.Height(), input, t.Stats());
  TALMO_FUZZ_CHECK(t.ScrollbackHeight() >= 0 && static_cast<size_t>(t.ScrollbackHeight()) <= vt::kMaxScrollback, input);
  TALMO_FUZZ_CHECK(t.ResponsesSize() <= vt::kMaxResponses, input);
  TALMO_FUZZ_CHECK(t.SyncBufferedSize() <= vt::kMaxSyncBuffered, input);
  TALMO_FUZZ_CHECK(t.KeyboardStackDepth() <= vt::kMaxKeyboardStack, input);
  const auto [top, bottom] = t.ScrollRegion();
  TALMO_FUZZ_CHECK(top >= 0 && top <= bottom && bottom < t.Height(), input, t.Stats());
}

// Everything a reader can see of the emulator, for comparing two of them (the scrollback's cells
// and attributes are compared apart, as they are large).
std::string State(vt::VirtualTerminal& t) {
  std::string s = t.String() + "\n" + t.Stats() + (t.PendingWrap() ? " wrap" : "") + (t.AltScreen() ? " alt" : "");
  for (const std::string& line : t.StyledLines("#FFFFFF", "#000000")) s += "\n" + line;
  s += "\nscrollback:" + std::to_string(t.ScrollbackHeight());
  s += "\nreplies:" + t.TakeResponses();
  s += "\nkeys:" + t.EnterKeySequence() + t.ArrowKeySequence('A') + t.EncodeText("a\xc3\xa9");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int width = 1 + data[0] % 100;
  const int height = 1 + data[1] % 40;
  // The split points: a step pattern seeded by the input.
  uint32_t seed = data[2] | (static_cast<uint32_t>(data[3]) << 8);
  const std::string_view input = talmo::fuzz::Text(data + 4, size - 4);

  vt::VirtualTerminal whole(width, height);
  whole.Write(input);
  CheckBounds(whole, input);

  vt::VirtualTerminal split(width, height);
  std::vector<std::string_view> chunks;
  for (size_t at = 0; at < input.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(1 + (seed >> 16) % 17, input.size() - at);
    chunks.push_back(input.substr(at, n));
    at += n;
  }
  for (std::string_view chunk : chunks) {
    split.Write(chunk);
    CheckBounds(split, input);
  }
  const std::string a = State(whole), b = State(split);
  TALMO_FUZZ_CHECK(a == b, a, b);
  for (int i = 0; i < whole.ScrollbackHeight(); ++i) {
    TALMO_FUZZ_CHECK(std::ranges::equal(whole.ScrollbackCells(i), split.ScrollbackCells(i)), input);
    TALMO_FUZZ_CHECK(std::ranges::equal(whole.ScrollbackAttrs(i), split.ScrollbackAttrs(i)), input);
  }

  // Resizing between chunks to sizes the input names, and every reader on what results.
  vt::VirtualTerminal resized(width, height);
  for (size_t i = 0; i < chunks.size(); ++i) {
    resized.Write(chunks[i]);
    if (!chunks[i].empty() && (static_cast<unsigned char>(chunks[i][0]) & 7) == 0) {
      const auto w = static_cast<unsigned char>(chunks[i].back());
      const auto h = static_cast<unsigned char>(chunks[i][chunks[i].size() / 2]);
      resized.Resize(static_cast<int>(w) - 8, static_cast<int>(h % 64) - 4);
    }
    CheckBounds(resized, input);
  }
  (void)resized.Screen();
  (void)resized.RenderedScrollbackLines();
  if (resized.ScrollbackHeight() < 200) (void)resized.PortableStyledScrollbackLines("", "#abcdef");
  (void)resized.StyledScreen("#FFFFFF", "");
  (void)resized.Minimap(data[2] % 50, data[3] % 20, "#FFFFFF", "#000000");
  (void)resized.ControlKeySequence(static_cast<char>(data[3]));
  for (const std::string& line : resized.StyledLines("#FFFFFF", "#000000")) {
    TALMO_FUZZ_CHECK(line.ends_with("\x1b[0m"), line);
  }
  return 0;
}
