// The storage root: a Merkle root over the uploaded objects, in the order given. Each leaf is
// SHA-256 of "<normalised cid>\n<size>"; each level pairs neighbours (a last node without a
// partner pairs with itself) and hashes left || right, until one node remains.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "proofwire/records.h"

namespace talmo::proofwire {

// The root as digest text. Cids are compared trimmed and lower-cased; an empty list, a cid that
// is not a digest, a negative size or a repeated cid fails.
base::Result<std::string> StorageRoot(const std::vector<ObjectDescriptor>& objects);

}  // namespace talmo::proofwire
