// Readers of JSON members as the bytes that stand in the text. Typed decoding goes through
// base/json_decode.h; these exist for members kept as raw JSON (event payloads), whose exact
// bytes are hashed and must not be re-encoded from a parsed value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::vuz_core::fields {

// The raw bytes of top-level member `key` of the JSON object `text` as they stand in the text.
// Keys match as the parsed-value lookup of base/json_decode.h does, so both readers pick the same
// member: an exact match wins (of several, the last, which the parser keeps), else the first that
// differs only in ASCII case. nullopt when absent or when `text` is not an object.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// The raw bytes of each element of the JSON array `text`; nullopt when `text` is not an array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view text);

// `text` with each of `spans` (views into `text`, in increasing order, not overlapping) replaced
// by null: what is left for the value parser once raw members have been taken verbatim. Raw JSON
// may hold what the parser refuses though it is valid (a number beyond the double range).
std::string NullSpans(std::string_view text, const std::vector<std::string_view>& spans);

}  // namespace talmo::vuz_core::fields
