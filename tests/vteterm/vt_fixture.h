// Small helpers the emulator's tests share.
#pragma once

#include <string>
#include <string_view>

#include "vteterm/terminal.h"

namespace talmo::vteterm::testing {

// A terminal of the given size fed `bytes`.
inline VirtualTerminal Fed(int w, int h, std::string_view bytes) {
  VirtualTerminal vt(w, h);
  vt.Write(bytes);
  return vt;
}

// The screen as String() gives it, with blanks shown as "." so expectations stay readable.
inline std::string Dots(const VirtualTerminal& vt) {
  std::string s = vt.String();
  for (char& c : s) {
    if (c == ' ') c = '.';
  }
  return s;
}

}  // namespace talmo::vteterm::testing
