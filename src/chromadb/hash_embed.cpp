/*
 * Turns UTF-8 text into lower-cased tokens and hashes them into a vector. Text passes through
 * DecodeRune, SimpleLower and IsLetterOrDigit, whose non-ASCII answers come from binary searches
 * in generated tables. HashEmbed hands its whole text to HashEmbedStream, while EmbedTokens
 * collects tokens as strings under the same token rule.
 */
#include "chromadb/hash_embed.h"

#include <algorithm>
#include <cmath>

#include "chromadb/unicode_data.h"

namespace talmo::chromadb {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

template <size_t N>
bool InRanges(const unicode_data::Range (&ranges)[N], char32_t r) {
  // Finds the first range that starts past r, so only the one before it can hold r; this needs
  // ranges sorted by lo and not overlapping.
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), static_cast<uint32_t>(r),
                             [](uint32_t c, const unicode_data::Range& x) { return c < x.lo; });
  return it != std::begin(ranges) && static_cast<uint32_t>(r) <= std::prev(it)->hi;
}

}  // namespace

int EffectiveDimension(int dimensions) { return dimensions > 0 ? dimensions : kDefaultDimension; }

char32_t SimpleLower(char32_t r) {
  const auto c = static_cast<uint32_t>(r);
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? r + ('a' - 'A') : r;
  const auto& runs = unicode_data::kLower;
  auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                             [](uint32_t v, const unicode_data::CaseRun& x) { return v < x.lo; });
  if (it == std::begin(runs)) return r;
  const auto& run = *std::prev(it);
  // A run covers only every stride-th code point: with lo 0x100 and stride 2, 0x102 is mapped but
  // 0x101 comes back unchanged.
  if (c > run.hi || (c - run.lo) % run.stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(c) + run.delta);
}

bool IsLetterOrDigit(char32_t r) {
  const auto c = static_cast<uint32_t>(r);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return InRanges(unicode_data::kLetterDigit, r);
}

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  return InRanges(unicode_data::kGraphic, r);
}

char32_t DecodeRune(std::string_view s, size_t* size) {
  if (s.empty()) {
    *size = 0;
    return kRuneError;
  }
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms and F5 upward would pass U+10FFFF, so none of them
  // counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    *size = 1;
    return kRuneError;
  }
  if (s.size() < n) {
    *size = 1;
    return kRuneError;
  }
  // For C3 A9 the lead gives 3 and the loop gives (3 << 6) | 0x29 = 0xE9. A bad byte consumes only
  // the lead, so decoding resumes right after it.
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *size = 1;
      return kRuneError;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *size = 1;
    return kRuneError;
  }
  *size = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::vector<std::string> EmbedTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  ForEachTokenRune(
      text, [&](char32_t lower) { AppendRune(current, lower); },
      [&] {
        // Neighbouring separators arrive here with nothing gathered and must not produce empty
        // tokens.
        if (current.empty()) return;
        tokens.push_back(std::move(current));
        current.clear();
      });
  // A token that runs to the end of the text has no separator to close it.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

namespace {

// SHA-256 by the one-shot function the build has: the bytes are held until the end.
struct BufferedSha256 {
  Sha256Func sha256 = nullptr;
  std::string bytes;
  void Update(std::string_view b) { bytes.append(b); }
  std::array<uint8_t, 32> Final() { return sha256(bytes); }
};

}  // namespace

std::vector<float> HashEmbed(std::string_view text, int dimensions, Sha256Func sha256) {
  // The stream calls this factory twice for each token, so every hasher starts with an empty
  // buffer.
  HashEmbedStream<BufferedSha256> stream(dimensions, [sha256] { return BufferedSha256{sha256, {}}; });
  stream.Write(text);
  return stream.Finish();
}

}  // namespace talmo::chromadb
