// The agent loop's own cost per stream event: a scripted client streams 10,000 text deltas and
// 100 tool calls through Agent::Prompt to a consumer, beside the same stream drained directly
// (the baseline). Counters: events per second and heap allocations per event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "pellix/core/agent.h"

namespace {

// Counts the calls to the replaced operator new on all threads, so what the client's reader
// threads allocate is included. Each benchmark takes the difference of two loads around its work.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// The library's default array and nothrow forms of new forward here and are counted too;
// over-aligned types go through another overload and are not. malloc(0) may return null, which
// would look like exhaustion, so a size of zero asks for one byte.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Memory now comes from malloc, so both the plain and the sized delete have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace base = talmo::base;
namespace provider = pellix::provider;
namespace core = pellix::core;

// Turns 0 to 99 each carry a tool call and turn 100 ends the run, so one run is 101 streams.
constexpr int kToolCalls = 100;
constexpr int kDeltasPerTurn = 100;  // 100 turns x 100 = 10,000 text deltas

// Streams like a back end: its own reader task, a queue of 16, events made as they are sent.
class ScriptedClient : public provider::Client {
 public:
  std::string Name() const override { return "bench"; }
  base::Result<provider::EventQueue> Stream(const base::Context&,
                                            const provider::Request&) override {
    // Held by both the caller and the reader thread, so the queue lives until the later of the two
    // lets go.
    auto q = std::make_shared<base::Channel<provider::Event>>(provider::kStreamQueueSize);
    // Taken on the calling thread before the reader starts. turn_ is a plain int, so calls to
    // Stream must not overlap.
    int turn = turn_++;
    threads_.emplace_back([q, turn] { Play(*q, turn); });
    return q;
  }
  ~ScriptedClient() override {
    // Destroying a joinable std::thread ends the program, so every reader is joined first; this
    // waits until each Play has returned.
    for (auto& t : threads_) t.join();
  }

  // Sends one whole turn. Below kToolCalls that is 106 events: start, 100 deltas, three tool
  // events, usage and done. From kToolCalls on it is the closing turn of 4 events. Being static,
  // it touches no client state from the reader thread.
  static void Play(base::Channel<provider::Event>& q, int turn) {
    q.Send(provider::EventStart{"m", "bench"});
    provider::Message msg{"assistant", {}, {}, {}};
    if (turn < kToolCalls) {
      std::string text;
      for (int i = 0; i < kDeltasPerTurn; ++i) {
        q.Send(provider::EventTextDelta{"token "});
        // Gathers the deltas so that the final message repeats the streamed text: 100 times 6
        // bytes, 600 in all.
        text += "token ";
      }
      // One id per turn, shared by the three tool events and the ToolCallBlock so that they name
      // the same call.
      std::string id = "call_" + std::to_string(turn);
      q.Send(provider::EventToolStart{id, "noop"});
      q.Send(provider::EventToolArgs{id, "{}"});
      q.Send(provider::EventToolEnd{id});
      msg.content = {provider::TextBlock{text}, provider::ToolCallBlock{id, "noop", "{}"}};
      q.Send(provider::EventUsage{{100, 100, 0, 0, 0.001}});
      q.Send(provider::EventDone{"tool_use", std::nullopt, std::move(msg)});
    } else {
      q.Send(provider::EventTextDelta{"done"});
      msg.content = {provider::TextBlock{"done"}};
      q.Send(provider::EventUsage{{100, 1, 0, 0, 0.001}});
      q.Send(provider::EventDone{"end", std::nullopt, std::move(msg)});
    }
    // The drain loop in BM_StreamOnly runs until Receive yields nothing, which depends on this
    // close.
    q.Close();
  }

 private:
  int turn_ = 0;
  std::vector<std::thread> threads_;
};

class NoopTool : public core::Tool {
 public:
  std::string Description() const override { return "does nothing"; }
  // Has to equal the tool name that Play streams.
  std::string Name() const override { return "noop"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  base::Result<core::ToolResult> Execute(const base::Context&, const std::string&,
                                         const core::ProgressFunc&) override {
    core::ToolResult r;
    r.content.emplace_back(provider::TextBlock{"ok"});
    return r;
  }
};

// Stream events one run carries (start, deltas, tool events, usage, done per turn).
constexpr int64_t kStreamEvents = kToolCalls * (1 + kDeltasPerTurn + 3 + 2) + 4;

void BM_AgentLoop(benchmark::State& state) {
  uint64_t allocs = 0;
  int64_t consumed = 0;
  for (auto _ : state) {
    // Registry, client and agent are new in every iteration because turn_ only grows: a reused
    // client would begin at turn 101 and play nothing but closing turns. Building them counts
    // towards the time but not the allocations.
    core::Registry tools;
    tools.Add(std::make_shared<NoopTool>());
    auto client = std::make_shared<ScriptedClient>();
    core::Agent agent(client, "m", "", std::move(tools));
    uint64_t before = g_allocs.load();
    auto r = agent.Prompt(base::Context::Background(), "go", {}, [&](const core::AgentEvent& e) {
      consumed += static_cast<int64_t>(e.index());
    });
    allocs += g_allocs.load() - before;
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  benchmark::DoNotOptimize(consumed);
  // The rate multiplies the events of one run, 100 * 106 + 4 = 10,604, by the iterations and
  // divides by the elapsed time.
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(kStreamEvents), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocs) / static_cast<double>(kStreamEvents * state.iterations());
}

// Baseline: the same streams drained by a bare consumer, no agent.
void BM_StreamOnly(benchmark::State& state) {
  uint64_t allocs = 0;
  int64_t consumed = 0;
  for (auto _ : state) {
    ScriptedClient client;
    uint64_t before = g_allocs.load();
    // Inclusive, so the closing turn is drained too and the event count equals kStreamEvents.
    for (int turn = 0; turn <= kToolCalls; ++turn) {
      auto q = client.Stream(base::Context::Background(), provider::Request{});
      while (auto ev = (*q)->Receive()) consumed += static_cast<int64_t>(ev->index());
    }
    allocs += g_allocs.load() - before;
  }
  benchmark::DoNotOptimize(consumed);
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(kStreamEvents), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocs) / static_cast<double>(kStreamEvents * state.iterations());
}

// Much of the work happens on the reader threads, so rates use wall-clock time instead of the main
// thread's CPU time.
BENCHMARK(BM_StreamOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
