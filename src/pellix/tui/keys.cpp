/*
 * Decodes the byte stream of a terminal into Key values, one key per call of Reader::Read, and
 * gives keys printable names. Read settles single bytes and UTF-8 characters itself and passes ESC
 * to readEscape, which branches to readCSI for cursor, mouse and modified keys and to readOSC for
 * terminal replies; readCSI in turn hands a bracketed paste to readPaste. Bytes come through read_
 * or, where a pause carries meaning, through the optional timed peek_. A byte from either counts
 * as consumed, so each step must use what it gets. The helpers before the reader only parse
 * parameter text already collected.
 */
#include "pellix/tui/keys.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace pellix::tui {

namespace {

// How long a byte after ESC may take to count as part of the same key.
constexpr auto kEscapeWait = std::chrono::milliseconds(50);

Key Plain(KeyKind k) { return Key{.Kind = k}; }

// Length from the lead byte alone. A stray continuation byte, or 0xF8 and above, counts as length
// 1, so Read does not wait for more bytes and decodeRune returns the byte's own value.
int utf8Len(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Continuation bytes are not checked: what the terminal sent is taken at its word.
char32_t decodeRune(const unsigned char* b, int n) {
  switch (n) {
    case 1:
      return b[0];
    case 2:
      return (char32_t(b[0] & 0x1F) << 6) | (b[1] & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
      return (char32_t(b[0] & 0x0F) << 12) | (char32_t(b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    case 4:
      return (char32_t(b[0] & 0x07) << 18) | (char32_t(b[1] & 0x3F) << 12) |
             (char32_t(b[2] & 0x3F) << 6) | (b[3] & 0x3F);
    default:
      return 0xFFFD;
  }
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty text, trailing characters and overflow all give nullopt. A leading minus is accepted,
  // which is why parseSGRMouse checks its ranges itself.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kitty protocol's ":event-type" suffix is dropped.
std::optional<int64_t> parseModifierParam(std::string_view s) {
  // Without a colon, find returns npos and substr keeps the whole text, so "5" and "5:1" both give
  // 5.
  return parseInt(s.substr(0, s.find(':')));
}

// Returns at least one field, possibly empty, which is what lets parseCSIU read fields[0]
// unchecked. The views point into the caller's text.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(';');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

struct Mods {
  bool shift = false, alt = false, ctrl = false, super = false;
};

Key ctrlRune(char32_t r, bool alt) { return Key{.Kind = KeyCtrlRune, .Rune = r, .Ctrl = true, .Alt = alt}; }

// The C0 bytes that have no key kind of their own, as the Control chord that types them.
std::optional<Key> ctrlByte(unsigned char b) {
  // Every C0 byte missing here has a case of its own in Read, so a byte taken out of one list must
  // be added to the other.
  switch (b) {
    case 0x00: return ctrlRune(U'@', false);
    case 0x02: case 0x06: case 0x07: case 0x0E: case 0x10: case 0x11: case 0x12: case 0x13:
    case 0x14: case 0x18: case 0x19: case 0x1A:
      // 0x02 gives 'a' + 2 - 1 = 'b'.
      return ctrlRune(static_cast<char32_t>('a' + b - 1), false);
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
      return ctrlRune(static_cast<char32_t>('\\' + b - 0x1C), false);
    default: return std::nullopt;
  }
}

// An SGR (1006) mouse report "<" button ";" column ";" row, ended by M (press or motion) or m
// (release). The vertical wheel keeps its own kinds.
Key parseSGRMouse(std::string_view params, unsigned char final) {
  const auto fields = splitFields(params);
  if (fields.size() != 3) return Key{.Kind = KeyUnknown};
  const auto b = parseInt(fields[0]);
  const auto x = parseInt(fields[1]);
  const auto y = parseInt(fields[2]);
  // The ranges are checked on the 64-bit values, before the casts to int below.
  if (!b || !x || !y || *b < 0 || *b > 255 || *x < 1 || *y < 1 || *x > 1 << 20 || *y > 1 << 20) {
    return Key{.Kind = KeyUnknown};
  }
  Key k{.Kind = KeyMouse, .Ctrl = (*b & 16) != 0, .Alt = (*b & 8) != 0, .Shift = (*b & 4) != 0};
  // Reports count cells from 1, Mouse from 0: "0;10;5" is the left button at X = 9, Y = 4.
  k.Mouse.X = static_cast<int>(*x - 1);
  k.Mouse.Y = static_cast<int>(*y - 1);
  // The low two bits select a button within the group that bits 64 and 128 choose; 4, 8, 16 and 32
  // stand for Shift, Alt, Control and motion. So 65 is the wheel turned down, 66 stays KeyMouse
  // with WheelLeft, and 35 is motion with no button held.
  const int64_t low = *b & 3;
  if ((*b & 64) != 0) {
    static constexpr MouseButton wheel[] = {MouseButton::WheelUp, MouseButton::WheelDown, MouseButton::WheelLeft,
                                            MouseButton::WheelRight};
    k.Mouse.Button = wheel[low];
    if (low == 0) k.Kind = KeyWheelUp;
    if (low == 1) k.Kind = KeyWheelDown;
  } else if ((*b & 128) != 0) {
    if (low > 1) return Key{.Kind = KeyUnknown};
    k.Mouse.Button = low == 0 ? MouseButton::Backward : MouseButton::Forward;
  } else {
    static constexpr MouseButton plain[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                            MouseButton::None};
    k.Mouse.Button = plain[low];
  }
  // The final letter decides a release and takes precedence over the motion bit; with neither, the
  // action keeps its default.
  if (final == 'm') {
    k.Mouse.Action = MouseAction::Release;
  } else if ((*b & 32) != 0) {
    k.Mouse.Action = MouseAction::Motion;
  }
  return k;
}

Mods modifierBits(int64_t m) {
  // The wire value is one plus the bit set: 5 gives 4, Control alone, and 6 gives 5, Shift and
  // Control. Bits 8 and 32 both count as Super.
  const int64_t b = m - 1;
  return {(b & 1) != 0, (b & 2) != 0, (b & 4) != 0, (b & 8) != 0 || (b & 32) != 0};
}

// Shared by the two encodings of modified keys, CSI u and modifyOtherKeys. nullopt means that the
// code has no mapping here; readCSI then ends in KeyUnknown.
std::optional<Key> keyFromModifiedCode(int64_t code, int64_t m) {
  const Mods f = modifierBits(m);
  auto all = [&](KeyKind k) {
    return Key{.Kind = k, .Ctrl = f.ctrl, .Alt = f.alt, .Shift = f.shift, .Super = f.super};
  };
  switch (code) {
    case 8:
    case 127:
      return all(KeyBackspace);
    case 9: {
      Key k = all(f.shift ? KeyShiftTab : KeyTab);
      // KeyShiftTab already says Shift, so the flag is cleared rather than stated twice.
      k.Shift = false;
      return k;
    }
    case 13:
      return all(KeyEnter);
    case 27:
      return all(KeyEscape);
    default:
      break;
  }
  if (f.ctrl && code >= 0 && code < 128) {
    KeyKind kind = KeyUnknown;
    switch (code | 0x20) {  // either case
      case 'a': kind = KeyCtrlA; break;
      case 'c': kind = KeyCtrlC; break;
      case 'd': kind = KeyCtrlD; break;
      case 'e': kind = KeyCtrlE; break;
      case 'k': kind = KeyCtrlK; break;
      case 'l': kind = KeyCtrlL; break;
      case 'o': kind = KeyCtrlO; break;
      case 'u': kind = KeyCtrlU; break;
      case 'v': kind = KeyCtrlV; break;
      case 'w': kind = KeyCtrlW; break;
      default: break;
    }
    const bool letter = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
    if (letter && kind != KeyUnknown) return Key{.Kind = kind, .Ctrl = true, .Alt = f.alt, .Shift = f.shift};
    if (letter) return ctrlRune(static_cast<char32_t>(code | 0x20), f.alt);
    // Control with Space or with @ reads as Ctrl+@, matching byte 0x00 in ctrlByte.
    if (code == ' ' || code == '@') return ctrlRune(U'@', f.alt);
    if (code >= '[' && code <= '_') return ctrlRune(static_cast<char32_t>(code), f.alt);
  }
  if (code >= '0' && code <= '9') {
    Key k = all(KeyRune);
    k.Rune = static_cast<char32_t>(code);
    return k;
  }
  return std::nullopt;
}

std::optional<Key> parseCSIU(std::string_view params) {
  const auto fields = splitFields(params);
  const auto code = parseInt(fields[0]);
  if (!code) return std::nullopt;
  // A missing modifier field means no modifiers: "13" is plain Enter, "13;2" is Shift+Enter. A
  // field that is present but no number rejects the sequence.
  int64_t m = 1;
  if (fields.size() > 1) {
    const auto mod = parseModifierParam(fields[1]);
    if (!mod) return std::nullopt;
    m = *mod;
  }
  return keyFromModifiedCode(*code, m);
}

std::optional<Key> parseModifyOtherKeys(std::string_view params) {
  const auto fields = splitFields(params);
  // The modifiers come before the code here, the reverse of CSI u: "27;5;105" is Ctrl+I.
  if (fields.size() != 3 || fields[0] != "27") return std::nullopt;
  const auto m = parseModifierParam(fields[1]);
  const auto code = parseInt(fields[2]);
  if (!m || !code) return std::nullopt;
  return keyFromModifiedCode(*code, *m);
}

Mods parseCSIModifiers(std::string_view params) {
  // The last field holds the modifiers, so "1;5" before a final A is Ctrl+Up. A single number
  // without a semicolon is not taken for one.
  const size_t at = params.rfind(';');
  if (at == std::string_view::npos) return {};
  const auto m = parseModifierParam(params.substr(at + 1));
  if (!m) return {};
  Mods f = modifierBits(*m);
  return f;
}

}  // namespace

Reader NewReaderWithPeek(ByteFunc read, PeekFunc peek) { return Reader(std::move(read), std::move(peek)); }

base::Result<Key> Reader::Read() {
  auto first = read_();
  if (!first) return base::Fail(first.error());
  const unsigned char b = *first;
  switch (b) {
    case 0x01: return Plain(KeyCtrlA);
    case 0x03: return Plain(KeyCtrlC);
    case 0x04: return Plain(KeyCtrlD);
    case 0x05: return Plain(KeyCtrlE);
    case 0x08:
    case 0x7F: return Plain(KeyBackspace);
    case 0x09: return Plain(KeyTab);
    case 0x0A: return Key{.Kind = KeyEnter, .Ctrl = true};  // LF is Ctrl+J (also Ctrl+Enter on many terminals)
    case 0x0D: return Plain(KeyEnter);
    case 0x0B: return Plain(KeyCtrlK);
    case 0x0C: return Plain(KeyCtrlL);
    case 0x0F: return Plain(KeyCtrlO);
    case 0x15: return Plain(KeyCtrlU);
    case 0x16: return Key{.Kind = KeyCtrlV, .Ctrl = true};
    case 0x17: return Plain(KeyCtrlW);
    case 0x1B: return readEscape();
    default: break;
  }
  if (b >= 0x20 && b <= 0x7E) return Key{.Kind = KeyRune, .Rune = b};
  if (auto k = ctrlByte(b)) return *k;
  if (b < 0x80) return Plain(KeyUnknown);
  // The rest of the character is read without a time limit; if a read fails, the partial character
  // is dropped and the error returned.
  unsigned char buf[4] = {b};
  const int n = utf8Len(b);
  for (int i = 1; i < n; ++i) {
    auto next = read_();
    if (!next) return base::Fail(next.error());
    buf[i] = *next;
  }
  return Key{.Kind = KeyRune, .Rune = decodeRune(buf, n)};
}

base::Result<std::optional<unsigned char>> Reader::readEscapeNext() {
  if (peek_) {
    // A successful result may still hold an empty optional, meaning that no byte came in time. It
    // is passed on, and readEscape turns it into KeyEscape.
    auto b = peek_(kEscapeWait);
    if (!b) return std::optional<unsigned char>();  // a failed timed read reads as a lone ESC
    return *b;
  }
  // Without a timed read there is no way to notice a pause, so ESC always combines with the byte
  // that follows it.
  auto b = read_();
  if (!b) return base::Fail(b.error());
  return std::optional<unsigned char>(*b);
}

base::Result<Key> Reader::readEscape() {
  auto next = readEscapeNext();
  if (!next) return base::Fail(next.error());
  if (!*next) return Plain(KeyEscape);
  const unsigned char c = **next;
  switch (c) {
    case 0x08:
    case 0x7F: return Key{.Kind = KeyBackspace, .Alt = true};
    case 'O': {
      auto o = read_();
      if (!o) return base::Fail(o.error());
      if (*o == 'H') return Plain(KeyHome);
      if (*o == 'F') return Plain(KeyEnd);
      return Plain(KeyUnknown);
    }
    case '[': return readCSI();
    case ']':
      // A terminal's reply (the background colour answered after its query gave up): swallowed
      // whole, so it is never typed into the prompt. Alt+] alone has no byte close behind it.
      if (peek_) return readOSC();
      break;
    // ESC b and ESC f are the Emacs word motions, which some terminals send for Alt with an arrow,
    // so they share the arrow kinds instead of coming out as runes.
    case 'b': return Key{.Kind = KeyLeft, .Alt = true};
    case 'f': return Key{.Kind = KeyRight, .Alt = true};
    default: break;
  }
  // ESC before a control byte adds Alt: ESC 0x02 is named "alt+ctrl+b".
  if (auto k = ctrlByte(c)) {
    k->Alt = true;
    return *k;
  }
  if (c < 0x80) return Key{.Kind = KeyRune, .Rune = c, .Alt = true};
  return Plain(KeyUnknown);
}

Key Reader::readOSC() {
  // Requires peek_ to be set, which readEscape checks before calling. No byte within the wait
  // means that Alt+] was typed.
  auto first = peek_(kEscapeWait);
  if (!first || !*first) return Key{.Kind = KeyRune, .Rune = ']', .Alt = true};
  unsigned char c = **first;
  // The string ends with BEL or ESC "\"; any ESC ends it (ECMA-48), its next byte with it. A pause
  // longer than the escape wait ends it too, so a stray ESC ] never swallows later typing.
  for (;;) {
    // The byte in hand is tested before another is fetched, so a BEL directly after ESC ] ends the
    // string without taking the next key.
    if (c == 0x07) break;
    if (c == 0x1B) {
      (void)peek_(kEscapeWait);
      break;
    }
    auto b = peek_(kEscapeWait);
    if (!b || !*b) break;
    c = **b;
  }
  return Plain(KeyUnknown);
}

base::Result<Key> Reader::readCSI() {
  std::string params;
  unsigned char final = 0;
  for (;;) {
    auto b = read_();
    if (!b) return base::Fail(b.error());
    // This range covers the digits, ':', ';' and '<'. The first byte outside it ends the sequence
    // and selects the key.
    if (*b >= 0x30 && *b <= 0x3F) {
      params += static_cast<char>(*b);
      continue;
    }
    final = *b;
    break;
  }
  // dispatchCSI
  const std::string_view p = params;
  if (p.starts_with('<') && (final == 'M' || final == 'm')) return parseSGRMouse(p.substr(1), final);
  const Mods f = parseCSIModifiers(p);
  // A code without a mapping drops through to the switch, where 'u' has no case, so it becomes
  // KeyUnknown and its digits are not typed as text.
  if (final == 'u') {
    if (auto k = parseCSIU(p)) return *k;
  }
  if (final == '~') {
    if (auto k = parseModifyOtherKeys(p)) return *k;
  }
  auto arrow = [&](KeyKind k) {
    return Key{.Kind = k, .Ctrl = f.ctrl, .Alt = f.alt, .Shift = f.shift, .Super = f.super};
  };
  switch (final) {
    case 'A': return arrow(KeyUp);
    case 'B': return arrow(KeyDown);
    case 'C': return arrow(KeyRight);
    case 'D': return arrow(KeyLeft);
    case 'H': return Plain(KeyHome);
    case 'F': return Plain(KeyEnd);
    case 'Z': return Plain(KeyShiftTab);
    case '~':
      if (p == "3") return Plain(KeyDelete);
      if (p == "5") return Plain(KeyPageUp);
      if (p == "6") return Plain(KeyPageDown);
      // From here on readPaste takes all input up to the closing marker, so ESC and control bytes
      // inside a paste stay text and trigger no key.
      if (p == "200") return readPaste();
      return Plain(KeyUnknown);
    default: return Plain(KeyUnknown);
  }
}

Key Reader::readPaste() {
  static constexpr std::string_view kEnd = "\x1b[201~";
  Key k{.Kind = KeyPaste};
  // As long as kEnd. A byte moves on to Paste only when a seventh arrives, so the marker never
  // ends up in the text. For "ab" followed by the marker, the '1' pushes out 'a', the '~' pushes
  // out 'b', and the window then equals kEnd.
  char window[6];
  size_t held = 0;
  for (;;) {
    auto b = read_();
    if (!b) return k;  // the end of input ends the paste; the held bytes are lost
    if (held == 6) {
      k.Paste += window[0];
      // Source and destination overlap, which memmove allows and memcpy does not.
      std::memmove(window, window + 1, 5);
      held = 5;
    }
    window[held++] = static_cast<char>(*b);
    if (held == 6 && std::string_view(window, 6) == kEnd) return k;
  }
}

std::string KeyName(const Key& k) {
  // Modifiers come in the fixed order alt, ctrl, shift, so code comparing names must spell them
  // that way. Super has no part in the name.
  std::string out = k.Alt ? "alt+" : "";
  // Control and Shift in front of a named key, as in "ctrl+shift+up".
  auto named = [&](std::string_view name, bool ctrl, bool shift) {
    if (ctrl) out += "ctrl+";
    if (shift) out += "shift+";
    out += name;
    return out;
  };
  switch (k.Kind) {
    case KeyRune: {
      if (k.Ctrl) out += "ctrl+";
      std::string r;
      talmo::base::text::AppendRune(r, k.Rune);
      return out + r;
    }
    // LF and a reported Ctrl+Enter both arrive as KeyEnter with Ctrl and are named "ctrl+j", the
    // same name that Ctrl+J gets as a KeyCtrlRune.
    case KeyEnter: return named(k.Ctrl ? "j" : "enter", k.Ctrl, k.Shift);
    case KeyBackspace: return named("backspace", k.Ctrl, k.Shift);
    case KeyTab: return named("tab", k.Ctrl, false);
    // Shift is spelled by the name itself, so the flag is not consulted; with Control the result
    // is "ctrl+shift+tab".
    case KeyShiftTab: return named("shift+tab", k.Ctrl, false);
    case KeyEscape: return named("esc", k.Ctrl, k.Shift);
    case KeyUp: return named("up", k.Ctrl, k.Shift);
    case KeyDown: return named("down", k.Ctrl, k.Shift);
    case KeyLeft: return named("left", k.Ctrl, k.Shift);
    case KeyRight: return named("right", k.Ctrl, k.Shift);
    case KeyHome: return named("home", k.Ctrl, k.Shift);
    case KeyEnd: return named("end", k.Ctrl, k.Shift);
    case KeyPageUp: return named("pgup", k.Ctrl, k.Shift);
    case KeyPageDown: return named("pgdown", k.Ctrl, k.Shift);
    case KeyDelete: return named("delete", k.Ctrl, k.Shift);
    // These kinds imply Control, and the Ctrl flag is set on some routes and not on others, so it
    // is ignored from here on. Using it would turn byte 0x16 into "ctrl+ctrl+v".
    case KeyCtrlC: return out + "ctrl+c";
    case KeyCtrlD: return out + "ctrl+d";
    case KeyCtrlL: return out + "ctrl+l";
    case KeyCtrlU: return out + "ctrl+u";
    case KeyCtrlK: return out + "ctrl+k";
    case KeyCtrlA: return out + "ctrl+a";
    case KeyCtrlE: return out + "ctrl+e";
    case KeyCtrlW: return out + "ctrl+w";
    case KeyCtrlO: return out + "ctrl+o";
    case KeyCtrlV: return out + "ctrl+v";
    case KeyPaste: return out + "paste";
    case KeyWheelUp: return out + "wheelup";
    case KeyWheelDown: return out + "wheeldown";
    case KeyCtrlRune: {
      out += "ctrl+";
      talmo::base::text::AppendRune(out, k.Rune);
      return out;
    }
    case KeyMouse: return out + "mouse";
    case KeyUnknown: break;
  }
  return out + "unknown";
}

}  // namespace pellix::tui
