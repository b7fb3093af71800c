/*
 * Binds the shared hashing arithmetic to the base library's SHA-256; the dimension default is
 * resolved there too, so both methods agree.
 */
#include "chromadb/embedder.h"

#include "base/crypto.h"
#include "chromadb/hash_embed.h"

namespace talmo::chromadb {

int HashEmbedder::Dimension() const { return EffectiveDimension(Dimensions); }

std::vector<float> HashEmbedder::Embed(std::string_view text) const {
  return HashEmbed(text, Dimensions, [](std::string_view data) { return base::crypto::Sha256Sum(data); });
}

}  // namespace talmo::chromadb
