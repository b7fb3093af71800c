/*
 * Turns raw text and messages into what the chat can show, and keeps inline images whole at the
 * edges of the view. The functions hold no state. The image rules build on each other:
 * hasImageEscape finds the row that carries the picture, isBoxBlankLine (through stripANSIBytes
 * and trimSpace) finds the rows it covers, and the snap and clip functions walk the lines with
 * both.
 */
#include "pellix/modes/text.h"

namespace pellix::modes {

namespace {

constexpr std::string_view kImageNote = "Tool output included the following image content:";

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string stripANSIBytes(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Parameter bytes are skipped up to a final byte from 0x40 to 0x7e, so ESC "[31mhi" gives
      // "hi". A sequence without a final byte swallows the rest of the text.
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;  // the final byte (or the end) is skipped by the loop step
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string truncateLine(std::string_view text, int width) {
  if (width <= 0) return "";
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      s += " ↩ ";
    } else {
      s += c;
    }
  }
  // Code point boundaries: every byte that does not continue a UTF-8 sequence starts one.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= static_cast<size_t>(width)) return s;
  // Three places go to the dots: ten code points at width 8 become the first five plus "...", cut
  // at starts[5]. Cutting at a start keeps a multi-byte character whole.
  if (width > 3) return s.substr(0, starts[static_cast<size_t>(width - 3)]) + "...";
  // No room for text beside the dots: width 2 gives "..".
  return std::string(static_cast<size_t>(width), '.');
}

bool isHiddenTranscriptMessage(const provider::Message& m) {
  if (m.role != provider::kRoleUser || m.content.empty()) return false;
  const auto* t = m.content[0].get<provider::TextBlock>();
  return t != nullptr && trimSpace(t->text) == kImageNote;
}

std::vector<provider::Message> filterHiddenTranscriptMessages(const std::vector<provider::Message>& msgs) {
  std::vector<provider::Message> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    if (!isHiddenTranscriptMessage(m)) out.push_back(m);
  }
  return out;
}

std::string assistantText(const provider::Message& m) {
  std::string out;
  for (const auto& c : m.content) {
    const auto* t = c.get<provider::TextBlock>();
    if (t == nullptr) continue;
    if (!out.empty()) out += '\n';
    out += t->text;
  }
  return out;
}

bool hasImageEscape(std::string_view line) {
  return line.find("\x1b]1337;File=") != std::string_view::npos || line.find("\x1b_G") != std::string_view::npos;
}

bool isBoxBlankLine(std::string_view line) {
  const std::string plain = stripANSIBytes(line);
  // The escapes go first because a coloured border would otherwise hide the bars, and the second
  // trim below removes the padding between them.
  std::string_view s = trimSpace(plain);
  constexpr std::string_view kBar = "│";
  while (s.starts_with(kBar)) s.remove_prefix(kBar.size());
  while (s.ends_with(kBar)) s.remove_suffix(kBar.size());
  return trimSpace(s).empty();
}

int snapViewportStartToImageBlock(const std::vector<std::string>& lines, int start) {
  if (start <= 0 || start >= static_cast<int>(lines.size())) return start;
  if (hasImageEscape(lines[static_cast<size_t>(start)])) return start;
  if (!isBoxBlankLine(lines[static_cast<size_t>(start)])) return start;
  // The walk up crosses blank rows only. Any row with text before an image means the blank row
  // belongs to ordinary content, so the start stays.
  for (int i = start - 1; i >= 0; --i) {
    const auto& l = lines[static_cast<size_t>(i)];
    if (hasImageEscape(l)) return i;
    if (!isBoxBlankLine(l)) return start;
  }
  return start;
}

std::vector<std::string> clipBottomClippedImages(const std::vector<std::string>& lines) {
  std::vector<std::string> out = lines;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!hasImageEscape(lines[i])) continue;
    size_t j = i + 1;
    while (j < lines.size() && !hasImageEscape(lines[j]) && isBoxBlankLine(lines[j])) ++j;
    // The first row that is not covered must be the caption. A list that ends early, or another
    // image or text there, blanks the escape row but keeps its place, so the line count is
    // unchanged.
    const bool complete = j < lines.size() && lines[j].find("image - ") != std::string::npos;
    if (!complete) out[i].clear();
  }
  return out;
}

}  // namespace pellix::modes
