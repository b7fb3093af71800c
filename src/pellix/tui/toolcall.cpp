/*
 * Draws a tool call in one of three looks: a box with borders, a flat form with a bar before the
 * header, or a compact form on a filled background. renderToolCall takes the body from the result
 * text or, while that is empty, from the partly received JSON arguments, and then puts header and
 * closing row around it. Rows reach the frame functions with their own indent, of which up to two
 * blanks are removed before the frame's margin is added. The tallest live body of each call is
 * remembered by call ID in liveBodyHigh.
 */
#include "pellix/tui/toolcall.h"

#include <algorithm>

#include "pellix/tui/images.h"
#include "pellix/tui/partial_json.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/tool_args.h"
#include "pellix/tui/tool_results.h"
#include "pellix/tui/view.h"

namespace pellix::tui {

namespace {

// UTF-8 bytes of the form 10xxxxxx continue a character, so counting the other bytes counts
// characters: a two-byte "é" counts once.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int runeCount(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if (!isContinuation(c)) ++n;
  }
  return n;
}

// The first n characters (UTF-8 sequences) of s.
std::string_view firstRunes(std::string_view s, int n) {
  if (n <= 0) return {};
  int seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isContinuation(s[i])) {
      // Stops where character n + 1 begins, so the last one kept has all its bytes.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// Callers pass differences that turn negative when text is wider than its row; without the clamp
// the cast would ask for a huge string.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(0, n)), ' '); }

std::string repeat(std::string_view glyph, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += glyph;
  return out;
}

// Name and rest of a label for the flat and compact headers, shortened to the header budget.
std::pair<std::string, std::string> headerParts(std::string_view label, int width) {
  auto [name, rest] = splitToolLabel(oneLineToolLabel(label));
  // The flat header puts four columns before the name: two blanks, the bar and a blank.
  const int budget = std::max(12, width - 4);
  const int total = visibleWidth(name) + visibleWidth(rest);
  if (total > budget) {
    const int over = total - budget;
    const int c = runeCount(rest);
    if (c > over + 3) {
      // Width 40 gives a budget of 36. A name of 4 and a rest of 40 are 8 over, so 29 characters
      // and three dots remain: 4 + 32 = 36.
      rest = std::string(firstRunes(rest, c - over - 3)) + "...";
    } else if (visibleWidth(name) <= budget) {
      // A rest too short to carry the dots is dropped, provided the name fits without it.
      rest.clear();
    }
  }
  return {std::move(name), std::move(rest)};
}

// Opens a colour without closing it, for compactToolHeader, where a reset between the pieces would
// also end the background.
std::string fgOpen(int n) { return "\x1b[38;5;" + std::to_string(n) + "m"; }

}  // namespace

std::pair<std::string, std::string> splitToolLabel(std::string_view label) {
  while (!label.empty() && label.front() == ' ') label.remove_prefix(1);
  size_t sep = label.find_first_of(" \t");
  if (sep == std::string_view::npos) return {std::string(label), ""};
  // The separator stays with the rest, so name and rest joined give the label again: "bash ls"
  // splits into "bash" and " ls".
  return {std::string(label.substr(0, sep)), std::string(label.substr(sep))};
}

// Removes up to n blanks even when colour codes stand before or between them: the codes are copied
// and not counted. A colour code followed by four blanks keeps the code and two blanks for n = 2.
std::string trimLeadingSpaces(std::string_view text, int n) {
  if (n <= 0 || text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  int dropped = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // The search starts after "[", which itself lies in the 64 to 126 range that ends a
      // sequence. An unfinished sequence is copied to the end of the text.
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 64 && text[j] <= 126)) ++j;
      if (j < text.size()) ++j;
      out.append(text.substr(i, j - i));
      i = j;
    } else if (text[i] == ' ' && dropped < n) {
      ++dropped;
      ++i;
    } else {
      break;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string toolBoxTop(const Theme& t, std::string_view raw_label, int width) {
  const int inner = toolBoxInner(width);
  std::string label = oneLineToolLabel(raw_label);
  // Length of the rule: the corner piece takes 4 columns, the blanks after the label 2 and the
  // right corner 1. With inner 40 and a label of 20 it is 13.
  int g = inner - 4 - visibleWidth(label) - 2 - 1;
  if (g < 0) {
    const int c = runeCount(label);
    // A negative g is the number of columns too many. Inner 20 and a label of 18 give g = -5, so
    // 10 characters and the dots remain, 13 in all, and the new g is 0.
    label = c + g > 3 ? std::string(firstRunes(label, c + g - 3)) + "..." : "...";
    g = std::max(0, inner - 4 - visibleWidth(label) - 2 - 1);
  }
  // Split only after shortening, because the limit holds for the whole label while the two parts
  // differ in colour.
  auto [name, rest] = splitToolLabel(label);
  return "  " + t.FG256(t.Muted, "┌─  ") + t.FG256(t.FG, name) +
         t.FG256(t.Muted, rest + "  " + repeat("─", g) + "┐") + "  ";
}

std::string toolBoxSide(const Theme& t, std::string_view row, int width) {
  const int inner = toolBoxInner(width);
  std::string content = trimLeadingSpaces(row, 2);
  // The two borders and the blank inside each take the 4 columns.
  if (visibleWidth(content) > inner - 4) {
    // firstRunes knows nothing of escape sequences and could cut one in half, so a row that is too
    // wide gives up its colours first.
    content = stripANSI(content);
    if (runeCount(content) > inner - 4) content = std::string(firstRunes(content, inner - 4));
  }
  return "  " + t.FG256(t.Muted, "│") + " " + content + spaces(inner - visibleWidth(content) - 4) +
         " " + t.FG256(t.Muted, "│") + "  ";
}

std::string toolBoxSideWithImage(const Theme& t, std::string_view row, int /*count*/, int width) {
  const int inner = toolBoxInner(width);
  std::string content = trimLeadingSpaces(row, 2);
  // Only the blanks in front of the image sequence count as printed columns here; its data is not
  // text to be measured or cut.
  int k = 0;
  while (k < static_cast<int>(content.size()) && content[static_cast<size_t>(k)] == ' ') ++k;
  return "  " + t.FG256(t.Muted, "│") + " " + content + spaces(inner - k - 4) + " " +
         t.FG256(t.Muted, "│") + "  ";
}

std::string toolBoxBottom(const Theme& t, int width) {
  return "  " + t.FG256(t.Muted, "└" + repeat("─", toolBoxInner(width) - 2) + "┘") + "  ";
}

std::string toolHeaderLine(const Theme& t, std::string_view label, int width, bool compact) {
  return compact ? compactToolHeader(t, label, width) : flatToolHeader(t, label, width);
}

std::string flatToolHeader(const Theme& t, std::string_view label, int width) {
  auto [name, rest] = headerParts(label, width);
  return "  " + t.FG256(t.Assistant, "▌") + " " + t.FG256(t.FG, name) + t.FG256(t.Muted, rest);
}

std::string compactToolHeader(const Theme& t, std::string_view label, int width) {
  auto [name, rest] = headerParts(label, width);
  const std::string bg = sgrBGColor(t.UserBubbleBG);
  const int fill = width - (2 + visibleWidth(name) + visibleWidth(rest));
  // The background is opened again before each part and reset only at the end, so the fill reaches
  // the last column in the same colour.
  return bg + "  " + fgOpen(t.FG) + name + bg + fgOpen(t.Muted) + rest + bg + spaces(fill) +
         std::string(kReset);
}

std::string toolBodyLine(const Theme& t, std::string_view row, int width, bool compact) {
  std::string flat = flatToolBody(row);
  return compact ? compactToolBody(t, flat, width) : flat;
}

// A row that starts with four blanks ends up with six: two are removed and four added.
std::string flatToolBody(std::string_view row) { return "    " + trimLeadingSpaces(row, 2); }

std::string compactToolBody(const Theme& t, std::string_view row, int width) {
  const std::string bg = sgrBGColor(t.UserBubbleBG);
  std::string out = bg;
  size_t start = 0;
  while (true) {
    // A reset inside the row also clears the background, so it is opened again after each one;
    // otherwise the rest of the row would lose its fill.
    size_t at = row.find(kReset, start);
    if (at == std::string_view::npos) break;
    out.append(row.substr(start, at + kReset.size() - start));
    out += bg;
    start = at + kReset.size();
  }
  out.append(row.substr(start));
  out += bg;
  out += spaces(width - visibleWidth(row));
  out += kReset;
  return out;
}

std::string compactToolBlank(const Theme& t, int width) {
  return sgrBGColor(t.UserBubbleBG) + spaces(width <= 0 ? 1 : width) + std::string(kReset);
}

// Searches the whole row for the openers of two inline image protocols, as blanks may stand before
// them.
bool hasImageEscapeLine(std::string_view row) {
  return row.find("\x1b]1337;File=") != std::string_view::npos ||
         row.find("\x1b_G") != std::string_view::npos;
}

int View::bodyWidth(int width) const {
  // Must choose the same look as renderToolCall, or rows would be wrapped for a different frame
  // than the one drawn around them.
  return FlatTools || CompactMode ? toolFlatBodyWidth(width) : toolBoxBodyWidth(width);
}

Rows View::renderToolResultContent(const std::vector<provider::Content>& blocks, int width,
                                   int color, std::string_view path, int first_line) const {
  Rows rows;
  bool has_image = false;
  for (const provider::Content& block : blocks) {
    if (const auto* img = block.get<provider::ImageBlock>()) {
      Rows img_rows = renderImageBlock(img->mime_type, img->data, width);
      rows.insert(rows.end(), img_rows.begin(), img_rows.end());
      // One image keeps the whole result from being collapsed, text rows included.
      has_image = true;
    } else if (const auto* text = block.get<provider::TextBlock>()) {
      Rows text_rows = renderToolText(text->text, bodyWidth(width), color, path, first_line);
      rows.insert(rows.end(), text_rows.begin(), text_rows.end());
    }
  }
  return collapseToolBody(std::move(rows), has_image);
}

Rows View::renderLiveBashCommand(std::string_view raw, int width) const {
  const int bw = bodyWidth(width);
  const std::string clean = stripTerminalControls(raw, false);
  const std::string_view command = clean;
  Rows out;
  size_t start = 0;
  for (int i = 0;; ++i) {
    size_t nl = command.find('\n', start);
    std::string_view line =
        command.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Both leads are six columns wide, so continued lines start under the first character after "$
    // ".
    const std::string lead = i == 0 ? "    " + Theme.FG256(Theme.Muted, "$ ") : "      ";
    // At least 10 columns, so that a very narrow view still gets a usable wrap width.
    const int wrap = std::max(10, bw - visibleWidth(lead));
    std::vector<std::string> pieces = wrapANSILine(Theme.FG256(Theme.ToolOut, line), wrap);
    for (size_t p = 0; p < pieces.size(); ++p) out.push_back((p == 0 ? lead : "      ") + pieces[p]);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Rows View::wrapLiveBody(Rows rows, int width) const {
  // Collapsing comes before framing, so the blank row and the note it adds are framed like the
  // others.
  rows = collapseToolBody(std::move(rows), false);
  Rows out;
  out.reserve(rows.size());
  for (const std::string& row : rows) {
    std::string_view text = parseImageFootprint(row).second;
    if (FlatTools || CompactMode) {
      out.push_back(toolBodyLine(Theme, text, width, CompactMode));
    } else if (hasImageEscapeLine(text)) {
      // Kept away from toolBoxSide, which may strip escape sequences from a row and would take the
      // image with them.
      out.push_back(toolBoxSideWithImage(Theme, text, 0, width));
    } else {
      out.push_back(toolBoxSide(Theme, text, width));
    }
  }
  return out;
}

// Shows what can already be read of arguments that are still arriving. Other tools, and a field
// that is missing or empty so far, give no rows, and renderToolCall then draws the frame without a
// body.
Rows View::renderLiveToolBody(int width, const ToolCallView& call) const {
  const std::string& name = call.Name;
  if (name == "bash" || name == "Bash") {
    PartialField cmd = ExtractPartialStringField(call.RawJSONBuf, "command");
    if (cmd.found && cmd.value.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
      return wrapLiveBody(renderLiveBashCommand(cmd.value, width), width);
    }
  } else if (name == "edit" || name == "Edit") {
    PartialNewText nt = ExtractLastNewText(call.RawJSONBuf);
    if (nt.found && !nt.value.empty()) {
      Rows rows;
      rows.push_back("    " +
                     Theme.FG256(Theme.Muted, "edit " + std::to_string(nt.count) + " (streaming)"));
      rows.emplace_back();
      // Numbered from 1 within the new text, not by its position in the file.
      Rows file = renderRawFile(stripTerminalControls(nt.value, false, true), call.LivePath, 1);
      rows.insert(rows.end(), file.begin(), file.end());
      return wrapLiveBody(std::move(rows), width);
    }
  } else if (name == "write" || name == "Write") {
    PartialField content = ExtractPartialStringField(call.RawJSONBuf, "content");
    if (content.found && !content.value.empty()) {
      return wrapLiveBody(renderRawFile(stripTerminalControls(content.value, false, true), call.LivePath, 1),
                          width);
    }
  }
  return {};
}

Rows View::renderToolCall(int width, const ToolCallView& call) {
  // The path found while streaming is used only as long as there are no finished arguments.
  const std::string label =
      call.Name + " " + (!call.Args.empty() || call.LivePath.empty() ? call.Args : call.LivePath);
  const bool boxed = !FlatTools && !CompactMode;
  Rows out;
  auto open = [&] {
    if (boxed) {
      out.push_back(toolBoxTop(Theme, label, width));
    } else {
      if (CompactMode) out.push_back(compactToolBlank(Theme, width));
      out.push_back(toolHeaderLine(Theme, label, width, CompactMode));
    }
  };
  auto close = [&] {
    if (boxed) {
      out.push_back(toolBoxBottom(Theme, width));
    } else if (CompactMode) {
      out.push_back(compactToolBlank(Theme, width));
    }
  };

  Rows body;
  if (call.Result.empty()) {
    body = renderLiveToolBody(width, call);
    if (!body.empty()) {
      // The live body never gets shorter than it has been for this call: with 8 stored and 6 rows
      // now, two empty rows are added, so what stands below does not jump. Rows of a finished
      // result are not padded.
      size_t high = body.size();
      if (liveBodyHigh) {
        // The first access for an ID creates the entry with 0.
        int& stored = (*liveBodyHigh)[call.ID];
        high = std::max(high, static_cast<size_t>(std::max(0, stored)));
        stored = static_cast<int>(high);
      }
      while (body.size() < high) body.push_back(boxed ? toolBoxSide(Theme, "", width) : "");
    }
  } else {
    const int color = call.Error ? Theme.Error : Theme.ToolOut;
    Rows rows = collapseToolBody(toolResultBlock(Theme, call.Result, bodyWidth(width), color), false);
    for (const std::string& row : rows) {
      std::string_view text = parseImageFootprint(row).second;
      if (!boxed) {
        body.push_back(toolBodyLine(Theme, text, width, CompactMode));
      } else if (hasImageEscapeLine(text)) {
        body.push_back(toolBoxSideWithImage(Theme, text, 0, width));
      } else {
        body.push_back(toolBoxSide(Theme, text, width));
      }
    }
  }

  open();
  if (!body.empty()) {
    // A box gets an empty row above and below its body; without a body the top border is followed
    // directly by the bottom one.
    if (boxed) out.push_back(toolBoxSide(Theme, "", width));
    out.insert(out.end(), body.begin(), body.end());
    if (boxed) out.push_back(toolBoxSide(Theme, "", width));
  }
  close();
  return out;
}

int View::liveBodyHighOf(const std::string& id) const {
  if (!liveBodyHigh) return 0;
  // Uses find so that asking about an unknown call does not create an entry, as the index operator
  // in renderToolCall does.
  auto it = liveBodyHigh->find(id);
  return it == liveBodyHigh->end() ? 0 : it->second;
}

}  // namespace pellix::tui
