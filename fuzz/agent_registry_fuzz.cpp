// The agent registry file, written by hand or by other tools. Whatever reads must write a file
// that reads back to the same records (the writer's output is a fixed point of the reader).
#include "fuzz_support.h"
#include "registry/records.h"

namespace reg = talmo::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = talmo::fuzz::Text(data, size);
  auto first = reg::DecodeFile(input);
  if (!first) return 0;
  auto once = reg::EncodeFile(*first);
  if (!once) return 0;
  auto back = reg::DecodeFile(*once);
  TALMO_FUZZ_CHECK(back.has_value(), *once, back ? "" : back.error().Text());
  TALMO_FUZZ_CHECK(*back == *first, *once, reg::EncodeFile(*back).value_or(""));
  return 0;
}
