// Images returned by tools and compaction summaries, drawn as body rows.

#include <algorithm>

#include "pellix/tui/images.h"
#include "pellix/tui/markdown.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/view.h"

namespace pellix::tui {

// Falls back to the caption row alone when no image protocol is set or the encoder returns an
// empty sequence. The MIME type is stripped of terminal controls because it is printed as text.
Rows View::renderImageBlock(std::string_view mime_type, std::string_view data, int width) const {
  auto [w, h] = ImageDimensions(data);
  const std::string caption = "    image - " + stripTerminalControls(mime_type, false) + " - " + std::to_string(w) +
                              "x" + std::to_string(h) + " - " +
                              std::to_string(data.size() / 1024) + " KB";
  Rows out;
  if (ImageProto != ImageProtoNone) {
    // The picture gets the width less 4 columns, held between 10 and 60: width 80 gives 60, width
    // 30 gives 26 and width 8 gives 10.
    const int cols = std::max(10, std::min(60, width - 4));
    std::string seq = RenderInlineImageScaled(ImageProto, data, mime_type, cols, 20);
    if (!seq.empty()) {
      auto [rows, fp_cols] = InlineImageFootprint(data, cols, 20);
      const std::string rs(1, kImageFootprintMark);
      // The first row holds the column count between two marks, then the image sequence. Marks
      // alone fill the rows the picture covers, plus one before the caption: a footprint of 5 rows
      // yields 1 + 4 + 1 rows.
      out.push_back(rs + std::to_string(fp_cols > 0 ? fp_cols : cols) + rs + "    " + seq);
      for (int i = 1; i < rows; ++i) out.push_back(rs);
      out.push_back(rs);
      out.push_back(Theme.FG256(Theme.Muted, caption));
      return out;
    }
  }
  out.push_back(Theme.FG256(Theme.Muted, caption));
  return out;
}

Rows View::renderCompactionBlock(int width, const provider::Message& message) const {
  auto it = message.meta.find("tokens_before");
  const std::string tokens =
      it == message.meta.end() || it->second.empty() ? "?" : stripTerminalControls(it->second, false);
  Rows out;
  out.push_back("    " + Theme.FG256(Theme.Muted, "compacted from ~" + tokens + " tokens"));
  out.emplace_back();
  for (const provider::Content& block : message.content) {
    const auto* text_block = block.get<provider::TextBlock>();
    if (text_block == nullptr) continue;
    std::string_view text = text_block->text;
    size_t blank = text.find("\n\n");
    // The heading goes only when a blank line follows it; otherwise the text is kept whole.
    if (blank != std::string_view::npos && text.starts_with("## Context Summary")) {
      text.remove_prefix(blank + 2);
    }
    std::string rendered = RenderMarkdown(stripTerminalControls(text, true, true), width - 4, Theme);
    size_t start = 0;
    while (true) {
      size_t nl = rendered.find('\n', start);
      std::string_view line = std::string_view(rendered).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start);
      // The leading marker byte must go before the indent is added, since afterwards it would no
      // longer be first in the row.
      if (line.starts_with('\x1c')) line.remove_prefix(1);
      out.push_back("    " + std::string(line));
      // Testing after the push means that an empty rendering still gives one row.
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace pellix::tui
