// Replies and requests extensions send the host: the remaining frame records decode without
// crashing and read back to the same bytes; a tool reply always becomes a tool result with at
// least one block, marked failed whenever an image did not decode; two argument texts compare
// equal under JSONEqual the same way in both directions, and a value equals its compact form.
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "mapped_fixed_point.h"
#include "pellix/extensions/manager.h"
#include "pellix/extensions/tool.h"
#include "pellix/extproto/frames.h"

namespace ep = pellix::extproto;
namespace ext = pellix::extensions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  if (size > (1 << 16)) return 0;
  auto lines = talmo::fuzz::Split(text, '\n');
  for (std::string_view line : lines) {
    talmo::fuzz::MappedFixedPoint<ep::RegisterCommandFromExt>(line);
    talmo::fuzz::MappedFixedPoint<ep::NotifyFromExt>(line);
    talmo::fuzz::MappedFixedPoint<ep::SubmitFromExt>(line);
    talmo::fuzz::MappedFixedPoint<ep::SubmitSlashFromExt>(line);
    talmo::fuzz::MappedFixedPoint<ep::PanelCloseFromExt>(line);
    if (auto reply = ep::Decode<ep::ToolResultFromExt>(line)) {
      auto r = ext::ToolResultFrom("ext", "tool", *reply);
      TALMO_FUZZ_CHECK(!r.content.empty(), line);
      for (const auto& b : reply->Content) {
        if (b.Type == "image" && !ext::DecodeBase64(b.Data)) TALMO_FUZZ_CHECK(r.is_error, line);
      }
    }
    // A value and its own compact form are the same arguments.
    if (auto v = talmo::base::json::Parse(line)) {
      TALMO_FUZZ_CHECK(ext::JSONEqual(line, talmo::base::json::Marshal(*v)), line);
    }
  }
  if (lines.size() >= 2) {
    TALMO_FUZZ_CHECK(ext::JSONEqual(lines[0], lines[1]) == ext::JSONEqual(lines[1], lines[0]), lines[0], lines[1]);
  }
  return 0;
}
