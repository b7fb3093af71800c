// Model text, file contents and command output drawn by the harness: markdown, highlighted code
// and shell transcripts. Highlighting only adds colour (the text without its sequences is the
// code), a one-line input stays one line, and cleaned shell output holds no control bytes.
#include "fuzz_support.h"
#include "pellix/tui/highlight.h"
#include "pellix/tui/markdown.h"
#include "pellix/tui/sanitize.h"
#include "pellix/tui/shell_output.h"
#include "pellix/tui/styled.h"

namespace tui = pellix::tui;

namespace {

// The second input byte picks an entry modulo the list's length, so adding or reordering entries
// changes which language a saved input exercises.
constexpr std::string_view kLanguages[] = {
    "go",   "python",   "typescript", "rust", "cpp",  "bash",     "sql",      "html",
    "css",  "scss",     "json",       "yaml", "toml", "ini",      "markdown", "docker",
    "makefile", "diff", "go-module",  "ruby", "php",  "powershell", "lua",    "nix",
    "elixir", "terraform", "text",    "",     "unknown"};

// Puts a line feed between lines but none after the last: {"a", "b"} gives "a\nb".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Gives widths from -10 to 89, so zero and negative widths reach the renderers too.
  const int width = static_cast<int>(data[0] % 100) - 10;
  const std::string_view lang = kLanguages[data[1] % std::size(kLanguages)];
  const std::string_view text = talmo::fuzz::Text(data + 2, size - 2);
  const tui::Theme& theme = tui::DarkTheme();

  const std::string md = tui::RenderMarkdown(text, width, theme);
  TALMO_FUZZ_CHECK(md.empty() || md.back() != '\n', md);

  const std::vector<std::string> lines = theme.HighlightCode(text, lang);
  TALMO_FUZZ_CHECK(!lines.empty(), text);
  if (text.find('\n') == std::string_view::npos) TALMO_FUZZ_CHECK(lines.size() == 1, text);
  // The text comparison needs input without its own escape bytes and a language that chooseLexer
  // knows. Trailing line feeds are cut from the code first, so "a\n\n" is compared as "a".
  if (text.find('\x1b') == std::string_view::npos && tui::chooseLexer(lang) != nullptr) {
    std::string_view code = text;
    while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    TALMO_FUZZ_CHECK(tui::stripANSI(joinLines(lines)) == tui::stripANSI(code), text,
                     joinLines(lines));
  }
  (void)tui::stripANSIBackgrounds(text);

  std::vector<std::string> raw;
  for (std::string_view l : talmo::fuzz::Split(text, '\n')) raw.emplace_back(l);
  for (const std::string& l : tui::normalizeBashOutputLines(raw)) {
    for (char c : l) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the check; as
      // unsigned, 0xC3 is 195 and passes.
      const auto b = static_cast<unsigned char>(c);
      TALMO_FUZZ_CHECK(b >= 32 && b != 127, l);
    }
  }
  (void)tui::renderBashResult(theme, raw, width, theme.ToolOut);
  // Offsets may fall inside a sequence or a multi-byte character. The result must still lie past
  // i, or a scan advancing by it would never end.
  for (size_t i = 0; i < text.size(); i += 7) {
    TALMO_FUZZ_CHECK(tui::skipEscapeSequence(text, i) > i, text);
  }
  return 0;
}
