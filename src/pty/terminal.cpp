/*
 * Changes a descriptor's termios in place; MakeRaw hands back the earlier settings, which the
 * caller keeps for RestoreTerminal.
 */
#include "pty/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace talmo::pty {

// Both memcpy calls move a whole termios through saved, so a larger struct would overrun it.
static_assert(sizeof(termios) <= sizeof(TermState::saved));

base::Result<TermState> MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return std::unexpected(base::ErrnoError("tcgetattr", errno));
  TermState st;
  // Copied before any flag changes, so the saved bytes hold the original settings.
  std::memcpy(st.saved, &t, sizeof t);
  // Input side of cfmakeraw only: output post-processing stays as it was.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // With these two values a read blocks until at least one byte arrives, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(base::ErrnoError("tcsetattr", errno));
  return st;
}

base::Result<void> RestoreTerminal(int fd, const TermState& state) {
  termios t{};
  std::memcpy(&t, state.saved, sizeof t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(base::ErrnoError("tcsetattr", errno));
  return {};
}

std::optional<Size> GetSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

}  // namespace talmo::pty
