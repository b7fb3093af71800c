// A coding CLI's screen as its approval form's readers see it: the input's first byte picks the CLI
// and whether the cursor is hidden, the rest are the screen's rows (one a line, at most 60). A
// file prompt's path is read from what a row shows, never made up: the path asked about stands
// whole on one row; a prompt refused or left to the user carries no path and no yes.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ptydetect/screen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static const auto claude = talmo::ptydetect::AdapterFor("claude");
  static const auto codex = talmo::ptydetect::AdapterFor("codex");
  static const auto opencode = talmo::ptydetect::AdapterFor("opencode");
  const talmo::ptydetect::Adapter* adapters[] = {claude.get(), codex.get(), opencode.get()};
  const auto& adapter = *adapters[data[0] % 3];
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  std::vector<std::string> rows;
  for (size_t at = 0; at <= text.size() && rows.size() < 60;) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    rows.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  talmo::ptydetect::ScreenText screen(rows, static_cast<int>(rows.size()) - 1, 0);
  screen.Width = 80;
  screen.CursorHidden = (data[0] & 4) != 0;
  const auto p = talmo::ptydetect::WaitingPrompt(adapter, screen);
  if (!p) return 0;
  const auto cmd = p->Context.find("command");
  if (!p->Refusal.empty() || !p->Unread.empty()) {
    TALMO_FUZZ_CHECK(cmd == p->Context.end(), p->Refusal + p->Unread, cmd->second);
    TALMO_FUZZ_CHECK(p->YesKeys.empty(), p->YesKeys);
  }
  if (p->Kind == talmo::ptydetect::PromptKind::kFile && cmd != p->Context.end()) {
    bool shown = false;
    for (const auto& r : rows) shown = shown || r.find(cmd->second) != std::string::npos;
    TALMO_FUZZ_CHECK(shown, cmd->second);
  }
  return 0;
}
