// Tool output drawn in the transcript: recognised as a listing, a diff, file content, a shell
// transcript or plain text, then framed in a box. Rows never hold a line feed, long bodies
// collapse to twelve rows, and the boxed entry is the box width wherever its rows fit.
#include "fuzz_support.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/view.h"

namespace tui = pellix::tui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = static_cast<int>(data[0] % 120) - 10;
  const char* paths[] = {"", "notes.txt", "main.go", "x.py"};
  const std::string path = paths[data[1] % 4];
  const std::string_view text = talmo::fuzz::Text(data + 2, size - 2);

  tui::View v;
  v.Theme = tui::DarkTheme();
  v.FlatTools = (data[1] & 4) != 0;
  v.CompactMode = (data[1] & 8) != 0;
  const int start = 1 + (data[1] >> 4);
  for (const std::string& row : v.renderToolText(text, width, v.Theme.ToolOut, path, start)) {
    TALMO_FUZZ_CHECK(row.find('\n') == std::string::npos, row);
  }

  std::string args = "{\"path\":\"" + path + "\",\"offset\":" + std::to_string(start) + "}";
  pellix::provider::Message call;
  call.role = "assistant";
  call.content = {pellix::provider::ToolCallBlock{"c", "read", args}};
  pellix::provider::Message result;
  result.role = "tool";
  result.content = {pellix::provider::ToolResultBlock{
      "c", {pellix::provider::TextBlock{std::string(text)}}, (data[1] & 2) != 0}};
  v.Messages = {call, result};
  auto [rows, anchors] = v.BuildWithAnchors(width);
  TALMO_FUZZ_CHECK(anchors.size() == 2, "anchors");
  for (const std::string& row : rows) TALMO_FUZZ_CHECK(row.find('\n') == std::string::npos, row);
  // Header, error row and two blank box rows, top and bottom, at most 12 body rows, one spacer.
  TALMO_FUZZ_CHECK(rows.size() <= 12 + 7, std::to_string(rows.size()));
  return 0;
}
