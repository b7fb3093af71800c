// The JSON reader and the writers behind it: whatever Parse accepts is valid, a member's text as
// sent reads back to that member, and what the writers make of it reads back to the same value
// and is written again to the same bytes, in the compact, sorted and indented forms.
#include "base/json.h"
#include "fuzz_support.h"

namespace json = talmo::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  const bool valid = json::Valid(text);
  auto v = json::Parse(text);
  if (!v) return 0;
  TALMO_FUZZ_CHECK(valid, text);

  // Each member's text as sent reads back to the member FindMember picks (the first few: each
  // look-up scans the whole text).
  if (v->is_object()) {
    size_t checked = 0;
    for (const auto& item : v->items()) {
      if (++checked > 16) break;
      const std::string& key = item.key();
      auto raw = json::MemberText(text, key);
      TALMO_FUZZ_CHECK(raw.has_value(), text, key);
      auto read = json::Parse(*raw);
      TALMO_FUZZ_CHECK(read.has_value() && *read == *json::FindMember(*v, key), text, key);
    }
  }

  const std::string compact = json::Marshal(*v);
  auto again = json::Parse(compact);
  TALMO_FUZZ_CHECK(again.has_value(), compact, again ? "" : again.error().Text());
  TALMO_FUZZ_CHECK(*again == *v, compact, json::Marshal(*again));
  TALMO_FUZZ_CHECK(json::Marshal(*again) == compact, compact, json::Marshal(*again));
  TALMO_FUZZ_CHECK(json::Valid(compact), compact);
  // Written output is already compact.
  auto recompact = json::Compact(compact);
  TALMO_FUZZ_CHECK(recompact && *recompact == compact, compact, recompact ? *recompact : "");

  const std::string sorted = json::MarshalSorted(*v);
  auto sorted_again = json::Parse(sorted);
  TALMO_FUZZ_CHECK(sorted_again.has_value(), sorted);
  TALMO_FUZZ_CHECK(json::MarshalSorted(*sorted_again) == sorted, sorted, json::MarshalSorted(*sorted_again));

  const std::string indented = json::MarshalIndent(*v);
  auto indented_again = json::Parse(indented);
  TALMO_FUZZ_CHECK(indented_again.has_value(), indented);
  TALMO_FUZZ_CHECK(json::Marshal(*indented_again) == compact, compact, json::Marshal(*indented_again));
  auto reindented = json::Indent(compact, "", "  ");
  TALMO_FUZZ_CHECK(reindented && *reindented == indented, indented, reindented ? *reindented : "");
  return 0;
}
