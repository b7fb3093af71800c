/*
 * Drives the terminal through an input and an output descriptor, and builds the escape sequences
 * that move the cursor, report the directory and undo the modes set on the screen. Theme detection
 * puts these parts together: it enters raw mode, writes a background colour query, collects the
 * reply byte by byte up to a deadline, parses it and picks a theme by brightness. An environment
 * setting skips the query, and a failure along the way gives the dark theme. Resize callbacks are
 * the one piece shared between threads, guarded by a mutex.
 */
#include "pellix/tui/terminal.h"

#include "pellix/tui/images.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/text.h"

namespace pellix::tui {

namespace term = talmo::base::term;
namespace text = talmo::base::text;
using Clock = std::chrono::steady_clock;

// Takes no lock: RunResize needs mu_, so joining its thread with mu_ held could wait forever.
ProcTerm::~ProcTerm() {
  // Joins the watcher thread, so no callback runs once the terminal is gone.
  watch_.reset();
}

// Input that is not a terminal counts as success with a restore that does nothing, so callers need
// no special case. Otherwise the caller must run the returned function to get the old mode back.
// It holds the descriptor and mode by value, so it does not depend on this object.
base::Result<RestoreFunc> ProcTerm::EnterRaw() {
  if (in_ < 0 || !term::GetMode(in_)) {
    return RestoreFunc([]() -> base::Result<void> { return {}; });
  }
  auto saved = term::MakeRaw(in_);
  if (!saved) return base::Fail(saved.error());
  const int fd = in_;
  return RestoreFunc([fd, mode = *saved]() { return term::SetMode(fd, mode); });
}

void ProcTerm::OnResize(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  resizeCBs_.push_back(std::move(cb));
  // One watcher serves all callbacks: it is started by the first registration, and tried again by
  // the next one if that failed.
  if (!watch_) {
    // Without a watcher the callbacks stay registered and are never run; nothing else breaks.
    if (auto w = term::WatchResize([this] { RunResize(); })) watch_ = std::move(*w);
  }
}

void ProcTerm::RunResize() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callbacks run without mu_ held. A callback may then call OnResize without
    // blocking itself; what it adds runs from the next resize on.
    cbs = resizeCBs_;
  }
  for (auto& cb : cbs) cb();
}

base::Result<std::optional<unsigned char>> ProcTerm::PeekByteTimeout(Duration limit) {
  return term::ReadByteTimeout(in_, limit);
}

base::Result<unsigned char> ProcTerm::ReadByte() { return term::ReadByte(in_); }

TermSize ProcTerm::Size() {
  // A failed query and a size with a zero side are treated alike, so callers get positive
  // dimensions and can divide by them.
  if (auto ws = term::WindowSize(out_); ws && ws->cols > 0 && ws->rows > 0) {
    return {ws->cols, ws->rows};
  }
  return {80, 24};
}

base::Result<size_t> ProcTerm::Write(std::string_view b) {
  size_t done = 0;
  // One write may take only part of the bytes, so the loop goes on from where it stopped, and an
  // interrupted call is repeated. On another error the count already written is not reported.
  while (done < b.size()) {
    const ssize_t n = ::write(out_, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::unique_ptr<ProcTerm> NewProcTerm() {
  term::IgnoreBrokenPipe();
  return std::make_unique<ProcTerm>(STDIN_FILENO, STDOUT_FILENO);
}

std::string terminalRestoreSequence() {
  std::string s;
  // Resetting the scroll region homes the cursor: saved and restored around it, so the user's
  // next prompt lands below what was on the screen, not over its first line.
  s += "\x1b" "7" "\x1b[r" "\x1b" "8";
  s += DeleteImagesSequence();
  s += "\x1b[<u";       // keyboard enhancement popped
  s += "\x1b[>4m";      // modified keys reset
  s += "\x1b[?2004l";   // bracketed paste off
  s += "\x1b]112\x07";  // cursor colour reset
  s += "\x1b[0 q";      // default cursor shape
  s += "\x1b[?25h";     // cursor shown
  return s;
}

// Terminal rows and columns start at 1. Only the upper end is limited here, so the caller must not
// pass values below that.
std::string MoveTo(int row, int col) {
  constexpr int kMax = 9999;  // four digits at most
  std::string out = "\x1b[";
  appendItoa(out, std::min(row, kMax));
  out += ';';
  appendItoa(out, std::min(col, kMax));
  out += 'H';
  return out;
}

// Escapes byte by byte, so a multi-byte UTF-8 character becomes several escapes. "C:\my dir" first
// turns into "/C:/my dir" and then "/C%3A/my%20dir"; the added slash keeps the drive apart from
// the host name in the URL.
std::string osc7EscapePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.size() >= 2 && p[1] == ':') p.insert(p.begin(), '/');
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string ReportCWD(std::string_view dir) {
  if (dir.empty()) return "";
  std::string path(dir);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (!ec) {
    // Normalizing works on the text alone and does not resolve symbolic links. "/tmp/a/../b/"
    // becomes "/tmp/b/", then loses its last slash; the root stays "/". If no absolute path can be
    // had, the given text is used.
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    path = s;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return "\x1b]7;file://" + std::string(host) + osc7EscapePath(path) + "\x07";
}

namespace {

std::optional<Theme> ThemeFromEnv() {
  const char* v = std::getenv("PELLIX_THEME");
  if (!v) return std::nullopt;
  const std::string s = text::ToLower(text::TrimSpace(v));
  if (s == "dark") return DarkTheme();
  if (s == "light") return LightTheme();
  return std::nullopt;
}

// A reply may end in BEL or in the two bytes ESC and backslash.
bool ReplyComplete(std::string_view r) {
  return (!r.empty() && r.back() == '\x07') || r.ends_with("\x1b\\");
}

// Reads what is left of a reply the deadline cut short, so its tail is never taken for typed
// keys: bytes closer together than a keystroke, up to the reply's terminator.
void DrainReplyTail(const PeekFunc& peek, std::string_view reply) {
  constexpr auto kGap = std::chrono::milliseconds(50);
  constexpr int kMaxBytes = 1024;
  // The deadline can fall between ESC and backslash, so the last byte already read counts as the
  // first half of the terminator.
  bool esc = !reply.empty() && reply.back() == '\x1b';
  for (int i = 0; i < kMaxBytes; ++i) {
    auto b = peek(kGap);
    if (!b || !*b) return;
    if (**b == 0x07 || (esc && **b == '\\')) return;
    esc = **b == 0x1b;
  }
}

}  // namespace

// The deadline is a fixed point in time, so bytes that trickle in cannot extend the total wait. A
// timeout or read error returns what has arrived, perhaps nothing, and the caller judges whether
// it is complete.
std::string readOSCResponseWith(Clock::time_point deadline, const PeekFunc& peek) {
  constexpr size_t kMax = 128;
  std::string buf;
  buf.reserve(kMax);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<Duration>(deadline - now);
    if (left.count() <= 0) break;
    auto b = peek(left);
    if (!b || !*b) break;
    const unsigned char c = **b;
    // Bytes beyond the limit are still read, but dropped, so they do not stay behind as input.
    if (buf.size() < kMax) buf += static_cast<char>(c);
    if (c == 0x07) break;
    if (buf.size() >= 2 && buf.ends_with("\x1b\\")) break;
  }
  return buf;
}

std::string readOSCResponseFromTerminal(Terminal* t, Clock::time_point deadline) {
  return readOSCResponseWith(deadline, [t](Duration d) { return t->PeekByteTimeout(d); });
}

std::optional<RGB> parseOSC11Reply(std::string_view reply) {
  const size_t at = reply.find("rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + 4);
  while (!rest.empty() && rest.back() == '\x07') rest.remove_suffix(1);
  if (rest.ends_with("\x1b\\")) rest.remove_suffix(2);
  double out[3];
  for (int i = 0; i < 3; ++i) {
    const size_t slash = rest.find('/');
    const std::string_view part = i < 2 ? rest.substr(0, slash) : rest;
    if (i < 2 && slash == std::string_view::npos) return std::nullopt;
    // The third channel must be the last: "rgb:1/2/3/4" is rejected rather than cut.
    if (i == 2 && part.find('/') != std::string_view::npos) return std::nullopt;
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (const char c : part) {
      const int d = talmo::base::encoding::HexDigitValue(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    // Each channel is scaled by the largest value its own digits can hold, so "f", "ff" and "ffff"
    // all give 1.0, and "80" gives 128 / 255, about 0.5.
    const unsigned max = (1u << (4 * part.size())) - 1;
    out[i] = static_cast<double>(v) / static_cast<double>(max);
    if (i < 2) rest.remove_prefix(slash + 1);
  }
  return RGB{out[0], out[1], out[2]};
}

Theme DetectThemeFromTerminal(Terminal* t, Duration limit) {
  if (auto env = ThemeFromEnv()) return *env;
  if (!t) return DarkTheme();
  // Raw mode must come before the query, or the reply could be echoed on the screen and held back
  // until a line end.
  auto restore = t->EnterRaw();
  if (!restore) return DarkTheme();
  struct Restorer {
    RestoreFunc& fn;
    ~Restorer() {
      if (fn) (void)fn();
    }
  } restorer{*restore};
  if (!t->Write("\x1b]11;?\x07")) return DarkTheme();
  const PeekFunc peek = [t](Duration d) { return t->PeekByteTimeout(d); };
  const std::string reply = readOSCResponseWith(Clock::now() + limit, peek);
  // Only a reply that began with ESC and was cut short is drained; other bytes may be typed keys,
  // and reading on would swallow more of them.
  if (!reply.empty() && reply[0] == '\x1b' && !ReplyComplete(reply)) DrainReplyTail(peek, reply);
  const auto rgb = parseOSC11Reply(reply);
  if (!rgb) return DarkTheme();
  // The weights add up to 1, so the brightness stays within 0 to 1. Channels 1.0, 0.5 and 0 give
  // 0.2126 + 0.3576, about 0.57, hence the light theme.
  const double l = 0.2126 * rgb->R + 0.7152 * rgb->G + 0.0722 * rgb->B;
  return l >= 0.5 ? LightTheme() : DarkTheme();
}

Theme DetectThemeFromBackground(Duration limit) {
  if (auto env = ThemeFromEnv()) return *env;
  // Both must be terminals, because the query leaves through one and the reply comes in through
  // the other; with output sent to a file, the query would end up in it.
  if (term::GetMode(STDIN_FILENO) && term::GetMode(STDOUT_FILENO)) {
    auto t = NewProcTerm();
    return DetectThemeFromTerminal(t.get(), limit);
  }
  return DarkTheme();
}

}  // namespace pellix::tui
