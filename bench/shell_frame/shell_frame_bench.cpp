// One frame of the full-screen shell at 156 x 53 on the CURRENT tab: six agent slots showing full
// screens of styled text, the harness panel and the console with a long log. `View` builds the
// screen and the toolkit's renderer draws it, beside the renderer alone drawing the same rows
// precomputed. Goal: under 4 ms per frame, and the unchanged frame close to the renderer alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "pellix/tui/renderer.h"
#include "pellix/tui/theme.h"
#include "pellixembed/terminal.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace {

using talmo::screens::BruxShellModel;

// The harness pane without a harness: a terminal the benchmark writes into.
class ScreenOnlyPane : public talmo::screens::pellixPanelSession {
 public:
  ScreenOnlyPane(int cols, int rows) : term_(cols, rows, nullptr) {}
  talmo::base::Result<talmo::screens::Decision> RequestDecision(const talmo::base::Context&,
                                                                const talmo::screens::DecisionRequest&) override {
    return talmo::base::Fail("no harness");
  }
  void Stop() override {}
  talmo::pellixembed::Terminal* Terminal() override { return &term_; }
  talmo::base::Result<void> Wait(const talmo::base::Context&) override { return {}; }

 private:
  talmo::pellixembed::Terminal term_;
};

// A row of coloured words filling `cols` cells, as a coding agent paints its screen.
std::string StyledRow(int cols, int seed) {
  std::string line;
  int cells = 0;
  for (int x = 0; cells < cols; ++x) {
    std::string word = "word" + std::to_string(x) + " ";
    word.resize(std::min<size_t>(word.size(), static_cast<size_t>(cols - cells)));
    cells += static_cast<int>(word.size());
    line += "\x1b[3" + std::to_string((x + seed) % 7 + 1) + "m" + word + "\x1b[0m";
  }
  return line;
}

std::string StyledScreen(int cols, int rows, int seed) {
  std::string out;
  for (int y = 0; y < rows; ++y) out += "\x1b[" + std::to_string(y + 1) + ";1H" + StyledRow(cols, seed + y);
  return out;
}

struct Fixture {
  std::unique_ptr<BruxShellModel> m;
  std::shared_ptr<ScreenOnlyPane> pane;
  size_t bytes = 0;
  pellix::tui::Renderer rend;

  Fixture()
      : m(std::make_unique<BruxShellModel>("dark", "", talmo::bitmapgfx::Capability{}, talmo::screens::ShellHookSet{})),
        rend(pellix::tui::NewRenderer([this](std::string_view b) { bytes += b.size(); }, pellix::tui::DarkTheme())) {
    m->width = 156;
    m->height = 53;
    m->welcomeDismissed = true;
    m->topTab = talmo::screens::tabCurrent;
    m->focus = talmo::screens::focusConsole;
    for (size_t i = 0; i < m->ptySessions.size(); ++i) {
      auto& slot = m->ptySessions[i];
      slot->agentName = "agent";
      slot->status = "RUNNING";
      slot->term->Write(StyledScreen(slot->term->Width(), slot->term->Height(), static_cast<int>(i)));
    }
    const auto layout = m->canonicalShellLayout();
    pane = std::make_shared<ScreenOnlyPane>(static_cast<int>(layout.rightWidth) - 4, 6);
    (void)pane->Terminal()->Write(StyledScreen(static_cast<int>(layout.rightWidth) - 4, 6, 3));
    m->pellixSession = pane;
    m->pellixStatus = "RUNNING";
    for (int i = 0; i < 2000; ++i) {
      m->logBuf.push_back("[AGENT] slot " + std::to_string(i % 6) + " wrote line " + std::to_string(i) +
                          " with some text long enough to wrap in the strip at the right of the screen");
    }
    m->terminalBuf = m->logBuf;
    rend.Resize(156, 53);
  }

  void Frame() {
    const std::string view = m->View();
    rend.Draw(talmo::base::text::Split(view, "\n"), 0, 0);
  }
};

void BM_ShellFrameChanging(benchmark::State& state) {
  Fixture f;
  int n = 0;
  for (auto _ : state) {
    // What an agent writes between two frames: one more full row of styled text.
    auto& term = *f.m->ptySessions[static_cast<size_t>(n % 6)]->term;
    term.Write(StyledRow(term.Width(), n) + "\r\n");
    ++n;
    f.Frame();
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(f.bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShellFrameChanging)->Unit(benchmark::kMicrosecond);

void BM_ShellFrameUnchanged(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.Frame();
}
BENCHMARK(BM_ShellFrameUnchanged)->Unit(benchmark::kMicrosecond);

// The renderer alone, drawing the frame's rows built beforehand: the same rows every time, and
// two frames taken in turn (every draw rewrites the changed rows).
void BM_RendererOnlyUnchanged(benchmark::State& state) {
  Fixture f;
  const auto rows = talmo::base::text::Split(f.m->View(), "\n");
  for (auto _ : state) f.rend.Draw(rows, 0, 0);
}
BENCHMARK(BM_RendererOnlyUnchanged)->Unit(benchmark::kMicrosecond);

void BM_RendererOnlyChanging(benchmark::State& state) {
  Fixture f;
  const auto a = talmo::base::text::Split(f.m->View(), "\n");
  f.m->ptySessions[0]->term->Write(StyledRow(f.m->ptySessions[0]->term->Width(), 5) + "\r\n");
  f.m->logBuf.push_back("one more log line");
  const auto b = talmo::base::text::Split(f.m->View(), "\n");
  bool flip = false;
  for (auto _ : state) {
    f.rend.Draw(flip ? a : b, 0, 0);
    flip = !flip;
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(f.bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RendererOnlyChanging)->Unit(benchmark::kMicrosecond);

// The CURRENT tab asks for the console log at two widths in one frame: the left panel's and the
// CONSOLE_LOGS strip's.
void BM_ConsoleLogBothWidths(benchmark::State& state) {
  Fixture f;
  const auto layout = f.m->canonicalShellLayout();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.m->wrappedLogLines(std::max<int64_t>(layout.leftWidth - 5, 1)).size());
    benchmark::DoNotOptimize(f.m->renderConsoleLogStrip(layout.rightWidth, 5));
  }
}
BENCHMARK(BM_ConsoleLogBothWidths)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
