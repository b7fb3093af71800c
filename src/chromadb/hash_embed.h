// The hashing embedder's arithmetic, kept free of the program's own libraries so that the pod
// module compiles this very code: Unicode lower-casing, tokens of letters and decimal digits,
// token and neighbour-pair features, and the signed feature hashing into a unit vector. The
// Unicode tables are generated at build time (unicode_gen) and shared by both builds, so a text
// embeds to the same bits in the program and in the pod.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

}  // namespace talmo::chromadb
