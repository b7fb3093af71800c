// The string Merkle root the bundle uses for its artifacts and minted event bundles: entries are
// digest texts, pairs are hashed as "left|right", an odd level repeats its last entry.
#pragma once

#include <string>
#include <vector>

#include "vuz_core/bundle.h"

namespace talmo::vuz_core {

// Root of `hashes` as digest text. An empty list gives the digest of zero bytes; entries without
// the "sha256:" prefix (or that are only the prefix) get it put in front; one entry is its own
// root, unhashed.
std::string MerkleRoot(const std::vector<std::string>& hashes);

// Merkle root of the decisions' non-empty event-bundle hashes, in order; "" when there are none
// (so the bundle leaves the key out).
std::string eventBundleRoot(const std::vector<PermissionDecision>& decisions);

}  // namespace talmo::vuz_core
