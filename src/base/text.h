// Go-compatible text forms of values as the program prints them (%q, %v, durations).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::base::text {

// Go's %q / strconv.Quote: double-quoted, Go escapes, non-printable runes as \x.. / \u.... .
std::string Quote(std::string_view s);

// Go's %v of a list of strings: "[a b c]"; of a map: "map[k1:v1 k2:v2]" (keys ascending).
std::string FormatList(const std::vector<std::string>& items);
std::string FormatMap(const std::map<std::string, std::string>& m);

// Go's time.Duration.String(): "0s", "1.5s", "2m3s", "245.31ms", "1h0m0s", "-3µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

// Go's strconv.FormatFloat(v, 'g', -1, 64) (shortest form, %v of a float64).
std::string FormatFloatG(double v);

// ASCII helpers.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

}  // namespace talmo::base::text
