// Grapheme clusters, the characters a reader sees: where one ends, by the Unicode break rules
// (the same ones WidthMeter in base/term.h counts by; it counts a flag, a pair of regional
// indicators, as two cells).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talmo::base::term {

// Whether a grapheme cluster ends between `prev` and `next`: `state` carries the rule's state
// along one text (0 before its first code point) and is updated.
bool ClusterBreak(char32_t prev, char32_t next, int32_t* state);
// Bytes of the grapheme cluster `s` starts with (an invalid UTF-8 byte reads as U+FFFD); 0 for an
// empty text.
size_t ClusterLength(std::string_view s);

}  // namespace talmo::base::term
