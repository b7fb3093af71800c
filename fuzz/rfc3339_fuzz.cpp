// RFC 3339 parsing: an accepted time is written in the nano form (and the whole-second and id
// forms) without fault, and the nano form reads back to the same instant and offset. (The
// whole-second form may name an instant just before the first one a nanosecond clock holds.)
#include "base/time.h"
#include "fuzz_support.h"

namespace base = talmo::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  auto t = base::ParseRFC3339(text);
  if (!t) return 0;
  const std::string nano = base::FormatRFC3339Nano(t->time, t->offset_seconds);
  auto back = base::ParseRFC3339(nano);
  TALMO_FUZZ_CHECK(back.has_value(), text, nano);
  TALMO_FUZZ_CHECK(back->time == t->time && back->offset_seconds == t->offset_seconds, text, nano);
  TALMO_FUZZ_CHECK(base::FormatRFC3339Nano(back->time, back->offset_seconds) == nano, nano,
                   base::FormatRFC3339Nano(back->time, back->offset_seconds));
  (void)base::FormatRFC3339(t->time, t->offset_seconds);
  TALMO_FUZZ_CHECK(base::FormatIDTime(t->time).size() == 26, text, base::FormatIDTime(t->time));
  return 0;
}
