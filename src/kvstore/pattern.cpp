/*
 * Matches keys against glob patterns byte by byte and extracts a pattern's literal prefix.
 */
#include "kvstore/pattern.h"

namespace talmo::kvstore {

bool MatchPattern(std::string_view pattern, std::string_view key) {
  // Iterative glob with single-star backtracking: linear in practice, no recursion depth.
  size_t p = 0, k = 0;
  size_t star = std::string_view::npos, star_k = 0;
  while (k < key.size()) {
    // Excluding '*' here keeps it a wildcard even when the key holds that byte.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == key[k]))) {
      ++p;
      ++k;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_k = k;
    } else if (star != std::string_view::npos) {
      // Lets the latest star swallow one more byte and retries: "a*b" on "abcb" fails at 'c', then
      // matches the final 'b'.
      p = star + 1;
      k = ++star_k;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view PatternPrefix(std::string_view pattern) {
  size_t i = pattern.find_first_of("*?");
  return i == std::string_view::npos ? pattern : pattern.substr(0, i);
}

}  // namespace talmo::kvstore
