// Reading one string field out of tool-call arguments that are still streaming in, without a
// JSON parser: never fails, returns what has arrived and whether the closing quote was seen.
#pragma once

#include <string>
#include <string_view>

namespace pellix::tui {

struct PartialField {
  std::string value;      // decoded so far
  bool found = false;     // the field exists and its string value has begun
  bool complete = false;  // the closing quote was seen
};

// The first occurrence of "field": anywhere in `raw` (nested, or even inside an earlier string)
// is taken; white space may follow the colon but not precede it.
PartialField ExtractPartialStringField(std::string_view raw, std::string_view field);

struct PartialNewText : PartialField {
  int count = 0;  // number of "newText" keys: the 1-based ordinal of the edit being streamed
};
PartialNewText ExtractLastNewText(std::string_view raw);

// Value of exactly four hex digits, or -1.
int parseHex4(std::string_view s);

}  // namespace pellix::tui
