// Pasted text: placeholders put back on submit leave text without a stored entry as it was, a
// large paste comes back byte for byte, and a line naming no existing path is inserted as it
// came. Paths are looked up in a scratch directory holding one file and one directory.
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "pellix/tui/editor.h"
#include "pellix/tui/paste.h"

namespace tui = pellix::tui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string dir = [] {
    const auto& d = talmo::fuzz::ScratchDir();
    std::filesystem::create_directories(d / "some directory");
    std::ofstream(d / "file.txt") << "x";
    return d.string();
  }();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);

  const std::map<int, std::string> none;
  TALMO_FUZZ_CHECK(tui::expandPastePlaceholders(text, none) == text, text);
  TALMO_FUZZ_CHECK(tui::expandFilePlaceholders(text, none, none) == text, text);
  const std::map<int, std::string> some{{1, "ONE"}, {2, ""}, {7, "[file:1:x]"}};
  (void)tui::expandFilePlaceholders(tui::expandPastePlaceholders(text, some), some, some);

  std::string joined;
  for (const auto& t : tui::splitPreservingSeparators(text)) {
    TALMO_FUZZ_CHECK(!t.text.empty(), text);
    joined += t.text;
  }
  TALMO_FUZZ_CHECK(joined.size() <= text.size(), joined, text);

  // The input as a paste, with the first byte choosing where it points.
  std::string paste(text);
  switch (data[0] % 4) {
    case 0: paste = dir + "/" + paste; break;
    case 1: paste = "file://" + dir + "/" + paste; break;
    case 2: paste = paste + " " + dir + "/file.txt"; break;
    default: break;
  }
  tui::Editor e;
  e.HandleKey(tui::Key{.Kind = tui::KeyPaste, .Paste = paste});
  const std::string submitted = e.SubmitValue();
  if (tui::pasteShouldCollapse(tui::normalizeEditorText(paste))) {
    // Stored whole and given back byte for byte.
    TALMO_FUZZ_CHECK(e.Value().starts_with("[pasted text #1 "), e.Value());
    TALMO_FUZZ_CHECK(submitted == tui::normalizeEditorText(paste), submitted, paste);
  } else if (paste.find('\n') == std::string::npos && paste.find('\r') == std::string::npos) {
    // A one-line paste of no existing path goes in as it came (invalid UTF-8 aside).
    bool path = tui::normalisePathToken(talmo::base::text::TrimSpace(paste)).has_value();
    for (const auto& t : tui::splitPreservingSeparators(paste)) {
      path = path || (!t.isSpace && tui::normalisePathToken(t.text).has_value());
    }
    tui::Editor plain;
    plain.Insert(paste);
    if (!path) TALMO_FUZZ_CHECK(submitted == plain.Value(), submitted, paste);
  }
  return 0;
}
