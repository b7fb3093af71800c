#include "base/json_mapping.h"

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

}  // namespace talmo::base::json
