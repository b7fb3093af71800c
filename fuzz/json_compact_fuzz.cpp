// Compaction of raw JSON (Compact, AppendCompact, Writer::Raw, Indent): it succeeds exactly on
// valid documents, is idempotent, and the indented form compacts back to the same bytes.
#include "base/json.h"
#include "fuzz_support.h"

namespace json = talmo::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  const bool valid = json::Valid(text);
  auto compact = json::Compact(text);
  TALMO_FUZZ_CHECK(compact.has_value() == valid, text);

  std::string out = "[";
  auto appended = json::AppendCompact(out, text);
  TALMO_FUZZ_CHECK(appended.has_value() == valid, text);

  json::Writer raw;
  raw.Raw(text);
  TALMO_FUZZ_CHECK(raw.Ok() == valid, text, raw.str());

  auto indented = json::Indent(text, "", "  ");
  TALMO_FUZZ_CHECK(indented.has_value() == valid, text);

  if (!valid) {
    TALMO_FUZZ_CHECK(out == "[", out);  // a failed append leaves the buffer as it was
    return 0;
  }
  TALMO_FUZZ_CHECK(out == "[" + *compact, "[" + *compact, out);
  TALMO_FUZZ_CHECK(raw.str() == *compact, *compact, raw.str());
  auto twice = json::Compact(*compact);
  TALMO_FUZZ_CHECK(twice && *twice == *compact, *compact, twice ? *twice : "");
  auto from_indented = json::Compact(*indented);
  TALMO_FUZZ_CHECK(from_indented && *from_indented == *compact, *compact, from_indented ? *from_indented : "");

  // Raw JSON inside an indented document is its compact form indented.
  auto want = json::Indent(*compact, "", "  ");
  json::Writer nested("  ");
  nested.Raw(text);
  TALMO_FUZZ_CHECK(want && nested.Ok() && nested.str() == *want, want ? *want : "", nested.str());
  return 0;
}
