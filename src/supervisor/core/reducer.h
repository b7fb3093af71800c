// The supervisor's one decision function and its gate check. Step applies one event to a state
// under a policy and says what the loop is to do next; it performs no input or output and reads
// nothing but the clock (clock.h). CheckGate tests a phase's verification gate against the
// session's evidence counts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/core/state.h"
#include "supervisor/policy/policy.h"

namespace talmo::supervisor {

// The new state and the action. `s` is taken by value; the caller's state is not changed. Step
// applies the event whatever the state's lifecycle status.
std::pair<State, StepAction> Step(const policy::Policy& p, State s, const StepEvent& ev);

// The gate of `phase` against the classes present and the decision and event counts.
GateResult CheckGate(const policy::Phase& phase, const std::vector<std::string>& presentClasses,
                     int64_t decisions, int64_t events);

}  // namespace talmo::supervisor
