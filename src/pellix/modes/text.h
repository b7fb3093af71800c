// Small text helpers the chat and the dialogs share: escape removal, one-line cuts, the note the
// agent adds for tool images (never shown), and the rules that keep an inline image whole when
// the chat is scrolled or cut at its bottom.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/provider/message.h"

namespace pellix::modes {

// The text without its ESC "[" ... final-byte sequences; every other byte (a lone ESC, other
// escape forms) stays. Text without ESC comes back unchanged.
std::string stripANSIBytes(std::string_view text);

// One display line: newlines become " ↩ ", then at most `width` code points ("..." in place of
// the tail). A width of 0 or less gives "".
std::string truncateLine(std::string_view text, int width);

// The user note that only carries a tool's image to the model.
bool isHiddenTranscriptMessage(const provider::Message& m);
std::vector<provider::Message> filterHiddenTranscriptMessages(const std::vector<provider::Message>& msgs);

// The text blocks of a message joined with "\n".
std::string assistantText(const provider::Message& m);

// Inline image rows: the escape line, the box-blank rows it covers, the "image - " caption.
bool hasImageEscape(std::string_view line);
bool isBoxBlankLine(std::string_view line);
// `start` moved up onto the image line whose covered rows it falls in; else unchanged.
int snapViewportStartToImageBlock(const std::vector<std::string>& lines, int start);
// A copy in which every image whose caption is not in the list is blanked.
std::vector<std::string> clipBottomClippedImages(const std::vector<std::string>& lines);

}  // namespace pellix::modes
