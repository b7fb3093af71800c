// What the release host sends the harness: a release reply (whose notes become the changelog), a
// checksums.txt list, and the update cache written from earlier replies; and the version texts
// the rules compare.
//
// Input: a selector byte, then the text. Selector 1 looks up the asset named after the first NUL.
#include <string>

#include "base/crypto.h"
#include "base/text.h"
#include "checksum_oracle.h"
#include "fuzz_support.h"
#include "pellix/update/changelog.h"
#include "pellix/update/release.h"
#include "pellix/update/self_update.h"
#include "pellix/update/update_check.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::update;
  talmo::fuzz::QuietLogs();
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto rel = DecodeRelease(text);
      if (!rel) break;
      const std::string body = extractChangelog(rel->Body);
      if (!body.empty()) {
        TALMO_FUZZ_CHECK(!IsSpace(body.front()) && !IsSpace(body.back()), rel->Body, body);
      }
      // Every heading line was marked: none begins with "#" any more.
      TALMO_FUZZ_CHECK(!body.starts_with("#") && body.find("\n#") == std::string::npos, rel->Body, body);
      break;
    }
    case 1: {
      const auto parts = talmo::fuzz::Split(text, '\0');
      const std::string_view asset = parts.size() > 1 ? parts[1] : "pellix_1.0.0_linux_amd64.tar.gz";
      auto digest = lookupChecksumText(parts[0], asset);
      if (digest) {
        // A SHA-256 digest in lower case that the list holds (in any case).
        TALMO_FUZZ_CHECK(talmo::base::crypto::IsSha256Hex(*digest), parts[0], *digest);
        TALMO_FUZZ_CHECK(talmo::base::text::ToLower(parts[0]).find(*digest) != std::string::npos, parts[0], *digest);
        // ... on a line that names the asset: a bare digest never stands for it here.
        TALMO_FUZZ_CHECK(talmo::fuzz::ChecksumListGives(parts[0], asset, *digest, /*bareLine=*/false), parts[0],
                         *digest);
      }
      break;
    }
    case 2: {
      auto cache = DecodeUpdateCache(text);
      if (!cache) break;
      const std::string once = EncodeUpdateCache(*cache);
      auto again = DecodeUpdateCache(once);
      TALMO_FUZZ_CHECK(again.has_value(), once);
      TALMO_FUZZ_CHECK(EncodeUpdateCache(*again) == once, once, EncodeUpdateCache(*again));
      break;
    }
    default: {
      const auto parts = talmo::fuzz::Split(text, '\0');
      const std::string_view a = parts[0];
      const std::string_view b = parts.size() > 1 ? parts[1] : "1.2.3";
      TALMO_FUZZ_CHECK(!splitVersion(a).empty(), a);
      TALMO_FUZZ_CHECK(!versionLess(a, a), a);
      TALMO_FUZZ_CHECK(!(versionLess(a, b) && versionLess(b, a)), a, b);
      (void)versionOnly(a);
      (void)semverOnly(a);
      break;
    }
  }
  return 0;
}
