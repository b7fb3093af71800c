// Re-building a long transcript after one appended message: with the render cache only the new
// message is rendered, and BuildKept copies only its rows into the rows it keeps; BuildWithAnchors
// adds a copy of every row; the baseline drops the cache first and renders all of them again.

#include <benchmark/benchmark.h>

#include <string>

#include "pellix/tui/view.h"

namespace {

using pellix::provider::Message;
namespace provider = pellix::provider;

constexpr int kEntries = 10000;
constexpr int kWidth = 100;

Message entry(int i) {
  Message m;
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
      m.role = "user";
      m.content = {provider::TextBlock{"please look at file " + n + " and fix the bug"}};
      break;
    case 1:
      m.role = "assistant";
      m.content = {provider::TextBlock{"Looking at **file " + n + "**:\n\n- first `item`\n- second item\n"},
                   provider::ToolCallBlock{"call" + n, "read", R"({"path":"src/f)" + n + R"(.go"})"}};
      break;
    case 2:
      m.role = "tool";
      m.content = {provider::ToolResultBlock{
          "call" + std::to_string(i - 1),
          {provider::TextBlock{"package main\n\nfunc f" + n + "() int {\n\treturn " + n + "\n}\n"}},
          false}};
      break;
    default:
      m.role = "assistant";
      m.content = {provider::TextBlock{"Done with step " + n + "."}};
      break;
  }
  return m;
}

pellix::tui::View makeView() {
  pellix::tui::View v;
  v.Theme = pellix::tui::DarkTheme();
  for (int i = 0; i < kEntries; ++i) v.Messages.push_back(entry(i));
  return v;
}

// Each iteration replaces the last message with a new one, so exactly one message is new.
void BM_AppendKept(benchmark::State& state) {
  pellix::tui::View v = makeView();
  v.BuildKept(kWidth);
  int next = kEntries;
  for (auto _ : state) {
    v.Messages.back() = entry(next++ | 3);
    v.Messages.back().content = {provider::TextBlock{"reply " + std::to_string(next)}};
    const auto& out = v.BuildKept(kWidth);
    benchmark::DoNotOptimize(out.Lines.data());
  }
  state.counters["rows"] = static_cast<double>(v.BuildKept(kWidth).Lines.size());
}
BENCHMARK(BM_AppendKept)->Unit(benchmark::kMillisecond);

void BM_AppendWithCache(benchmark::State& state) {
  pellix::tui::View v = makeView();
  v.BuildWithAnchors(kWidth);
  int next = kEntries;
  for (auto _ : state) {
    v.Messages.back() = entry(next++ | 3);
    v.Messages.back().content = {provider::TextBlock{"reply " + std::to_string(next)}};
    auto out = v.BuildWithAnchors(kWidth);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AppendWithCache)->Unit(benchmark::kMillisecond);

void BM_AppendFullRerender(benchmark::State& state) {
  pellix::tui::View v = makeView();
  int next = kEntries;
  for (auto _ : state) {
    v.Messages.back() = entry(next++ | 3);
    v.Messages.back().content = {provider::TextBlock{"reply " + std::to_string(next)}};
    v.InvalidateRenderCache();
    auto out = v.BuildWithAnchors(kWidth);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AppendFullRerender)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
