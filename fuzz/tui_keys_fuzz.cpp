// Bytes a terminal sends the harness and the shell: every read takes at least one byte and stops
// on the first error, mouse reports name cells on the screen, control bytes become named Control
// chords, and the keys typed into the prompt editor keep its cursor on its text and its rows
// within the width. The same bytes as a terminal's answer to the background query parse or are
// rejected without harm.
#include <string>

#include "fuzz_support.h"
#include "pellix/tui/editor.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/terminal.h"

namespace tui = pellix::tui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = 4 + data[0] % 60;
  const std::string_view input = talmo::fuzz::Text(data + 1, size - 1);

  // A zero byte in the input stands for a pause of the timed read, so lone-escape and
  // cut-reply paths are reached too; the blocking read skips it as a byte of its own.
  size_t pos = 0;
  auto read = [&]() -> talmo::base::Result<unsigned char> {
    if (pos >= input.size()) return talmo::base::Fail("EOF");
    return static_cast<unsigned char>(input[pos++]);
  };
  auto peek = [&](tui::Duration) -> talmo::base::Result<std::optional<unsigned char>> {
    if (pos >= input.size()) return std::optional<unsigned char>();
    const auto b = static_cast<unsigned char>(input[pos++]);
    if (b == 0) return std::optional<unsigned char>();
    return std::optional<unsigned char>(b);
  };
  tui::Reader reader = tui::NewReaderWithPeek(read, peek);
  tui::Editor editor = tui::NewEditor("> ");
  for (;;) {
    const size_t before = pos;
    auto k = reader.Read();
    if (!k) break;
    TALMO_FUZZ_CHECK(pos > before, input);
    TALMO_FUZZ_CHECK(k->Kind >= tui::KeyRune && k->Kind <= tui::KeyMouse, input);
    TALMO_FUZZ_CHECK(k->Kind == tui::KeyPaste || k->Paste.empty(), input);
    TALMO_FUZZ_CHECK(k->Mouse.X >= 0 && k->Mouse.Y >= 0, input);
    TALMO_FUZZ_CHECK(k->Kind == tui::KeyMouse || k->Kind == tui::KeyWheelUp || k->Kind == tui::KeyWheelDown ||
                         k->Mouse == tui::MouseEvent{},
                     input);
    if (k->Kind == tui::KeyCtrlRune) {
      TALMO_FUZZ_CHECK(k->Ctrl && (k->Rune == U'@' || (k->Rune >= U'[' && k->Rune <= U'z')), input);
    }
    const std::string name = tui::KeyName(*k);
    TALMO_FUZZ_CHECK(!name.empty(), input);
    if (k->Kind == tui::KeyEnter && !k->Shift && !k->Alt) {
      (void)editor.SubmitValue();
      continue;
    }
    editor.HandleKey(*k);
    TALMO_FUZZ_CHECK(!editor.Lines.empty(), input);
    TALMO_FUZZ_CHECK(editor.CursorR >= 0 && editor.CursorR < static_cast<int>(editor.Lines.size()), input);
    const auto r = editor.Render(width);
    TALMO_FUZZ_CHECK(r.CursorRow >= 0 && r.CursorRow < static_cast<int>(r.Rows.size()), input);
    TALMO_FUZZ_CHECK(r.CursorCol >= 0 && r.CursorCol <= width, input);
    for (const std::string& row : r.Rows) {
      TALMO_FUZZ_CHECK(row.find('\x1b') == std::string::npos, row);
      TALMO_FUZZ_CHECK(tui::visibleWidth(row) <= width, row);
    }
  }
  TALMO_FUZZ_CHECK(pos == input.size(), input);

  if (auto rgb = tui::parseOSC11Reply(input)) {
    for (double c : {rgb->R, rgb->G, rgb->B}) TALMO_FUZZ_CHECK(c >= 0 && c <= 1, input);
  }
  pos = 0;
  const std::string reply =
      tui::readOSCResponseWith(std::chrono::steady_clock::now() + std::chrono::hours(1), peek);
  TALMO_FUZZ_CHECK(reply.size() <= 128, reply);
  return 0;
}
