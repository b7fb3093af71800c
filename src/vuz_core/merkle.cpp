/*
 * Builds one digest from a list of digest texts by hashing neighbours level by level until a
 * single entry is left; the event-bundle variant first gathers its list from the decisions.
 */
#include "vuz_core/merkle.h"

#include "vuz_core/digest.h"

namespace talmo::vuz_core {

std::string MerkleRoot(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return sha256Hex("");
  std::vector<std::string> level;
  level.reserve(hashes.size() + 1);
  for (const auto& h : hashes) {
    if (h.size() > kDigestPrefix.size() && h.starts_with(kDigestPrefix)) {
      level.push_back(h);
    } else {
      level.push_back(std::string(kDigestPrefix) + h);
    }
  }
  std::string pair;
  while (level.size() > 1) {
    // Three entries a, b, c become a, b, c, c, and the root is H(H(a|b)|H(c|c)). Without the copy,
    // level[i + 1] would read past the end.
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<std::string> next;
    next.reserve(level.size() / 2 + 1);
    for (size_t i = 0; i < level.size(); i += 2) {
      pair.assign(level[i]).append("|").append(level[i + 1]);
      next.push_back(sha256Hex(pair));
    }
    level = std::move(next);
  }
  return level.front();
}

std::string eventBundleRoot(const std::vector<PermissionDecision>& decisions) {
  std::vector<std::string> hashes;
  for (const auto& d : decisions) {
    if (!d.EventBundleHash.empty()) hashes.push_back(d.EventBundleHash);
  }
  if (hashes.empty()) return "";
  return MerkleRoot(hashes);
}

}  // namespace talmo::vuz_core
