// One frame of the interactive session with a 5,000-message transcript while a reply streams
// (the chat cannot be cached then: the transcript part is laid out again every frame), beside the
// idle frame of the same session, which reuses the cached chat. Goal: under 4 ms per streaming
// frame, well inside the 16 ms frame budget.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pellix/core/agent.h"
#include "pellix/modes/interactive.h"

namespace {

using pellix::modes::Interactive;

// A terminal that takes every write and never has input.
class NullTerminal : public pellix::tui::Terminal {
 public:
  talmo::base::Result<pellix::tui::RestoreFunc> EnterRaw() override {
    return pellix::tui::RestoreFunc([]() -> talmo::base::Result<void> { return {}; });
  }
  void OnResize(std::function<void()>) override {}
  talmo::base::Result<std::optional<unsigned char>> PeekByteTimeout(pellix::tui::Duration) override {
    return std::optional<unsigned char>{};
  }
  talmo::base::Result<unsigned char> ReadByte() override { return talmo::base::Fail("no input"); }
  talmo::base::Result<void> SetNonblock(bool) override { return {}; }
  pellix::tui::TermSize Size() override { return {120, 40}; }
  talmo::base::Result<size_t> Write(std::string_view b) override {
    bytes += b.size();
    return b.size();
  }
  size_t bytes = 0;
};

std::vector<pellix::provider::Message> Transcript(int n) {
  std::vector<pellix::provider::Message> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    pellix::provider::Message m;
    const bool user = i % 2 == 0;
    m.role = std::string(user ? pellix::provider::kRoleUser : pellix::provider::kRoleAssistant);
    std::string text = user ? "please look at item " + std::to_string(i)
                            : "Here is what I found about item " + std::to_string(i) +
                                  ":\n\n- the **first** point\n- the `second` point\n\nDone.";
    m.content = {pellix::provider::TextBlock{text}};
    out.push_back(std::move(m));
  }
  return out;
}

struct Fixture {
  NullTerminal term;
  pellix::tui::ManualLoopClock clock;
  std::unique_ptr<Interactive> s;

  Fixture() {
    pellix::modes::InteractiveConfig cfg;
    cfg.Terminal = &term;
    cfg.Clock = &clock;
    cfg.Theme = pellix::tui::DarkTheme();
    cfg.Provider = "anthropic";
    cfg.Model = "claude-sonnet-4-5";
    auto agent = std::make_shared<pellix::core::Agent>(nullptr, cfg.Model, "", pellix::core::Registry{});
    agent->SetMessages(Transcript(5000));
    cfg.Agent = agent;
    s = pellix::modes::NewInteractive(std::move(cfg));
    s->rend.Resize(120, 40);
    s->redraw();
  }
};

void BM_FrameWhileStreaming(benchmark::State& state) {
  Fixture f;
  {
    std::lock_guard lk(f.s->mu);
    f.s->busy = true;
    f.s->streamOn = true;
    f.s->spin.Start();
  }
  for (auto _ : state) {
    {
      // What the pacer reveals between two frames.
      std::lock_guard lk(f.s->mu);
      f.s->streaming += "word, ";
      if (f.s->streaming.size() > 4000) f.s->streaming = "Streaming again: ";
    }
    f.s->redraw();
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(f.term.bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameWhileStreaming)->Unit(benchmark::kMicrosecond);

void BM_FrameIdle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.s->redraw();
}
BENCHMARK(BM_FrameIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
