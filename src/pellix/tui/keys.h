// Key events decoded from a terminal's raw byte stream: control bytes, UTF-8 text, escape-prefixed
// keys, CSI keys with xterm modifiers, the kitty CSI-u and modifyOtherKeys forms, SGR mouse
// reports (press, release, motion and wheel) and bracketed paste; KeyName gives a key's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "pellix/tui/terminal.h"

namespace pellix::tui {

// The numbers are fixed: the interactive mode and the dialogs compare against them. Kinds after
// KeyUnknown were added for the shell; the harness passes them by as it does KeyUnknown.
enum KeyKind : int {
  KeyRune = 0,
  KeyEnter = 1,
  KeyBackspace = 2,
  KeyTab = 3,
  KeyShiftTab = 4,
  KeyEscape = 5,
  KeyUp = 6,
  KeyDown = 7,
  KeyLeft = 8,
  KeyRight = 9,
  KeyHome = 10,
  KeyEnd = 11,
  KeyPageUp = 12,
  KeyPageDown = 13,
  KeyDelete = 14,
  KeyCtrlC = 15,
  KeyCtrlD = 16,
  KeyCtrlL = 17,
  KeyCtrlU = 18,
  KeyCtrlK = 19,
  KeyCtrlA = 20,
  KeyCtrlE = 21,
  KeyCtrlW = 22,
  KeyCtrlO = 23,
  KeyPaste = 24,
  KeyCtrlV = 25,
  KeyWheelUp = 26,
  KeyWheelDown = 27,
  KeyUnknown = 28,
  // A Control chord on a character without a kind of its own: Rune holds the character ('@' for
  // NUL, which terminals send for Ctrl+Space and Ctrl+@; 'x' for Ctrl+X; '\\' for 0x1C).
  KeyCtrlRune = 29,
  // A mouse press, release or motion other than the vertical wheel; Mouse holds it.
  KeyMouse = 30,
};

enum class MouseAction : uint8_t { Press, Release, Motion };
enum class MouseButton : uint8_t { None, Left, Middle, Right, WheelUp, WheelDown, WheelLeft, WheelRight, Backward, Forward };

// A mouse report: the cell under the pointer, 0-based from the top-left corner of the screen.
struct MouseEvent {
  int X = 0;
  int Y = 0;
  MouseAction Action = MouseAction::Press;
  MouseButton Button = MouseButton::None;
  bool operator==(const MouseEvent&) const = default;
};

struct Key {
  KeyKind Kind = KeyRune;
  char32_t Rune = 0;   // KeyRune only; may be outside Unicode when the input was not UTF-8
  std::string Paste;   // KeyPaste only: the pasted bytes as they came
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Super = false;
  MouseEvent Mouse;    // KeyMouse, KeyWheelUp and KeyWheelDown from a mouse report
  bool operator==(const Key&) const = default;
};

// The key's name as key bindings spell it: "alt+" when Alt is held, then the typed text of a
// character key ("a", " ", "ctrl+1" with Control) or the key's name ("enter", "esc", "shift+tab",
// "pgup", "pgdown", "ctrl+c", "ctrl+@", "ctrl+left", "shift+esc", ...).
std::string KeyName(const Key& k);

using ByteFunc = std::function<base::Result<unsigned char>()>;

// Reads one key per call from a blocking byte source and, for the wait after ESC, a timed one
// (absent: the blocking source is used). It holds no bytes between calls.
class Reader {
 public:
  Reader(ByteFunc read, PeekFunc peek) : read_(std::move(read)), peek_(std::move(peek)) {}
  // The next key, having consumed exactly its bytes; a read error ends it with that error.
  base::Result<Key> Read();

 private:
  base::Result<Key> readEscape();
  base::Result<std::optional<unsigned char>> readEscapeNext();
  base::Result<Key> readCSI();
  Key readOSC();
  Key readPaste();

  ByteFunc read_;
  PeekFunc peek_;
};

Reader NewReaderWithPeek(ByteFunc read, PeekFunc peek);

}  // namespace pellix::tui
