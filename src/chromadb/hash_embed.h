// The hashing embedder's arithmetic, kept free of the program's own libraries so that the pod
// module compiles this very code: Unicode lower-casing, tokens of letters and decimal digits,
// token and neighbour-pair features, and the signed feature hashing into a unit vector. The
// Unicode tables are generated at build time (unicode_gen) and shared by both builds, so a text
// embeds to the same bits in the program and in the pod.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::chromadb {

// The dimension a hashing embedder uses when none above zero is given.
inline constexpr int kDefaultDimension = 384;

using Sha256Func = std::array<uint8_t, 32> (*)(std::string_view data);

// `dimensions` when above zero, else kDefaultDimension.
int EffectiveDimension(int dimensions);

// The tokens of `text` after simple lower-casing: maximal runs of letters (L) and decimal
// digits (Nd); everything else, invalid UTF-8 bytes included, separates tokens.
std::vector<std::string> EmbedTokens(std::string_view text);

// The vector of `text`: each feature (every token, then each neighbouring pair joined by a zero
// byte) adds +1 or -1 at an index taken from its SHA-256; the sum is scaled to unit length in
// 32-bit arithmetic. All zeros when there is no token.
std::vector<float> HashEmbed(std::string_view text, int dimensions, Sha256Func sha256);


// Unicode helpers from the generated tables.
char32_t SimpleLower(char32_t r);
bool IsLetterOrDigit(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space (what %q leaves unescaped).
bool IsPrint(char32_t r);

// The code point at the start of `s` and its length in bytes; an invalid or cut-off sequence
// gives U+FFFD with length 1, an empty `s` U+FFFD with length 0. (The program's own decoder lives
// in its base library, which the pod module does not have.)
char32_t DecodeRune(std::string_view s, size_t* size);
// Appends `r` as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// The token rule of EmbedTokens: `letter` gets each letter or decimal digit of `text`, lower-cased;
// `separator` is called for every other code point (an invalid byte decodes to U+FFFD, which is
// no letter, so it separates like punctuation).
template <class Letter, class Separator>
void ForEachTokenRune(std::string_view text, Letter&& letter, Separator&& separator) {
  while (!text.empty()) {
    size_t n = 0;
    const char32_t lower = SimpleLower(DecodeRune(text, &n));
    text.remove_prefix(n);
    if (IsLetterOrDigit(lower)) {
      letter(lower);
    } else {
      separator();
    }
  }
}

// HashEmbed of a text given in pieces (Write, then Finish once): the same vector as HashEmbed of
// the pieces joined, in memory bounded whatever the text's length or its tokens'. `Hasher` is an
// incremental SHA-256 (Update(std::string_view), Final() giving the 32 bytes), made by `make`.
// Each token is hashed alone and, after its predecessor and a zero byte, as their pair, as it
// goes: nothing of a token is kept but its hashes.
template <class Hasher>
class HashEmbedStream {
 public:
  using MakeHasher = std::function<Hasher()>;
  HashEmbedStream(int dimensions, MakeHasher make)
      : make_(std::move(make)), vec_(static_cast<size_t>(EffectiveDimension(dimensions)), 0.0f) {}

  void Write(std::string_view text) {
    if (!carry_.empty()) {
      // The cut-off sequence the last piece ended with, completed by the continuation bytes this
      // one begins with (any other byte ends it as it would in the text joined).
      while (!text.empty() && Incomplete(carry_) && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) {
        carry_.push_back(text.front());
        text.remove_prefix(1);
      }
      if (Incomplete(carry_) && text.empty()) return;
      std::string held;
      held.swap(carry_);
      Decode(held);
    }
    const size_t keep = IncompleteTail(text);
    Decode(text.substr(0, text.size() - keep));
    carry_.assign(text.substr(text.size() - keep));
  }

  std::vector<float> Finish() {
    std::string held;
    held.swap(carry_);
    Decode(held);
    EndToken();
    double sum = 0;
    for (float v : vec_) {
      const float sq = v * v;
      sum += static_cast<double>(sq);
    }
    if (sum != 0) {
      const auto scale = static_cast<float>(1.0 / std::sqrt(sum));
      for (float& v : vec_) v *= scale;
    }
    return std::move(vec_);
  }

 private:
  // Bytes of a token gathered before they go to its hashers, so each hasher sees few calls.
  static constexpr size_t kBatch = 64 * 1024;

  // The length of the sequence a lead byte begins (1 for any byte that begins none).
  static size_t Needed(unsigned char b0) {
    if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
    if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
    if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
    return 1;
  }
  // Whether `s`, a sequence's first bytes, is shorter than its lead byte says.
  static bool Incomplete(std::string_view s) {
    return !s.empty() && s.size() < Needed(static_cast<unsigned char>(s[0]));
  }
  // How many bytes at the end of `text` may begin a sequence the next piece completes.
  static size_t IncompleteTail(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const auto b = static_cast<unsigned char>(text[text.size() - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      return Needed(b) > back ? back : 0;
    }
    return 0;
  }

  void Decode(std::string_view text) {
    ForEachTokenRune(
        text,
        [this](char32_t lower) {
          if (!token_) {
            token_.emplace(make_());
            next_.emplace(make_());
          }
          AppendRune(batch_, lower);
          if (batch_.size() >= kBatch) Flush();
        },
        [this] { EndToken(); });
  }

  void Flush() {
    token_->Update(batch_);
    next_->Update(batch_);
    if (pair_) pair_->Update(batch_);
    batch_.clear();
  }

  void Add(const std::array<uint8_t, 32>& sum) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | sum[static_cast<size_t>(i)];
    vec_[v % vec_.size()] += (sum[8] & 1) != 0 ? -1.0f : 1.0f;
  }

  void EndToken() {
    if (!token_) return;
    Flush();
    Add(token_->Final());
    if (pair_) Add(pair_->Final());
    // This token, hashed so far alone, goes on as the first half of the next pair.
    pair_.emplace(std::move(*next_));
    pair_->Update(std::string_view("\0", 1));
    token_.reset();
    next_.reset();
  }

  MakeHasher make_;
  std::vector<float> vec_;
  std::string carry_;
  std::string batch_;
  std::optional<Hasher> token_, next_, pair_;
};

}  // namespace talmo::chromadb
