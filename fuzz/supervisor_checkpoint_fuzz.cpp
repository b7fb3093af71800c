// A session's supervisor checkpoint, read back by a resumed run and by `supervisor status`. What
// decodes must write a form that reads back to the same bytes, and every reducer step must cope
// with whatever counters and phases the file holds.
#include "base/time.h"
#include "fuzz_support.h"
#include "supervisor/core/clock.h"
#include "supervisor/core/reducer.h"
#include "supervisor/core/state.h"

namespace sup = talmo::supervisor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static talmo::base::FakeClock clock(talmo::base::SysTime(std::chrono::seconds(1772359200)));
  static sup::ScopedClock scoped(clock);
  static const talmo::supervisor::policy::Policy pol = talmo::supervisor::policy::DefaultPolicy();

  const std::string_view input = talmo::fuzz::Text(data, size);
  talmo::fuzz::FixedPoint(
      input, [](std::string_view t) { return sup::DecodeState(t); },
      [](const sup::State& s) -> talmo::base::Result<std::string> { return sup::EncodeState(s, "  "); });

  auto state = sup::DecodeState(input);
  if (!state) return 0;
  (void)sup::EncodeInstanceView(sup::NewInstanceView(*state));
  for (std::string_view kind : {sup::kEventPhaseEnter, sup::kEventGatePassed, sup::kEventGateFailed,
                                sup::kEventAgentFailed, sup::kEventUserInterrupt, sup::kEventReviewRequestChanges,
                                sup::kEventSessionCeilingExceeded}) {
    sup::StepEvent ev;
    ev.Kind = std::string(kind);
    ev.Phase = state->CurrentPhase;
    ev.Agent = state->LastAgent;
    ev.Detail = state->LastFailureReason;
    auto [next, action] = sup::Step(pol, *state, ev);
    TALMO_FUZZ_CHECK(next.RecentActivity.size() <= 5 || next.RecentActivity.size() == state->RecentActivity.size());
  }
  return 0;
}
