// A slot's chat records as the shell replays them when a workspace opens: the database is a file
// anyone with the working tree can change, so any type, payload and Base64 text must replay
// without a fault, keep the terminal at its size, and give lines bounded by what was fed.
//
// Input: two bytes of terminal size, then one record per line: a byte choosing the type, then the
// payload as JSON text (a line that is not JSON becomes the "data" text of an IO payload).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "chathistory/chat.h"
#include "fuzz_support.h"
#include "ui/screens/transcripts.h"
#include "vteterm/terminal.h"

namespace {

constexpr const char* kTypes[] = {"pty_launch", "pty_input",          "pty_input_bytes", "pty_output", "pty_exit",
                                  "pty_error",  "pty_protocol_input", "pty_approval_input", "unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talmo;
  if (size < 2) return 0;
  const int cols = data[0] % 160;  // 0 is raised to 1 by the replay
  const int rows = data[1] % 60;
  std::vector<chathistory::Record> records;
  for (std::string_view line : fuzz::Split(fuzz::Text(data + 2, size - 2), '\n')) {
    if (line.empty()) continue;
    chathistory::Record r;
    r.type = kTypes[static_cast<unsigned char>(line[0]) % std::size(kTypes)];
    line.remove_prefix(1);
    if (auto v = base::json::Parse(line)) {
      r.payload = std::move(*v);
    } else {
      r.payload = base::json::Value{{"data", std::string(line)}};
    }
    records.push_back(std::move(r));
  }
  const auto out = screens::replayPTYRecords(records, cols, rows);
  TALMO_FUZZ_CHECK(out.term != nullptr);
  TALMO_FUZZ_CHECK(out.term->Width() == std::max(cols, 1) && out.term->Height() == std::max(rows, 1));
  // Each record adds at most one line of its own and one terminal's scrollback and screen.
  const size_t perRecord = vteterm::kMaxScrollback + static_cast<size_t>(std::max(rows, 1)) + 1;
  TALMO_FUZZ_CHECK(out.lines.size() <= records.size() * perRecord);
  return 0;
}
