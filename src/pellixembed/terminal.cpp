/*
 * Joins two sides that run on different threads: the harness reads and writes here as on a
 * console, while the shell feeds keys and draws the screen. Output goes through Write into the
 * emulator under the mutex, and the emulator's replies join the shell's keys in the input queue.
 * Queueing, resize callbacks and notifications happen after the mutex is released, because they
 * may lead back into this class. Once Close has run, reads report end of input and writes fail.
 */
#include "pellixembed/terminal.h"

#include <algorithm>
#include <cerrno>

#include "base/text.h"

namespace talmo::pellixembed {

namespace {

base::Error EndOfInput() { return base::Error("EOF", base::ErrorKind::kIO); }

// The single byte of a Control chord named "ctrl+<c>" for c in "@", "a".."z", "[", "\", "]",
// "^", "_"; -1 for any other name.
int ControlByte(std::string_view name) {
  if (name.size() != 6 || name.substr(0, 5) != "ctrl+") return -1;
  const char c = name[5];
  if (c >= 'a' && c <= 'z') return c - 'a' + 1;
  // '[' is 0x5B, less 0x40 gives 27, the ESC byte; "ctrl+@" gives 0, which is why failure is -1.
  if (c >= '@' && c <= '_') return c - '@';
  return -1;
}

}  // namespace

std::string EncodeKey(const vteterm::VirtualTerminal& vt, const tui::Key& key) {
  // Typed characters: Alt always puts ESC in front, even of nothing.
  if ((key.Kind == tui::KeyRune && !key.Ctrl) || key.Kind == tui::KeyPaste) {
    std::string text = key.Paste;
    if (key.Kind == tui::KeyRune && key.Rune != 0) base::text::AppendRune(text, key.Rune);
    return (key.Alt ? "\x1b" : "") + vt.EncodeText(text);
  }
  // Alt is cleared so that Alt+Up still matches "up". It is applied at the end: Alt+Backspace
  // becomes ESC 0x7f, while Alt+Up stays ESC [ A.
  tui::Key bare = key;
  bare.Alt = false;
  const std::string name = tui::KeyName(bare);
  std::string out;
  if (name == "up") out = "\x1b[A";
  else if (name == "down") out = "\x1b[B";
  else if (name == "right") out = "\x1b[C";
  else if (name == "left") out = "\x1b[D";
  else if (name == "shift+tab") out = "\x1b[Z";
  else if (name == "home") out = "\x1b[H";
  else if (name == "end") out = "\x1b[F";
  else if (name == "pgup") out = "\x1b[5~";
  else if (name == "pgdown") out = "\x1b[6~";
  else if (name == "delete") out = "\x1b[3~";
  else if (name == "tab") out = "\t";
  else if (name == "enter") out = vt.EnterKeySequence();
  else if (name == "esc") out = vt.EscapeKeySequence();
  else if (name == "backspace") out = "\x7f";
  else if (const int b = ControlByte(name); b >= 0) out = std::string(1, static_cast<char>(b));
  // Alt adds ESC only where the sequence does not already begin with one.
  if (key.Alt && !out.empty() && out[0] != '\x1b') out.insert(out.begin(), '\x1b');
  return out;
}

Terminal::Terminal(int columns, int rows, std::function<void()> notify)
    : vt_(vteterm::NewVirtualTerminal(std::max(columns, 1), std::max(rows, 1))), notify_(std::move(notify)) {}

base::Result<tui::RestoreFunc> Terminal::EnterRaw() {
  // There is no console mode to change, so the restore function has nothing to undo.
  return tui::RestoreFunc([]() -> base::Result<void> { return {}; });
}

void Terminal::OnResize(std::function<void()> cb) {
  // Resize calls the stored callbacks unchecked, so empty ones must not get in.
  if (!cb) return;
  std::lock_guard lk(mu_);
  resize_.push_back(std::move(cb));
}

base::Result<std::optional<unsigned char>> Terminal::PeekByteTimeout(tui::Duration limit) {
  if (closed_.Done()) return base::Fail(EndOfInput());
  std::optional<unsigned char> b = input_.ReceiveFor(limit);
  // A wait ended by Close also yields no byte; without this second look it would pass for a
  // time-out, which is the empty success.
  if (closed_.Done()) return base::Fail(EndOfInput());
  return b;
}

base::Result<unsigned char> Terminal::ReadByte() {
  if (closed_.Done()) return base::Fail(EndOfInput());
  std::optional<unsigned char> b = input_.Receive();
  // Bytes still queued at the close are discarded, not delivered.
  if (!b || closed_.Done()) return base::Fail(EndOfInput());
  return *b;
}

tui::TermSize Terminal::Size() {
  std::lock_guard lk(mu_);
  return {vt_->Width(), vt_->Height()};
}

base::Result<size_t> Terminal::Write(std::string_view b) {
  if (closed_.Done()) return base::Fail(base::ErrnoError("write", EPIPE));
  std::string replies;
  {
    std::lock_guard lk(mu_);
    if (!b.empty()) vt_->Write(b);
    // Replies are taken under the same lock as the write that caused them, but queued after it is
    // released.
    replies = vt_->TakeResponses();
  }
  // The emulator's answers to the harness's queries come back as its input, as from a console.
  Feed(replies);
  Notify();
  return b.size();
}

void Terminal::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    // Stopping at the first refusal keeps what was queued a prefix: with 3 free places and no
    // reader, a 5-byte sequence leaves its first 3 bytes.
    if (!input_.TrySend(static_cast<unsigned char>(c))) return;
  }
}

void Terminal::FeedKey(const tui::Key& key) {
  std::string bytes;
  {
    std::lock_guard lk(mu_);
    // The encoding depends on emulator state that Write changes, hence the lock.
    bytes = EncodeKey(*vt_, key);
  }
  Feed(bytes);
}

void Terminal::Resize(int columns, int rows) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lk(mu_);
    // An unchanged size causes neither a callback nor a notification.
    if (vt_->Width() == columns && vt_->Height() == rows) return;
    vt_->Resize(columns, rows);
    // The copy lets the callbacks run unlocked; the mutex is not recursive, so one that calls Size
    // or Write would otherwise deadlock.
    callbacks = resize_;
  }
  // The harness redraws from its callback on this task, taking the lock again through Write.
  for (const auto& cb : callbacks) cb();
  Notify();
}

std::vector<std::string> Terminal::Lines(std::string_view fg, std::string_view bg) {
  std::lock_guard lk(mu_);
  return vt_->PortableStyledLines(fg, bg);
}

std::vector<std::string> Terminal::ScrollbackLines(std::string_view fg, std::string_view bg) {
  std::lock_guard lk(mu_);
  return vt_->PortableStyledScrollbackLines(fg, bg);
}

int Terminal::ScrollbackHeight() {
  std::lock_guard lk(mu_);
  return vt_->ScrollbackHeight();
}

void Terminal::Close() {
  // Must come before closing the queue: a reader woken by that has to find the terminal marked
  // closed.
  closed_.Cancel();
  input_.Close();
}

void Terminal::Notify() const {
  // Runs on the caller's thread with the mutex free, so it may read the screen.
  if (notify_) notify_();
}

}  // namespace talmo::pellixembed
