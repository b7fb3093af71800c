// Text the harness draws comes from models, tools and files: wrapping never loses a row's width
// budget, and a string field read from a streaming prefix is a prefix of the one read from the
// whole arguments.
#include <utf8proc.h>

#include "base/term.h"
#include "fuzz_support.h"
#include "pellix/tui/partial_json.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/tool_args.h"

namespace tui = pellix::tui;

namespace {

// The width measure without its shortcuts: the cluster break asked of utf8proc for every pair.
int ReferenceWidth(std::string_view s) {
  int width = 0;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool have_prev = false, counted = false;
  // A flag (two regional indicators in one cluster) takes two cells, as terminals draw it.
  auto regional = [](char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; };
  int firstWidth = 0;
  bool firstRegional = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t r = talmo::base::text::DecodeRune(s.substr(i), &n);
    i += n;
    const bool starts = !have_prev || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                                       static_cast<utf8proc_int32_t>(r), &state);
    if (starts) {
      counted = false;
      firstRegional = false;
    } else if (counted && firstRegional && regional(r) && firstWidth < 2) {
      width += 2 - firstWidth;
      firstRegional = false;
    }
    if (const int w = talmo::base::term::RuneWidth(r); !counted && w > 0) {
      width += w;
      counted = true;
      firstWidth = w;
      firstRegional = regional(r);
    }
    prev = r;
    have_prev = true;
  }
  return width;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = 1 + data[0] % 80;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);

  const std::string plain = tui::stripANSI(text);
  TALMO_FUZZ_CHECK(talmo::base::term::StringWidth(plain) == ReferenceWidth(plain), plain);
  TALMO_FUZZ_CHECK(tui::visibleWidth(text) == ReferenceWidth(plain), text);

  // No row is wider than the width, except one wide character alone on a one-cell row.
  const int limit = width < 2 ? 2 : width;
  for (const std::string& row : tui::wrapANSILine(text, width)) {
    TALMO_FUZZ_CHECK(tui::visibleWidth(row) <= limit, row);
  }
  // With a two-cell indent a wide character needs four cells to fit a continuation row.
  if (width >= 4) {
    for (const std::string& row : tui::wrapLine(text, width, "  ")) {
      TALMO_FUZZ_CHECK(tui::visibleWidth(row) <= width, row);
    }
  }
  (void)tui::stripANSI(text);

  const size_t cut = data[0] % (text.size() + 1);
  const auto whole = tui::ExtractPartialStringField(text, "path");
  const auto part = tui::ExtractPartialStringField(text.substr(0, cut), "path");
  TALMO_FUZZ_CHECK(whole.value.starts_with(part.value), part.value, whole.value);
  const auto last = tui::ExtractLastNewText(text);
  TALMO_FUZZ_CHECK(last.count >= 0 && (last.count > 0 || !last.found), text);
  (void)tui::ShortArgs("read", text);
  return 0;
}
