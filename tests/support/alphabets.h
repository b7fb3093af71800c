// Whole alphabets for the generators of the tests: every byte value, and every Unicode general
// category with every code point the installed Unicode data puts in it (unassigned ones and
// surrogates included), drawn from a seeded generator so that a run is the same each time.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace talmo::testsupport::alphabets {

struct Range {
  char32_t first, last;
};

// A general category ("Lu", "Mn", "Zs", "Cc", "Cs", "Cn", ...) and the code points it holds.
struct Category {
  std::string name;
  std::vector<Range> ranges;
  uint32_t size = 0;
};

// The 30 general categories, in the order of their codes.
const std::vector<Category>& Categories();

// A code point as UTF-8 bytes; a surrogate gets the three bytes the encoding would give it, which
// no valid UTF-8 text holds.
std::string Utf8(char32_t c);

class Drawer {
 public:
  explicit Drawer(uint64_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  // One byte of any value.
  std::string Byte() { return std::string(1, static_cast<char>(Below(256))); }
  // A character of a category drawn evenly among the categories, its code point evenly in it.
  std::string OfCategory();
  // A control character: a C0 control, DEL or a C1 control (as UTF-8), evenly.
  std::string Control();
  // A byte or a category's character, half and half.
  std::string Char() { return OneIn(2) ? Byte() : OfCategory(); }

 private:
  std::mt19937_64 rng_;
};

// A command drawn from whole alphabets: characters of every byte value and of every Unicode
// general category, the shell's own quoting, expansion, operator and here-doc syntax (nested, and
// mostly closed, so that bash parses most commands), and runs of blanks (and, with `tabs`, tabs)
// between them.
std::string ShellCommand(Drawer& d, bool tabs, int depth = 0);

}  // namespace talmo::testsupport::alphabets
