#include "pty/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace talmo::pty {
namespace {

TEST(Terminal, RawModeTouchesInputOnlyAndRestores) {
  int m, s;
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, &ws), 0);
  termios before{};
  ::tcgetattr(s, &before);
  auto st = MakeRaw(s);
  ASSERT_TRUE(st);
  termios raw{};
  ::tcgetattr(s, &raw);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag, before.c_oflag);
  ASSERT_TRUE(RestoreTerminal(s, *st));
  termios after{};
  ::tcgetattr(s, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(GetSize(s), (Size{132, 43}));
  ::close(m);
  ::close(s);
}

TEST(Terminal, NotATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(MakeRaw(p[0]));
  EXPECT_FALSE(GetSize(p[0]));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace talmo::pty
