// Key encoding: the bytes a child expects for a key, by its cursor-key mode and the progressive
// keyboard enhancement flags it set.
#include <string>

#include "base/text.h"
#include "vteterm/terminal.h"

namespace talmo::vteterm {
namespace {

// Keyboard flag bit: every key, text included, is reported as an escape code.
constexpr int kReportAllKeys = 8;

void appendCSIu(std::string& out, long long code) {
  out += "\x1b[";
  out += std::to_string(code);
  out += 'u';
}

}  // namespace

std::string VirtualTerminal::keySequence(int code, int modifiers, std::string_view legacy) const {
  if (keyboardFlags_ == 0) return std::string(legacy);
  if (modifiers == 1) {
    std::string out;
    appendCSIu(out, code);
    return out;
  }
  return "\x1b[" + std::to_string(code) + ";" + std::to_string(modifiers) + "u";
}

std::string VirtualTerminal::EncodeText(std::string_view text) const {
  if ((keyboardFlags_ & kReportAllKeys) == 0) return std::string(text);
  std::string out;
  while (!text.empty()) {
    size_t size = 0;
    const char32_t r = base::text::DecodeRune(text, &size);
    appendCSIu(out, r);
    text.remove_prefix(size);
  }
  return out;
}

std::string VirtualTerminal::EnterKeySequence() const { return keySequence(13, 1, "\r"); }

std::string VirtualTerminal::EscapeKeySequence() const { return keySequence(27, 1, "\x1b"); }

std::string VirtualTerminal::BackspaceKeySequence() const { return keySequence(127, 1, "\x7f"); }

std::string VirtualTerminal::ArrowKeySequence(char b) const {
  return {'\x1b', applicationCursorKeys_ ? 'O' : '[', b};
}

std::string VirtualTerminal::ControlKeySequence(char b) const {
  const char legacy = static_cast<char>(b & 0x1F);
  return keySequence(static_cast<unsigned char>(b) | 0x20, 5, std::string_view(&legacy, 1));
}

}  // namespace talmo::vteterm
