// Base64 in its four forms and hexadecimal, as keys, signatures and digests arrive: whatever
// decodes encodes back to text that decodes to the same bytes, and encoding any bytes decodes back.
#include "base/encoding.h"
#include "fuzz_support.h"

namespace enc = talmo::base::encoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  for (auto form : {enc::kStdBase64, enc::kRawStdBase64, enc::kURLBase64, enc::kRawURLBase64}) {
    if (auto bytes = enc::Base64Decode(text, form)) {
      const std::string again = enc::Base64Encode(*bytes, form);
      auto back = enc::Base64Decode(again, form);
      TALMO_FUZZ_CHECK(back && *back == *bytes, text, again);
    }
    auto round = enc::Base64Decode(enc::Base64Encode(text, form), form);
    TALMO_FUZZ_CHECK(round && *round == text, text, enc::Base64Encode(text, form));
  }
  if (auto bytes = enc::HexDecode(text)) {
    TALMO_FUZZ_CHECK(enc::HexEncode(*bytes).size() == text.size(), text, enc::HexEncode(*bytes));
    auto back = enc::HexDecode(enc::HexEncode(*bytes));
    TALMO_FUZZ_CHECK(back && *back == *bytes, text, enc::HexEncode(*bytes));
  }
  auto round = enc::HexDecode(enc::HexEncode(text));
  TALMO_FUZZ_CHECK(round && *round == text, text);
  return 0;
}
