// What every part of the pod module shares: failures as values (the module is built without
// exceptions), Go's quoting and error texts, which the shell's messages follow, and the ANSI
// colours of its output.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talmo::rerori {

template <typename T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> Fail(std::string message) { return std::unexpected(std::move(message)); }

// Go's strconv.Quote (%q): double quotes, Go escapes, non-printable runes as \x.., \u.... or \U........
std::string Quote(std::string_view s);

// The system's text for an errno value, lower-case as Go spells it ("no such file or directory").
std::string ErrnoText(int err);
// Go's *PathError text: "<op> <path>: <errno text>".
std::string PathError(std::string_view op, std::string_view path, int err);

// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// Lower-case hexadecimal.
std::string Hex(std::string_view bytes);
// Parses lower- or upper-case hexadecimal of even length.
Result<std::string> Unhex(std::string_view text);

namespace ansi {
inline constexpr std::string_view kReset = "\033[0m";
inline constexpr std::string_view kBold = "\033[1m";
inline constexpr std::string_view kRed = "\033[31m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kYellow = "\033[33m";
inline constexpr std::string_view kCyan = "\033[36m";
inline constexpr std::string_view kGrey = "\033[90m";
inline constexpr std::string_view kBrightCyan = "\033[96m";
inline constexpr std::string_view kBrightWhite = "\033[97m";
}  // namespace ansi

// `text` between a colour and the reset sequence.
std::string Paint(std::string_view colour, std::string_view text);

}  // namespace talmo::rerori
