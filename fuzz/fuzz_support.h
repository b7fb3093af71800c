// What the fuzz targets share: the input as text, a check that stops the run with both sides of
// a disagreement (libFuzzer reports the abort as a crash and keeps the input), splitting an input
// into parts, and a scratch directory per process for parsers that read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace talmo::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Quoted and cut to a readable length: reports must stay legible for a 1 MB input.
inline std::string Show(std::string_view s) {
  constexpr size_t kMax = 400;
  if (s.size() <= kMax) return base::text::Quote(s);
  return base::text::Quote(s.substr(0, kMax)) + "... (" + std::to_string(s.size()) + " bytes)";
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what, std::string_view a = {},
                              std::string_view b = {}) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  if (!a.empty() || !b.empty()) std::fprintf(stderr, "  first:  %s\n  second: %s\n", Show(a).c_str(), Show(b).c_str());
  std::fflush(stderr);
  std::abort();
}

// Parts of `s` between `sep` bytes; always at least one.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A directory of this process, removed at exit; scripts/fuzz.sh points TMPDIR at a scratch place.
inline const std::filesystem::path& ScratchDir() {
  static base::fs::TempDir dir("talmo-fuzz");
  if (dir.path().empty()) {
    std::fprintf(stderr, "fuzz: cannot make a scratch directory\n");
    std::abort();
  }
  return dir.path();
}

// Empties the scratch directory (files a previous input left, such as side copies).
inline void ClearScratch() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ScratchDir(), ec)) std::filesystem::remove_all(e.path(), ec);
}

// Warnings the code logs for bad input are expected here; they would drown the fuzzer's output.
inline void QuietLogs() {
  static FILE* null = std::fopen("/dev/null", "w");
  if (null) base::log::Default().SetOutput(null);
}

}  // namespace talmo::fuzz

// Stops the run when `cond` is false; the optional two texts show what disagreed.
#define TALMO_FUZZ_CHECK(cond, ...) \
  do {                                                                              \
    if (!(cond)) ::talmo::fuzz::Fail(__FILE__, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

namespace talmo::fuzz {

// Whatever `decode` accepts is written, read again and written again: the two writings must be
// the same bytes (the writer's output is a fixed point of the reader). `encode` may refuse a
// value the format has no form for.
template <class Decode, class Encode>
void FixedPoint(std::string_view text, Decode decode, Encode encode) {
  auto first = decode(text);
  if (!first) return;
  auto once = encode(*first);
  if (!once) return;
  auto second = decode(*once);
  TALMO_FUZZ_CHECK(second.has_value(), *once, second ? "" : second.error().Text());
  auto twice = encode(*second);
  TALMO_FUZZ_CHECK(twice.has_value() && *twice == *once, *once, twice ? *twice : "");
}

}  // namespace talmo::fuzz
