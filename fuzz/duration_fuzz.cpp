// Duration parsing: an accepted duration is written in its canonical form, which reads back to
// the same value.
#include <chrono>

#include "base/text.h"
#include "fuzz_support.h"

namespace text = talmo::base::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = talmo::fuzz::Text(data, size);
  std::chrono::nanoseconds d{};
  std::string error;
  const bool ok = text::ParseDuration(s, &d, &error);
  TALMO_FUZZ_CHECK(ok == error.empty(), s, error);
  if (!ok) return 0;
  const std::string written = text::FormatDuration(d);
  std::chrono::nanoseconds back{};
  TALMO_FUZZ_CHECK(text::ParseDuration(written, &back), s, written);
  TALMO_FUZZ_CHECK(back == d, written, text::FormatDuration(back));
  return 0;
}
