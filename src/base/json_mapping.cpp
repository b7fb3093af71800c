/*
 * Converts optional zoned times to and from RFC 3339 text, with nullopt standing for the zero
 * time, and 32-bit floats to and from JSON numbers.
 */
#include "base/json_mapping.h"

#include <charconv>

namespace talmo::base::json {

std::string FormatZonedTime(const std::optional<ZonedTime>& t) {
  if (!t) return std::string(kZeroTime);
  return FormatRFC3339Nano(t->time, t->offset_seconds);
}

Result<void> ParseZonedTime(std::string_view text, std::optional<ZonedTime>& out) {
  if (text.empty() || text == kZeroTime) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(std::move(t).error());
  out = *t;
  return {};
}

void Float32Form::Write(Writer& w, float v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  // Widening 0.7f directly would expose its binary error, so its shortest text, "0.7", is parsed
  // again as a double.
  double wide = 0;
  std::from_chars(buf, res.ptr, wide);
  w.Double(wide);
}

Result<void> Float32Form::Read(const Value& v, float& out) {
  if (!v.is_number()) return Fail(KindError(v, "float32"));
  out = static_cast<float>(v.get<double>());
  return {};
}

}  // namespace talmo::base::json
