// Go-compatible text forms of values as the program prints them (%q, %v, durations).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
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

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs μs ms s m h. "0" needs no
// unit; "" and other unit-less numbers fail.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);
// The same, with Go's error text on failure ("time: invalid duration \"x\"", "time: missing unit
// in duration \"5\"", "time: unknown unit \"d\" in duration \"3d\"").
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out, std::string* error);

// Go's strconv.FormatFloat(v, 'g', -1, 64) (shortest form, %v of a float64).
std::string FormatFloatG(double v);
// Go's strconv.AppendFloat(out, v, fmt, -1, 64) for fmt 'e', 'f' or 'g': shortest round-trip
// digits; 'f' pads with zeros rather than printing the exact binary value ("1e+20" in 'f' is
// "100000000000000000000", 1.2345678901234568e20 is "123456789012345680000").
void AppendFloat(std::string& out, double v, char fmt);

// Go's utf8.DecodeRuneInString: the code point at the start of `s` and its byte length; an
// invalid or truncated sequence gives U+FFFD with length 1, an empty `s` U+FFFD with length 0.
char32_t DecodeRune(std::string_view s, size_t* size);
// DecodeRune with the common valid forms (ASCII, two bytes, three bytes outside the E0 and ED
// lead bytes, four bytes) decoded inline: the lane text-measuring loops run on. Same results.
inline char32_t DecodeRuneFast(std::string_view s, size_t* size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n > 0 && p[0] < 0x80) {
    *size = 1;
    return p[0];
  }
  if (n >= 2 && p[0] >= 0xC2 && p[0] < 0xE0 && (p[1] & 0xC0) == 0x80) {
    *size = 2;
    return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (n >= 3 && p[0] > 0xE0 && p[0] < 0xF0 && p[0] != 0xED && (p[1] & 0xC0) == 0x80 &&
      (p[2] & 0xC0) == 0x80) {
    *size = 3;
    return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n >= 4 && p[0] >= 0xF0 && p[0] <= 0xF4 && p[1] >= (p[0] == 0xF0 ? 0x90 : 0x80) &&
      p[1] <= (p[0] == 0xF4 ? 0x8F : 0xBF) && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
    *size = 4;
    return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return DecodeRune(s, size);
}
// True when every byte of `s` belongs to a valid UTF-8 sequence (Go's utf8.ValidString).
bool IsValidUTF8(std::string_view s);
// `s` held to its first `limit` bytes, cut where a UTF-8 sequence begins, followed by "…" when it
// was longer: how long texts are shortened for display and records.
std::string Abbreviate(std::string_view s, size_t limit);
// Go's utf8.AppendRune: appends `r` as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// ASCII helpers.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strconv.ParseBool: "1" "t" "T" "TRUE" "true" "True" and their false twins; else nullopt.
std::optional<bool> ParseBool(std::string_view s);

// Equal but for the case of ASCII letters (header names, lenient member keys).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Removes leading and trailing white space (Go's strings.TrimSpace, Unicode spaces included).
std::string_view TrimSpace(std::string_view s);
// Go's strings.Fields: the runs of text between Unicode white space, none of them empty.
std::vector<std::string_view> Fields(std::string_view s);
// The pieces of `s` between line feeds, empty ones left out (views into `s`).
std::vector<std::string_view> NonEmptyLines(std::string_view s);

// Go's strings.Split: an empty `sep` splits into UTF-8 sequences; an empty `s` gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
// One word of POSIX shell text: `s` in single quotes, each quote inside written as '\''. Nothing
// in it (blanks, quotes, $(...), backquotes) is interpreted by sh.
std::string ShellQuote(std::string_view s);

}  // namespace talmo::base::text
