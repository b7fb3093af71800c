// The checksum file a runtime's release source publishes beside the archive. A digest it accepts
// is 64 lower-case hexadecimal digits that the file holds (in any case), on a line that names the
// asset or, in a one-line file, names nothing.
#include <string>

#include "base/text.h"
#include "checksum_oracle.h"
#include "fuzz_support.h"
#include "rerori_bundler/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data, size);
  constexpr std::string_view kAsset = "wasmer-linux-amd64.tar.gz";
  auto got = talmo::rerori_bundler::ParsePublishedChecksum(text, kAsset);
  if (!got) return 0;
  TALMO_FUZZ_CHECK(got->size() == 64);
  for (char c : *got) TALMO_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  TALMO_FUZZ_CHECK(talmo::base::text::ToLower(text).find(*got) != std::string::npos);
  TALMO_FUZZ_CHECK(talmo::fuzz::ChecksumListGives(text, kAsset, *got, /*bareLine=*/true), text, *got);
  return 0;
}
