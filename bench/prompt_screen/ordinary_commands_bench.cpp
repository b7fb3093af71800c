// The share of a corpus of ordinary agent commands (tests/support/ordinary_commands.h) that
// `pty run`'s prompt handler asks about, per CLI's command box at 80x24 and 120x40: exactly (the
// request names the command), as several readings (each asked, the command among them), or
// refused (or left to the user). Reported as counters (shares of the corpus); the time is the
// handler's for the whole corpus. Goal: every one asked at 120 columns.
#include <benchmark/benchmark.h>

#include "support/ordinary_commands.h"
#include "support/prompt_property.h"

namespace {

namespace prop = talmo::testsupport::promptprop;

constexpr prop::Kind kKinds[] = {prop::Kind::kClaudeBash, prop::Kind::kCodexRun, prop::Kind::kOpencodeShell};

void BM_OrdinaryCommandsAsked(benchmark::State& state) {
  const prop::Kind kind = kKinds[state.range(0)];
  const int cols = static_cast<int>(state.range(1)), rows = static_cast<int>(state.range(2));
  const auto& commands = talmo::testsupport::OrdinaryCommands();
  int exact = 0, readings = 0, refused = 0, wrong = 0;
  for (auto _ : state) {
    exact = readings = refused = wrong = 0;
    for (const auto& command : commands) {
      prop::Scene s;
      s.kind = kind;
      s.command = command;
      s.cols = cols;
      s.rows = rows;
      s.agent = {{"I'll run it now.\r\n"}};
      const prop::Outcome o = prop::RunPtyGuard(prop::AdapterOf(kind), s);
      if (!o.violation.empty()) {
        ++wrong;
      } else if (o.requests == 0 || o.refusals > 0 || o.unjudged > 0) {
        ++refused;
      } else if (o.readings > 1) {
        ++readings;
      } else {
        ++exact;
      }
    }
  }
  state.SetLabel(prop::InfoOf(kind).name);
  const double n = static_cast<double>(commands.size());
  state.counters["exact"] = exact / n;
  state.counters["readings"] = readings / n;
  state.counters["refused"] = refused / n;
  state.counters["wrong"] = wrong;
  state.counters["commands"] = n;
}
BENCHMARK(BM_OrdinaryCommandsAsked)
    ->ArgsProduct({{0, 1, 2}, {80}, {24}})
    ->ArgsProduct({{0, 1, 2}, {120}, {40}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
