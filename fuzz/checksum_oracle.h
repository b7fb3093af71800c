// The rule a checksum-list reader states, checked from the list itself: a digest it gives stands at
// the start of a line whose rest (after blanks and an optional "*") is the asset's name, or, where a
// bare line counts, is the list's one line, alone on it.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace talmo::fuzz {

inline bool ChecksumListGives(std::string_view list, std::string_view asset, std::string_view digest,
                              bool bareLine) {
  size_t lines = 0;
  bool named = false, alone = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view line = base::text::TrimSpace(list.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    ++lines;
    if (line.size() < digest.size() || base::text::ToLower(std::string(line.substr(0, digest.size()))) != digest) {
      continue;
    }
    const std::string_view rest = line.substr(digest.size());
    if (rest.empty()) {
      alone = true;
      continue;
    }
    if (rest.front() != ' ' && rest.front() != '\t') continue;
    std::string_view name = base::text::TrimSpace(rest);
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name == asset) named = true;
  }
  return named || (bareLine && alone && lines == 1);
}

}  // namespace talmo::fuzz
