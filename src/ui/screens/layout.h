// Pure text helpers of the shell's layout: fixed-count padding of banner rows and fitting a
// rendered block to a number of rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talmo::screens {

// The first n code points of s when it is longer, else s followed by blanks up to n code points.
// Counts code points, not cells: the banner art is all single-cell glyphs.
std::string padOrTrimRunes(std::string_view s, int64_t n);

// The first n lines of text, padded with empty lines to n; empty when n <= 0.
std::string fitToHeight(std::string_view text, int64_t n);

}  // namespace talmo::screens
