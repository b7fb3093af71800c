// The program's own terminal: raw mode (input only; output processing is left alone) and its size.
#pragma once

#include <optional>

#include "base/error.h"

namespace talmo::pty {

// The terminal's input settings as they were before raw mode (an opaque copy of termios).
struct TermState {
  unsigned char saved[128] = {};
};

// Switches `fd` to raw input: no line editing, no echo, no signal keys, so Ctrl+C reaches the
// child as a byte. A descriptor that is not a terminal fails with the system's error.
base::Result<TermState> MakeRaw(int fd);
base::Result<void> RestoreTerminal(int fd, const TermState& state);

struct Size {
  int Cols = 0;
  int Rows = 0;
  bool operator==(const Size&) const = default;
};
// The terminal's size in character cells, or nothing when it cannot be read.
std::optional<Size> GetSize(int fd);

}  // namespace talmo::pty
