// Redraw cost of the renderer on an 80x50 and a 250x80 screen: one changed row and every row
// changed, in the inline mode the harness uses and in full-screen mode, beside the baseline of
// writing the whole screen once (every row positioned and written, no comparison). Each case
// reports time per frame and the bytes a frame writes ("bytes"); the goal is a one-row change
// under 5% of the baseline's bytes and a full frame under 1 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pellix/tui/renderer.h"
#include "pellix/tui/terminal.h"
#include "pellix/tui/theme.h"

namespace tui = pellix::tui;

namespace {

constexpr int kBottomRows = 3;

// A transcript row as the view produces them: coloured spans filling most of the width.
std::string Row(int i, int cols, int version) {
  const tui::Theme& t = tui::DarkTheme();
  std::string plain;
  while (static_cast<int>(plain.size()) < cols - 4) {
    plain += "row " + std::to_string(i) + " v" + std::to_string(version) + " lorem ipsum dolor ";
  }
  plain.resize(static_cast<size_t>(cols - 4));
  const size_t half = plain.size() / 2;
  return t.FG256(t.Assistant, plain.substr(0, half)) + t.FG256(t.FG, plain.substr(half));
}

struct Screen {
  std::vector<std::string> chat[2];
  std::vector<std::string> bottom;
  std::vector<std::string> full[2];  // the same rows as one full-screen frame
};

Screen MakeScreen(int cols, int rows) {
  Screen s;
  const int chatRows = rows - kBottomRows - 1;  // the inline frame adds one blank row
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < chatRows; ++i) s.chat[v].push_back(Row(i, cols, v));
  }
  s.bottom = {std::string(static_cast<size_t>(cols), '-'), "> type here", "status"};
  for (int v = 0; v < 2; ++v) {
    s.full[v] = s.chat[v];
    s.full[v].insert(s.full[v].end(), s.bottom.begin(), s.bottom.end());
    s.full[v].push_back("");
  }
  return s;
}

struct Sink {
  std::string last;
  size_t bytes = 0;
  tui::RenderWriter Writer() {
    return [this](std::string_view b) {
      last.assign(b);  // stands in for the write call
      bytes += b.size();
    };
  }
};

enum class Change { kOneRow, kAllRows };

void Report(benchmark::State& state, const Sink& sink) {
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(sink.bytes), benchmark::Counter::kAvgIterations);
}

// Baseline: the whole screen written once, each row positioned, erased and written.
void BM_FullScreenOnce(benchmark::State& state) {
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const Screen s = MakeScreen(cols, rows);
  Sink sink;
  auto write = sink.Writer();
  for (auto _ : state) {
    std::string out = "\x1b[?2026h\x1b[?25l";
    for (size_t r = 0; r < s.full[0].size(); ++r) {
      out += tui::MoveTo(static_cast<int>(r) + 1, 1);
      out += "\x1b[0m\x1b[2K";
      out += s.full[0][r];
    }
    out += "\x1b[?2026l";
    write(out);
  }
  Report(state, sink);
}

void BM_DrawLog(benchmark::State& state, Change change) {
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  Screen s = MakeScreen(cols, rows);
  Sink sink;
  tui::Renderer r(sink.Writer(), tui::DarkTheme());
  r.Resize(cols, rows);
  std::vector<std::string> chat = s.chat[0];
  r.DrawLog(chat, s.bottom, 1, 11);
  sink.bytes = 0;
  const size_t mid = chat.size() / 2;
  int v = 0;
  for (auto _ : state) {
    v ^= 1;
    if (change == Change::kOneRow) {
      chat[mid] = s.chat[v][mid];
    } else {
      chat = s.chat[v];
    }
    r.DrawLog(chat, s.bottom, 1, 11);
  }
  Report(state, sink);
}

void BM_Draw(benchmark::State& state, Change change) {
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  Screen s = MakeScreen(cols, rows);
  Sink sink;
  tui::Renderer r(sink.Writer(), tui::DarkTheme());
  r.Resize(cols, rows);
  std::vector<std::string> lines = s.full[0];
  r.Draw(lines, rows - 3, 11);
  sink.bytes = 0;
  const size_t mid = lines.size() / 2;
  int v = 0;
  for (auto _ : state) {
    v ^= 1;
    if (change == Change::kOneRow) {
      lines[mid] = s.full[v][mid];
    } else {
      lines = s.full[v];
    }
    r.Draw(lines, rows - 3, 11);
  }
  Report(state, sink);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({80, 50})->Args({250, 80})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_FullScreenOnce)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_DrawLog, one_row, Change::kOneRow)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_DrawLog, all_rows, Change::kAllRows)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Draw, one_row, Change::kOneRow)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Draw, all_rows, Change::kAllRows)->Apply(Sizes);

BENCHMARK_MAIN();
