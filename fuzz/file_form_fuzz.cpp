// A coding CLI's screen as its approval form's readers see it: the input's first byte picks the CLI
// and whether the cursor is hidden, the rest are the screen's rows (one a line, at most 60). A
// file prompt's path is read from what the rows show, never made up: each path asked about stands
// in them, whole on one row or across rows behind claude's gutter or an indent; a prompt refused or
// left to the user carries no path, no reading and no yes.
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
  TALMO_FUZZ_CHECK(p->Readings.size() <= talmo::ptydetect::kMaxReadings, p->Readings.front());
  TALMO_FUZZ_CHECK(p->Readings.empty() || cmd == p->Context.end(), cmd->second);
  if (p->Kind == talmo::ptydetect::PromptKind::kFile) {
    // Its characters other than blanks stand in the rows, in order, one row after the next.
    auto solid = [](std::string_view t) {
      std::string out;
      for (char c : t) {
        if (c != ' ') out += c;
      }
      return out;
    };
    std::string shown;
    for (const auto& r : rows) shown += solid(r);
    std::vector<std::string> asked = p->Readings;
    if (cmd != p->Context.end()) asked.push_back(cmd->second);
    for (const auto& a : asked) {
      TALMO_FUZZ_CHECK(shown.find(solid(a)) != std::string::npos || [&] {
        // Drawn over rows behind a gutter: its rows' text past the gutter, joined.
        std::string behind;
        for (const auto& r : rows) behind += solid(r.starts_with(" │ ") || r.starts_with("  ┃") ? r.substr(5) : r);
        return behind.find(solid(a)) != std::string::npos;
      }(), a);
    }
  }
  return 0;
}
