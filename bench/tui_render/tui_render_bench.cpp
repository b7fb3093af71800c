// Code colouring and markdown as the transcript redraws them: a 300-line source file highlighted
// afresh (a new cache key every time) beside the same call answered from the result cache, and a
// typical assistant message with a table and a code block rendered to 100 columns.
#include <benchmark/benchmark.h>

#include <string>

#include "pellix/tui/highlight.h"
#include "pellix/tui/markdown.h"

namespace {

std::string GoSource(int lines) {
  static const char* const kLines[] = {
      "// Package demo shows a bit of everything.",
      "func (s *Server) Handle(ctx context.Context, req *Request) (*Reply, error) {",
      "\tif err := s.check(req.ID, 0x1F, 3.25); err != nil {",
      "\t\treturn nil, fmt.Errorf(\"handle %q: %w\\n\", req.Name, err)",
      "\t}",
      "\tfor i, v := range req.Items { total += v * int64(i) }",
      "\treturn &Reply{OK: true, Note: `raw text`}, nil",
      "}",
  };
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += kLines[i % 8];
    out.push_back('\n');
  }
  return out;
}

void BM_HighlightFresh(benchmark::State& state) {
  const pellix::tui::Theme& theme = pellix::tui::DarkTheme();
  const std::string code = GoSource(300);
  int64_t n = 0;
  for (auto _ : state) {
    // A different trailing comment each time makes each call a cache miss.
    const std::string unique = code + "// " + std::to_string(n++);
    benchmark::DoNotOptimize(theme.HighlightCode(unique, "go"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(code.size()));
}
BENCHMARK(BM_HighlightFresh);

void BM_HighlightCached(benchmark::State& state) {
  const pellix::tui::Theme& theme = pellix::tui::DarkTheme();
  const std::string code = GoSource(300);
  (void)theme.HighlightCode(code, "go");
  for (auto _ : state) benchmark::DoNotOptimize(theme.HighlightCode(code, "go"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(code.size()));
}
BENCHMARK(BM_HighlightCached);

void BM_RenderMarkdownMessage(benchmark::State& state) {
  const pellix::tui::Theme& theme = pellix::tui::DarkTheme();
  std::string msg = "## Summary\n\nThe **server** now checks `req.ID` before *anything* else.\n\n";
  msg += "| file | change | lines |\n|:--|:-:|--:|\n| server.go | check added | 12 |\n";
  msg += "| server_test.go | table of cases, one per error path | 48 |\n\n";
  msg += "- first point\n- second point with `code`\n1. numbered\n> a quote\n\n";
  msg += "```go\n" + GoSource(20) + "```\n";
  for (auto _ : state) benchmark::DoNotOptimize(pellix::tui::RenderMarkdown(msg, 100, theme));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_RenderMarkdownMessage);

}  // namespace

BENCHMARK_MAIN();
