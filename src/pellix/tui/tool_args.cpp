/*
 * Turns the raw JSON arguments of a tool call into one short line of text. ShortArgs parses the
 * JSON and takes a string member as the label when it finds a suitable one; otherwise it prints
 * the whole value again with sorted keys, and text that does not parse gives an empty string. Both
 * routes clean the text through oneLineToolLabel before Cut shortens it, so the limit applies to
 * what will be shown.
 */
#include "pellix/tui/tool_args.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "pellix/tui/sanitize.h"

namespace pellix::tui {

namespace base = talmo::base;
namespace json = talmo::base::json;

namespace {

// A byte cut with "..." when `s` is longer than `limit` bytes.
std::string Cut(std::string s, size_t limit) {
  if (s.size() > limit) {
    // The dots count towards the limit: 60 keeps 57 bytes and adds three.
    s.resize(limit >= 3 ? limit - 3 : 0);
    s += "...";
  }
  return s;
}

// Decoding into a generic value makes every number a double, so the summary prints numbers the
// way a float64 re-encodes (1e+21, not the integer's digits).
void NumbersToDouble(json::Value& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) NumbersToDouble(child);
  }
}

}  // namespace

int toolArgWidth() {
  const char* env = std::getenv("PELLIX_TOOL_ARG_WIDTH");
  if (env == nullptr) return 60;
  const std::string_view v = base::text::TrimSpace(env);
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The check of end turns away trailing text such as "80px", which from_chars alone reports as a
  // success.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 20 || n > 500) return 60;
  return n;
}

std::pair<int64_t, bool> toInt(const json::Value* v) {
  if (v == nullptr) return {0, false};
  if (v->is_number_integer()) {
    return {v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>(),
            true};
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // Bounds just inside the int64 range, about 9.22e18, keep the cast below defined; infinities
    // and NaN are refused as well.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return {0, false};
    return {static_cast<int64_t>(d), true};
  }
  if (v->is_string()) {
    std::string_view s = base::text::TrimSpace(v->get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return {0, false};
    return {n, true};
  }
  return {0, false};
}

std::string oneLineToolLabel(std::string_view s) {
  const std::string clean = stripTerminalControls(s, false);
  std::string out;
  for (std::string_view word : base::text::Fields(clean)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::string ShortArgs(std::string_view tool_name, std::string_view raw_args) {
  const int width = toolArgWidth();
  auto parsed = json::Parse(raw_args);
  if (!parsed) return "";
  json::Value& value = *parsed;

  if (value.is_object()) {
    const json::Value* label_value = nullptr;
    // The first of these members that holds a string wins, even an empty one: with an empty "path"
    // the "command" is not looked at and the whole JSON is shown.
    for (std::string_view key : {"path", "file_path", "command"}) {
      const json::Value* v = json::FindMember(value, key);
      if (v != nullptr && v->is_string()) {
        label_value = v;
        break;
      }
    }
    if (label_value != nullptr && !label_value->get_ref<const std::string&>().empty()) {
      std::string label = oneLineToolLabel(label_value->get_ref<const std::string&>());
      std::string suffix;
      if (base::text::ToLower(tool_name) == "read") {
        auto [offset, offset_ok] = toInt(json::FindMember(value, "offset"));
        if (!offset_ok || offset <= 0) offset = 1;
        const auto [limit, limit_ok] = toInt(json::FindMember(value, "limit"));
        // Offset 100 with limit 50 reads as ":100-149"; a limit without an offset starts at 1.
        if (limit_ok && limit > 0) {
          // Wraps like the 64-bit sum it is rather than overflowing.
          const auto last = static_cast<int64_t>(static_cast<uint64_t>(offset) +
                                                 static_cast<uint64_t>(limit) - 1);
          suffix = fmt::format(":{}-{}", offset, last);
        } else if (offset > 1) {
          suffix = fmt::format(":{}-", offset);
        }
      }
      // The line range is kept whole and the label gives way: width 60 and the 8 bytes of
      // ":100-149" leave 52 for the path. The floor of 10 may push the sum past the width.
      const int budget = std::max(width - static_cast<int>(suffix.size()), 10);
      return Cut(std::move(label), static_cast<size_t>(budget)) + suffix;
    }
  }
  NumbersToDouble(value);
  return Cut(oneLineToolLabel(json::MarshalSorted(value)), static_cast<size_t>(width));
}

}  // namespace pellix::tui
