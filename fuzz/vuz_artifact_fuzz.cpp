// Policy artifacts downloaded or handed over by users: the WebAssembly module's custom sections
// and LEB128 numbers, the whole artifact's checks and the database it carries, gzip streams,
// resolution manifests, and the embedded database's own bytes. The first byte picks the entry.
// A value's LEB128 form decodes to the value in the bytes it was given; a module rid of a
// section no longer has it.
#include <string>

#include "base/json_mapping.h"
#include "chromadb/database.h"
#include "fuzz_support.h"
#include "vuz_artifact/artifact.h"
#include "vuz_artifact/gzip.h"
#include "vuz_artifact/resolutions.h"
#include "vuz_artifact/wasm_sections.h"

namespace va = talmo::vuz_artifact;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      (void)va::ReadCustomSection(text, va::kManifestSection);
      auto rid = va::RemoveCustomSections(text, {std::string(va::kManifestSection), "name"});
      if (rid) {
        auto left = va::ReadCustomSection(*rid, va::kManifestSection);
        TALMO_FUZZ_CHECK(!left.has_value(), *rid);
      }
      break;
    }
    case 1:
      if (auto u = va::decodeULEB(text)) {
        TALMO_FUZZ_CHECK(u->size >= 1 && u->size <= 5 && u->size <= text.size());
        auto again = va::decodeULEB(va::encodeULEB(u->value));
        TALMO_FUZZ_CHECK(again && again->value == u->value && again->size <= u->size);
      }
      break;
    case 2: (void)va::Verify(text); break;
    case 3: (void)va::DatabaseFromModule(text); break;
    case 4:
      if (auto out = va::gunzip(text, 1 << 20)) TALMO_FUZZ_CHECK(out->size() <= (1u << 20));
      break;
    case 5:
      if (auto m = talmo::base::json::Decode<va::ResolutionManifest>(text)) (void)talmo::base::json::Encode(*m);
      break;
    default: (void)talmo::chromadb::Load(text); break;
  }
  return 0;
}
