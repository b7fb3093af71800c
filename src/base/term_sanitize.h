// The one gate for text from outside the program on its way to a terminal. It lives here so
// every layer (the command framework's failure line, the logger's text form) reaches the same
// rules; the drawing code knows it as pellix/tui/sanitize.h. Only the program's own encoders write
// images, titles, clipboard or cursor sequences; outside text keeps at most plain colour sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talmo::base::term {

// The byte index just after the escape sequence that starts at `i`: a control sequence up to its
// final byte; an OSC, DCS, SOS, PM or APC string up to BEL or ESC "\"; any other escape with its
// intermediate bytes and final byte (ESC "(" "B" is three bytes). Unterminated sequences run to
// the end of the text. Not at an ESC: i + 1.
size_t SkipEscapeSequence(std::string_view s, size_t i);

// Outside text made safe to draw: every escape sequence and control character is removed (C0,
// DEL, the C1 range and bytes that are not UTF-8) except the line feed. A tab stays with
// `keepTabs` (for layouts that expand it) and becomes a blank otherwise. With `keepColours`,
// complete colour sequences (ESC "[" digits and ";" "m") stay. A second pass changes nothing.
std::string StripTerminalControls(std::string_view text, bool keepColours, bool keepTabs = false);

// StripTerminalControls for text read in pieces (a child's output as it arrives): an escape
// sequence or UTF-8 character cut between two pieces is held until its rest arrives, so it is
// judged whole. At most 64 KiB is held: an unfinished sequence longer than that is judged as it
// stands (removed).
class ControlStripper {
 public:
  explicit ControlStripper(bool keepColours, bool keepTabs = false)
      : keepColours_(keepColours), keepTabs_(keepTabs) {}
  // What of the text so far is safe to draw now.
  std::string Feed(std::string_view piece);
  // The rest, once no more text comes.
  std::string Finish();

 private:
  std::string held_;
  bool openSequence_ = false;  // held_ is one escape sequence, scanned to its end without finishing
  bool keepColours_;
  bool keepTabs_;
};

// Text shown for approval: nothing is removed and nothing acts on the terminal. C0 controls, DEL
// and bytes that are not UTF-8 are written as "\x1b", C1 controls and the bidirectional
// formatting characters (which reorder what is read) as "\u202e". Backslashes stay as they are,
// so a command reads as it will run. With `keepLineFeeds` a line feed stays, for text of several
// lines (a JSON document, whose own escapes these forms are) each shown so.
std::string ShowTerminalControls(std::string_view text, bool keepLineFeeds = false);

}  // namespace talmo::base::term
