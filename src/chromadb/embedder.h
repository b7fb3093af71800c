// Embedders turn a text into a fixed-length vector of 32-bit floats. HashEmbedder, the only one,
// needs no model and no network: the same text gives the same vector on every machine.
#pragma once

#include <string_view>
#include <vector>

namespace talmo::chromadb {

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual int Dimension() const = 0;
  virtual std::vector<float> Embed(std::string_view text) const = 0;
};

// Signed feature hashing over lower-cased tokens (see hash_embed.h). Stateless; safe to share
// between threads.
struct HashEmbedder final : Embedder {
  int Dimensions = 0;  // 384 when zero or below

  HashEmbedder() = default;
  explicit HashEmbedder(int dimensions) : Dimensions(dimensions) {}

  int Dimension() const override;
  std::vector<float> Embed(std::string_view text) const override;
};

}  // namespace talmo::chromadb
