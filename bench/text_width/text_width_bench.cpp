// Width and wrapping of a 1 MB transcript of mixed ASCII, CJK, emoji and SGR sequences, line by
// line at 80 columns, beside a plain byte scan of the same text (the baseline: count the bytes
// that begin a character). Goal: width and wrap under 10x the byte scan.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pellix/tui/styled.h"

namespace {

std::vector<std::string> Transcript() {
  static const char* const kPieces[] = {
      "The quick brown fox jumps over the lazy dog. ",
      "\x1b[38;5;117mcoloured words\x1b[0m and \x1b[1mbold\x1b[22m text ",
      "漢字とかなの混じった文章です。",
      "emoji \xf0\x9f\x91\x8d\xf0\x9f\x8e\x89 and a family "
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 ",
      "    indented code(line, 42); // comment ",
  };
  std::vector<std::string> lines;
  size_t total = 0;
  size_t k = 0;
  while (total < (1u << 20)) {
    std::string line;
    const size_t parts = 1 + k % 7;  // lines of varying length, some wider than the screen
    for (size_t i = 0; i < parts; ++i) line += kPieces[(k + i) % 5];
    total += line.size() + 1;
    lines.push_back(std::move(line));
    ++k;
  }
  return lines;
}

void BM_ByteScan(benchmark::State& state) {
  const auto lines = Transcript();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    size_t chars = 0;
    for (const auto& l : lines) {
      for (char c : l) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    benchmark::DoNotOptimize(chars);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ByteScan);

void BM_WidthAndWrap(benchmark::State& state) {
  const auto lines = Transcript();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    size_t cells = 0, rows = 0;
    for (const auto& l : lines) {
      cells += static_cast<size_t>(pellix::tui::visibleWidth(l));
      rows += pellix::tui::wrapANSILine(l, 80).size();
    }
    benchmark::DoNotOptimize(cells);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WidthAndWrap);

void BM_WidthOnly(benchmark::State& state) {
  const auto lines = Transcript();
  for (auto _ : state) {
    size_t cells = 0;
    for (const auto& l : lines) cells += static_cast<size_t>(pellix::tui::visibleWidth(l));
    benchmark::DoNotOptimize(cells);
  }
}
BENCHMARK(BM_WidthOnly);

}  // namespace

BENCHMARK_MAIN();
