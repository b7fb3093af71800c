/*
 * Turns object descriptors into one digest: each is normalised, checked and hashed to a leaf, then
 * levels are halved until one node is left. The first bad descriptor fails the whole call.
 */
#include "proofwire/storage_root.h"

#include <set>

#include "base/crypto.h"
#include "base/text.h"
#include "vuz_core/digest.h"

namespace talmo::proofwire {

namespace {

using base::crypto::Sha256Digest;

bool ValidDigest(std::string_view cid) {
  // 71 is the 7 characters of the prefix plus 64 hex digits; capitals fail, so the caller
  // lower-cases first.
  if (cid.size() != 71 || !cid.starts_with("sha256:")) return false;
  for (char c : cid.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The raw digest bytes are joined, not their hex text.
Sha256Digest HashPair(const Sha256Digest& left, const Sha256Digest& right) {
  std::string both;
  both.reserve(left.size() + right.size());
  both.append(reinterpret_cast<const char*>(left.data()), left.size());
  both.append(reinterpret_cast<const char*>(right.data()), right.size());
  return base::crypto::Sha256Sum(both);
}

}  // namespace

base::Result<std::string> StorageRoot(const std::vector<ObjectDescriptor>& objects) {
  if (objects.empty()) return base::Fail(base::Error("at least one object is required", base::ErrorKind::kInvalid));
  std::vector<Sha256Digest> level;
  level.reserve(objects.size());
  std::set<std::string> seen;
  for (const auto& o : objects) {
    std::string cid = base::text::ToLower(base::text::TrimSpace(o.CID));
    if (!ValidDigest(cid) || o.Size < 0) {
      return base::Fail(
          base::Error("invalid object descriptor " + base::text::Quote(o.CID), base::ErrorKind::kInvalid));
    }
    // Checked on the normalised form, so cids that differ only in case or outer spaces collide.
    if (!seen.insert(cid).second) {
      return base::Fail(base::Error("duplicate object cid " + cid, base::ErrorKind::kInvalid));
    }
    level.push_back(base::crypto::Sha256Sum(cid + "\n" + std::to_string(o.Size)));
  }
  while (level.size() > 1) {
    std::vector<Sha256Digest> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      // Three nodes become two: the hash of 0 with 1, and of 2 with itself.
      next.push_back(HashPair(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    }
    level = std::move(next);
  }
  // A single object skips the loop, so its leaf is the root.
  return vuz_core::DigestText(level.front());
}

}  // namespace talmo::proofwire
