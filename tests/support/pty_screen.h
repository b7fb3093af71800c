// What a child on a pseudo terminal has shown, read until a text appears.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pty/session.h"

namespace talmo::testsupport {

// Appends the child's output to `screen` until it holds `want`; false when the output ends first.
inline bool ReadUntil(pty::TerminalSession& session, std::string& screen, std::string_view want) {
  std::array<char, 1024> buf;
  while (screen.find(want) == std::string::npos) {
    auto n = session.Read(buf);
    if (!n || *n == 0) return false;
    screen.append(buf.data(), *n);
  }
  return true;
}

}  // namespace talmo::testsupport
