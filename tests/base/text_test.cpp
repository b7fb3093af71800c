/*
 * Checks the text helpers by feeding literal inputs and comparing results exactly, mostly from
 * tables of input and expected output walked by one loop. Bytes are written as hex escapes where
 * the exact encoding matters, so malformed UTF-8 can stand beside valid text. Quoting, rune
 * decoding, durations and floats are pinned at the edges where their output changes form. The
 * tests share no state, so each runs alone and in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace text = talmo::base::text;
using std::chrono::nanoseconds;

namespace {

TEST(TextQuote, GoForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc <&> /", R"("abc <&> /")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xc0\xaf", R"("a\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xcd\xb8", R"("\u0378")"},  // unassigned
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::Quote(in), want) << want;
}

TEST(TextDecodeRune, ValidAndInvalid) {
  // Starts at a width no case expects, so the zero for empty input must have been written by the
  // call.
  size_t n = 9;
  EXPECT_EQ(text::DecodeRune("", &n), U'\uFFFD');
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(text::DecodeRune("\xf0\x9f\x98\x80!", &n), U'\U0001F600');
  EXPECT_EQ(n, 4u);
  // Three bytes of a four-byte character consume just one, so a caller stepping by n moves on and
  // tries again at the next byte. Zero is kept for empty input, which lets a loop tell a bad byte
  // from the end.
  EXPECT_EQ(text::DecodeRune("\xf0\x9f\x98", &n), U'\uFFFD');
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(text::DecodeRune("\xe0\x80\x80", &n), U'\uFFFD');  // overlong
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(text::IsPrint(U' '));
  // An ideographic space is a space, yet not printable; the ASCII space is. Quote above escapes
  // U+00A0 in the same way.
  EXPECT_FALSE(text::IsPrint(U'\u3000'));
  EXPECT_TRUE(text::IsPrint(U'\U0001FAF8'));  // added in Unicode 15
  EXPECT_FALSE(text::IsPrint(U'\U0010FFFF'));
}

// The values sit on both sides of each change of width: 0x7F takes one byte and 0x80 two, 0x7FF
// two and 0x800 three, 0xFFFF three and 0x10000 four.
TEST(TextAppendRune, EncodesEachWidthAndReplacesInvalidCodePoints) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xD800, "\xef\xbf\xbd"},  // surrogates have no encoding
      {0xDFFF, "\xef\xbf\xbd"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& [r, want] : cases) {
    // Text already present shows that the rune is added after it and does not replace it.
    std::string out = "x";
    text::AppendRune(out, r);
    EXPECT_EQ(out, "x" + std::string(want)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(TextFormat, ListsAndMaps) {
  EXPECT_EQ(text::FormatList({}), "[]");
  // Items are joined by one space without quoting, so the empty last item shows only as the space
  // before the bracket.
  EXPECT_EQ(text::FormatList({"a", "b c", ""}), "[a b c ]");
  EXPECT_EQ(text::FormatMap({}), "map[]");
  // Keys come out in byte order whatever order they were given in; 'B' (0x42) therefore precedes
  // 'a' (0x61).
  EXPECT_EQ(text::FormatMap({{"b", "2"}, {"a", "1"}, {"B", "0"}}), "map[B:0 a:1 b:2]");
}

// Below one second a single unit carries the fraction; from one second on, hours, minutes and
// seconds are used. 90061.5 s is 25 h (90000 s) plus 61.5 s, hence 25h1m1.5s. The minimum has a
// magnitude one larger than the maximum, so it cannot be negated as int64_t.
TEST(TextDuration, Format) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\xc2\xb5s"},
      {-3000, "-3\xc2\xb5s"},
      {1000000, "1ms"},
      {245310000, "245.31ms"},
      {1500000000, "1.5s"},
      {1000000001, "1.000000001s"},
      {60'000'000'000, "1m0s"},
      {123'000'000'000, "2m3s"},
      {3600'000'000'000, "1h0m0s"},
      {90061'500'000'000, "25h1m1.5s"},
      {-90'000'000'000, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(text::FormatDuration(nanoseconds(ns)), want);
}

// Both UTF-8 spellings of the micro sign are accepted, U+00B5 and U+03BC. Digits finer than a
// nanosecond are dropped, so 1.0000000001s is exactly one second.
TEST(TextDuration, Parse) {
  const std::pair<std::string, int64_t> ok[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"1h2m3.5s", 3723'500'000'000},
      {"-1.5h", -5400'000'000'000},
      {"2h45m", 9900'000'000'000},
      {"10ns", 10},
      {"1us", 1000},
      {"1.5\xc2\xb5s", 1500},
      {"2\xce\xbcs", 2000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"0.000000001s", 1},
      {"1.0000000001s", 1'000'000'000},
      {"0h0m", 0},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [in, want] : ok) {
    nanoseconds d{-1};
    ASSERT_TRUE(text::ParseDuration(in, &d)) << in;
    EXPECT_EQ(d.count(), want) << in;
  }
  // A unit runs up to the next digit or dot, which is why "1h-2m" reports "h-". In "1.5.5s" the
  // second dot follows the number 1.5 at once, leaving no unit. 3000000h is 1.08e19 ns, beyond the
  // int64_t limit of about 9.22e18.
  const std::pair<std::string, std::string> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& [in, want] : bad) {
    nanoseconds d{7};
    std::string err;
    EXPECT_FALSE(text::ParseDuration(in, &d, &err)) << in;
    EXPECT_EQ(err, want);
    // The error text is optional; the result must be the same without it.
    EXPECT_FALSE(text::ParseDuration(in, &d)) << in;
  }
}

TEST(TextDuration, RoundTrip) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{245310000}, int64_t{3723'500'000'000},
                     int64_t{-42}, std::numeric_limits<int64_t>::min()}) {
    nanoseconds d;
    ASSERT_TRUE(text::ParseDuration(text::FormatDuration(nanoseconds(ns)), &d));
    EXPECT_EQ(d.count(), ns);
  }
}

// Exponent form starts below 1e-4 and from 1e6 up, however many digits there are: 123456.5 stays
// plain, 123456789 does not. Comparing strings also lets NaN and negative zero be checked, which
// == on doubles could not do.
TEST(TextFloat, FormatG) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.14, "3.14"},
      {100000, "100000"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-5, "1e-05"},
      {-2.5e-300, "-2.5e-300"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(text::FormatFloatG(v), want) << want;

  // 'f' uses the shortest digits, padded, never the exact binary expansion.
  std::string out;
  text::AppendFloat(out, 1.2345678901234568e20, 'f');
  EXPECT_EQ(out, "123456789012345680000");
  // AppendFloat adds to the string, so each result needs an empty one.
  out.clear();
  text::AppendFloat(out, 1.5e-7, 'f');
  EXPECT_EQ(out, "0.00000015");
  out.clear();
  text::AppendFloat(out, 1e21, 'e');
  EXPECT_EQ(out, "1e+21");
}

TEST(TextUTF8, ValidityAndAbbreviation) {
  EXPECT_TRUE(text::IsValidUTF8(""));
  EXPECT_TRUE(text::IsValidUTF8("caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD"));  // U+FFFD itself is valid
  // In order: a byte that never occurs in UTF-8, a lead without its continuation, an overlong
  // form, a surrogate, and a three-byte character cut short.
  for (std::string_view bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "x\xE2\x82"}) {
    EXPECT_FALSE(text::IsValidUTF8(bad)) << text::Quote(bad);
  }
  // The cut falls where a character begins, never inside one; a text within the limit is whole.
  EXPECT_EQ(text::Abbreviate("abc", 3), "abc");
  // The limit counts bytes of the kept text; the ellipsis comes on top of it.
  EXPECT_EQ(text::Abbreviate("abcd", 3), "abc…");
  const std::string x497(497, 'x'), x496(496, 'x');
  // The euro sign fills bytes 497 to 499, so a cut at 499 would split it and moves back to 497.
  // With one x fewer the sign ends exactly at 499 and stays.
  EXPECT_EQ(text::Abbreviate(x497 + "\xE2\x82\xAC!", 499), x497 + "…");
  EXPECT_EQ(text::Abbreviate(x496 + "\xE2\x82\xAC!", 499), x496 + "\xE2\x82\xAC…");
}

TEST(TextAscii, Helpers) {
  EXPECT_EQ(text::ToLower("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(text::ToUpper("aBc-z"), "ABC-Z");
  EXPECT_EQ(text::TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(text::TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");
  EXPECT_EQ(text::TrimSpace("   "), "");
  // The first two bytes of an ideographic space are not a space, so they are kept.
  EXPECT_EQ(text::TrimSpace("x\xe3\x80"), "x\xe3\x80");
  using Views = std::vector<std::string_view>;
  // The literal is split before "c" because c is a hex digit and would otherwise extend the \x80
  // escape.
  EXPECT_EQ(text::Fields("  a\tbb\n\xe3\x80\x80" "c\xff "), (Views{"a", "bb", "c\xff"}));
  EXPECT_EQ(text::Fields(" \r\n "), Views{});
  EXPECT_EQ(text::Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // Split keeps empty pieces, so empty text gives one, whereas Fields gives none for blanks alone.
  EXPECT_EQ(text::Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(text::Split("a--b--", "--"), (std::vector<std::string>{"a", "b", ""}));
  // An empty separator cuts between characters, and an invalid byte becomes a piece of its own.
  EXPECT_EQ(text::Split("\xc3\xa9\xff" "a", ""),
            (std::vector<std::string>{"\xc3\xa9", "\xff", "a"}));
  EXPECT_TRUE(text::HasPrefix("abc", "ab"));
  EXPECT_FALSE(text::HasPrefix("a", "ab"));
  EXPECT_TRUE(text::HasSuffix("abc", "bc"));
  EXPECT_FALSE(text::HasSuffix("abc", "b"));
  EXPECT_TRUE(text::EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(text::EqualFoldASCII("", ""));
  EXPECT_FALSE(text::EqualFoldASCII("Content-Type", "Content-Typ"));
  // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a', and other bytes stay as they are.
  EXPECT_FALSE(text::EqualFoldASCII("@", "`"));
  EXPECT_FALSE(text::EqualFoldASCII("Ã", "Ã©"));
}

}  // namespace

namespace talmo::base::text {
namespace {

// A refusal is an empty optional, which equals neither true nor false, so it cannot pass for a
// parsed false.
TEST(TextParseBool, GoSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace talmo::base::text
