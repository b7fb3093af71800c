// Package manifests and agent addresses others wrote: decoding never fails badly, agent names
// come out directory-safe, and a GitHub agent address never yields a sub-path that climbs out of
// the repository.
#include <string>

#include "base/url.h"
#include "fuzz_support.h"
#include "pellix/pellixfile/manifest.h"
#include "pellix/pellixfile/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellix::pellixfile;
  talmo::fuzz::QuietLogs();
  const std::string_view input = talmo::fuzz::Text(data, size);

  (void)DecodeManifest(input);
  const std::string safe = safeAgentName(input);
  TALMO_FUZZ_CHECK(safeAgentName(safe) == safe, safe, input);
  for (char c : safe) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    TALMO_FUZZ_CHECK(ok, safe, input);
  }
  if (!safe.empty()) {
    TALMO_FUZZ_CHECK(safe.front() != '.' && safe.front() != '-' && safe.front() != '_', safe);
    TALMO_FUZZ_CHECK(safe.back() != '.' && safe.back() != '-' && safe.back() != '_', safe);
  }

  auto u = talmo::base::url::Parse("https://github.com/" + std::string(input));
  if (!u) return 0;
  auto g = parseGitHubAgentURL(*u);
  if (!g) return 0;
  TALMO_FUZZ_CHECK(!g->owner.empty() && !g->repo.empty() && !g->ref.empty(), g->owner, g->repo);
  TALMO_FUZZ_CHECK(pathWithin("/top", "/top/" + g->sub_path), g->sub_path, input);
  return 0;
}
