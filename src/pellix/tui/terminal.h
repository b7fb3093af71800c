// The terminal the harness draws on and reads keys from, the process's own terminal behind it,
// the two escape-sequence builders every drawing part uses, and the dark-or-light background
// detection that picks the built-in base theme.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/term.h"
#include "pellix/tui/theme.h"

namespace pellix::tui {

namespace base = talmo::base;
using Duration = std::chrono::nanoseconds;

// Undoes EnterRaw; may be run once on every way out.
using RestoreFunc = std::function<base::Result<void>()>;
// A timed read of one byte: the byte, nothing when the time passed, or the input's error.
using PeekFunc = std::function<base::Result<std::optional<unsigned char>>(Duration)>;

struct TermSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const TermSize&) const = default;
};

// What the interface needs of a terminal. Reading happens on one task (the key reader, or the
// background query before it); writes and Size come from the interface's loop task.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Raw input until the returned function runs; may be entered again after a restore. A
  // terminal without modes gives a restore that does nothing.
  virtual base::Result<RestoreFunc> EnterRaw() = 0;
  // `cb` runs once after each change of size, in registration order, outside the terminal's
  // locks; it reads the new size with Size.
  virtual void OnResize(std::function<void()> cb) = 0;
  // Waits at most `limit` for the next byte and consumes it.
  virtual base::Result<std::optional<unsigned char>> PeekByteTimeout(Duration limit) = 0;
  // Blocks for the next byte; at the end of input, the error.
  virtual base::Result<unsigned char> ReadByte() = 0;
  // Kept for the interface's shape: no implementation changes anything.
  virtual base::Result<void> SetNonblock(bool on) = 0;
  // Width and height in character cells.
  virtual TermSize Size() = 0;
  // The bytes as they are, escape sequences included.
  virtual base::Result<size_t> Write(std::string_view b) = 0;
};

// The process's own standard input and output (descriptors 0 and 1 unless given others). It
// owns neither descriptor. Resize callbacks are run from a watcher of SIGWINCH, started with the
// first callback and stopped when the terminal is destroyed.
class ProcTerm : public Terminal {
 public:
  ProcTerm(int in_fd, int out_fd) : out_(out_fd), in_(in_fd) {}
  ~ProcTerm() override;
  ProcTerm(const ProcTerm&) = delete;
  ProcTerm& operator=(const ProcTerm&) = delete;

  base::Result<RestoreFunc> EnterRaw() override;
  void OnResize(std::function<void()> cb) override;
  base::Result<std::optional<unsigned char>> PeekByteTimeout(Duration limit) override;
  base::Result<unsigned char> ReadByte() override;
  base::Result<void> SetNonblock(bool) override { return {}; }
  TermSize Size() override;  // 80 x 24 when the window cannot be read
  base::Result<size_t> Write(std::string_view b) override;

 private:
  void RunResize();

  int out_;
  int in_;
  std::mutex mu_;  // guards resizeCBs_ against the watcher thread
  std::vector<std::function<void()>> resizeCBs_;
  std::unique_ptr<base::term::ResizeSubscription> watch_;
};

// The process terminal over standard input and output. A write to a closed pipe fails from then
// on instead of ending the process.
std::unique_ptr<ProcTerm> NewProcTerm();

// The bytes that give a terminal back after a full-screen session: scroll region, inline images,
// keyboard enhancements, modified keys, bracketed paste, cursor colour, shape and visibility.
std::string terminalRestoreSequence();

// ESC "[" row ";" col "H" (both 1-based, at most 9999).
std::string MoveTo(int row, int col);
// The OSC 7 working-directory report for `dir` (made absolute when it can be), ended by BEL;
// empty for an empty directory.
std::string ReportCWD(std::string_view dir);
std::string osc7EscapePath(std::string_view path);

// The built-in theme for the process's console: PELLIX_THEME "dark" or "light" first, then the
// terminal's answer to a background-colour query when both standard streams are terminals.
Theme DetectThemeFromBackground(Duration limit);
// The same over a given terminal (no terminal: dark). Every failure gives the dark theme.
Theme DetectThemeFromTerminal(Terminal* t, Duration limit);

// One reply to a terminal query, collected until BEL or ESC "\" or the deadline; an incomplete
// reply is returned as it is.
std::string readOSCResponseWith(std::chrono::steady_clock::time_point deadline, const PeekFunc& peek);
std::string readOSCResponseFromTerminal(Terminal* t, std::chrono::steady_clock::time_point deadline);

struct RGB {
  double R = 0, G = 0, B = 0;
};
// The colour of an OSC 11 reply ("...rgb:RRRR/GGGG/BBBB" then BEL or ESC "\"), each part 0..1.
std::optional<RGB> parseOSC11Reply(std::string_view reply);

}  // namespace pellix::tui
