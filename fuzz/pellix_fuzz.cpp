// The agent's saved conversation lines and tool-call arguments a model wrote: messages decoded
// from a stored object or a log line, compaction lines, and the one-line preview of a call's
// arguments. The first byte picks the entry. A preview is one line within its limit unless it
// says it was not cut.
#include <string>

#include "fuzz_support.h"
#include "pellix/core/tool.h"
#include "pellix/provider/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)pellix::provider::HydrateMessageObject(text); break;
    case 1: (void)pellix::provider::HydrateMessage(text); break;
    case 2: (void)pellix::provider::HydrateCompaction(text); break;
    default: {
      int limit = size > 1 ? data[1] % 200 : pellix::core::kPreviewLimit;
      auto p = pellix::core::BuildPreview(text, limit);
      TALMO_FUZZ_CHECK(p.text.find_first_of("\n\r") == std::string::npos, p.text);
      TALMO_FUZZ_CHECK(p.cut || p.text == p.full, p.text, p.full);
      break;
    }
  }
  return 0;
}
