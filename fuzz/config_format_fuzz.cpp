// One configuration-file format (TALMO_FUZZ_EXT names it; each format is its own target so each
// keeps its own corpus): whatever parses is a table of keys, and lower-casing its keys, as the
// store does, takes it without fault. HCL also has a writer, whose text must read back to the
// same tree in both of its forms.
#include "base/json.h"
#include "fuzz_support.h"
#include "globalconfig/config_format.h"
#include "globalconfig/hcl_format.h"
#include "globalconfig/key_tree.h"

namespace gc = talmo::globalconfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = talmo::fuzz::Text(data, size);
  auto v = gc::ParseConfig(TALMO_FUZZ_EXT, text);
  if (!v) {
    TALMO_FUZZ_CHECK(v.error().kind() == talmo::base::ErrorKind::kInvalid, text, v.error().Text());
    return 0;
  }
  TALMO_FUZZ_CHECK(v->is_object(), text);
  (void)gc::LowerKeys(*v);
#ifdef TALMO_FUZZ_HCL
  for (bool blocks : {true, false}) {
    auto written = gc::FormatHcl(*v, blocks);
    if (!written) continue;  // NaN and infinities have no HCL form
    auto back = gc::ParseHcl(*written);
    TALMO_FUZZ_CHECK(back.has_value(), *written, back ? "" : back.error().Text());
    TALMO_FUZZ_CHECK(*back == *v, *written, talmo::base::json::Marshal(*back));
  }
#endif
  return 0;
}
