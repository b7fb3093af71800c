// Debian's vttest drives the emulator through its cursor-movement screens: vttest runs on a
// pseudo terminal, its output is fed into a VirtualTerminal and the emulator's replies go back
// as input, as the shell's panes do.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "base/sync.h"
#include "pty/session.h"
#include "vteterm/terminal.h"

namespace talmo::vteterm {
namespace {

using Clock = std::chrono::steady_clock;

class Vttest {
 public:
  bool Start(const std::string& path) {
    pty::StartOptions o;
    o.Path = path;
    // One width for both passes: the emulator does not switch to 132 columns.
    o.Args = {"24x80.80"};
    o.Cols = 80;
    o.Rows = 24;
    o.Env = {"TERM=vt100", "LANG=C", "LC_ALL=C"};
    auto s = pty::StartTerminal(o);
    if (!s) return false;
    session_ = *s;
    reader_ = std::jthread([this] {
      std::array<char, 4096> buf;
      for (;;) {
        auto n = session_->Read(buf);
        if (!n || *n == 0 || !chunks_.Send(std::string(buf.data(), *n))) break;
      }
      chunks_.Close();
    });
    return true;
  }

  ~Vttest() {
    chunks_.Close();
    if (session_) (void)session_->Close();
  }

  // Feeds output into the emulator, answering its queries, until `done` holds for the screen or
  // the deadline passes (vttest then waits for input, so the screen is final).
  bool WaitFor(const std::function<bool(const VirtualTerminal&)>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done(vt_)) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto chunk = chunks_.ReceiveFor(left);
      if (!chunk) return done(vt_);
      vt_.Write(*chunk);
      output_ += *chunk;
      if (std::string r = vt_.TakeResponses(); !r.empty()) (void)session_->Write(r);
    }
    return true;
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const VirtualTerminal& vt) { return vt.String().find(text) != std::string::npos; });
  }
  // Waits until vttest has written `text` n times in all (a screen's prompt marks its end).
  bool WaitForOutput(std::string_view text, int n) {
    return WaitFor([&](const VirtualTerminal&) {
      int seen = 0;
      for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++seen;
      return seen >= n;
    });
  }
  void Type(std::string_view keys) { (void)session_->Write(keys); }
  const VirtualTerminal& vt() const { return vt_; }

 private:
  std::shared_ptr<pty::TerminalSession> session_;
  VirtualTerminal vt_{80, 24};
  base::Channel<std::string> chunks_{64};
  std::string output_;
  std::jthread reader_;
};

std::string Row(const VirtualTerminal& vt, int y) {
  std::string out;
  for (int x = 0; x < vt.Width(); ++x) out += static_cast<char>(vt.CellAt(x, y));
  return out;
}

std::string Dump(const VirtualTerminal& vt) {
  std::string out;
  for (int y = 0; y < vt.Height(); ++y) out += "|" + Row(vt, y) + "|\n";
  return out;
}

// The first screen of the cursor-movement test as this emulator shows it: the border of *'s
// and +'s and the text in the middle (the frame of E's comes from the alignment pattern, which is
// not supported). The +'s along rows 2 and 23 are drawn with "CSI 0C", which moves nothing here,
// so each of those rows keeps a single extra + beside the corner.
std::string BorderScreen() {
  std::vector<std::string> rows(24, "*+" + std::string(76, ' ') + "+*");
  rows[0] = rows[23] = std::string(80, '*');
  rows[1][2] = '+';
  rows[22][77] = '+';
  const char* text[] = {"The screen should be cleared,  and have an unbroken bor-",
                        "der of *'s and +'s around the edge,   and exactly in the",
                        "middle  there should be a frame of E's around this  text",
                        "with  one (1) free position around it.    Push <RETURN>"};
  for (int i = 0; i < 4; ++i) rows[10 + i].replace(12, std::string(text[i]).size(), text[i]);
  // The frame of E's the screen alignment pattern left, cleared inside.
  rows[8].replace(10, 60, std::string(60, 'E'));
  rows[15].replace(10, 60, std::string(60, 'E'));
  for (int y = 9; y <= 14; ++y) rows[y][10] = rows[y][69] = 'E';
  std::string out;
  for (const std::string& r : rows) out += "|" + r + "|\n";
  return out;
}

// Menu item 1 of vttest, "Test of cursor movements". Where this emulator deliberately differs
// from a VT100 the screens differ, and those are not compared:
//   - no origin mode (DECOM) and a line feed always returns the carriage (LF acts as CR LF): the
//     autowrap screen places its letters elsewhere;
//   - no 132-column mode, so switching columns neither resizes nor clears the screen (vttest is
//     started with 80 columns for both passes, and the autowrap screen is drawn over the last);
//   - a parameter of 0 counts as 0 ("CSI 0C" stays), see BorderScreen;
TEST(Vttest, CursorMovementScreens) {
  auto path = base::proc::LookPath("vttest");
  if (!path) GTEST_SKIP() << "vttest is not installed";
  Vttest t;
  ASSERT_TRUE(t.Start(path->string()));
  ASSERT_TRUE(t.WaitForText("Enter choice number")) << Dump(t.vt());
  t.Type("1\r");
  const char* prompt = "Push <RETURN>";
  // The border screen, at "80" and at "132" columns.
  for (int pass = 1; pass <= 2; ++pass) {
    ASSERT_TRUE(t.WaitForOutput(prompt, pass)) << Dump(t.vt());
    EXPECT_EQ(Dump(t.vt()), BorderScreen()) << "pass " << pass;
    EXPECT_EQ(t.vt().CursorXY(), std::make_pair(67, 13));
    t.Type("\r");
  }
  // The autowrap screen, in its two passes: not compared.
  for (int pass = 3; pass <= 4; ++pass) {
    ASSERT_TRUE(t.WaitForOutput(prompt, pass)) << Dump(t.vt());
    t.Type("\r");
  }
  ASSERT_TRUE(t.WaitForOutput(prompt, 5)) << Dump(t.vt());
  // Four lines drawn with controls inside their sequences, all alike.
  for (int row = 3; row <= 6; ++row) {
    EXPECT_EQ(Row(t.vt(), row), "A B C D E F G H I" + std::string(63, ' ')) << "row " << row << "\n" << Dump(t.vt());
  }
  t.Type("\r");
  ASSERT_TRUE(t.WaitForOutput(prompt, 6)) << Dump(t.vt());
  const VirtualTerminal& vt = t.vt();
  EXPECT_EQ(vt.RenderedLines()[0], "Test of leading zeros in ESC sequences.") << Dump(vt);
  EXPECT_EQ(vt.RenderedLines()[3], "This is a correct sentence") << Dump(vt);
  EXPECT_EQ(vt.RenderedLines()[19], prompt) << Dump(vt);
  t.Type("\r");
  ASSERT_TRUE(t.WaitForText("Enter choice number")) << Dump(t.vt());
  t.Type("0\r");
}

}  // namespace
}  // namespace talmo::vteterm
