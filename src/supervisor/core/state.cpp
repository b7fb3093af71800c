/*
 * Builds the record a run starts from and copies a record into its status view. The policy
 * supplies the starting phase and the loop counters. The view holds its own copies, so later
 * changes to the state do not reach it.
 */
#include "supervisor/core/state.h"

#include "supervisor/core/clock.h"

namespace talmo::supervisor {

State NewState(std::string instanceID, std::string sessionID, const policy::Policy& p) {
  State s;
  s.InstanceID = std::move(instanceID);
  s.SessionID = std::move(sessionID);
  // Without an entry phase CurrentPhase stays empty and no error is reported.
  if (const policy::Phase* entry = p.EntryPhase()) s.CurrentPhase = entry->Name;
  s.LifecycleStatus = std::string(kStatusRunning);
  // A counter with Max 3 starts with 3 remaining and 0 iterations under the same key.
  for (const policy::LoopCounter& c : p.LoopCounters) {
    s.BudgetRemaining[c.Name] = c.Max;
    s.LoopIterations[c.Name] = 0;
  }
  s.StartedAt = base::ZonedTime{CurrentClock().Now(), 0};
  s.UpdatedAt = base::ZonedTime{CurrentClock().Now(), 0};
  return s;
}

InstanceView NewInstanceView(const State& s) {
  InstanceView v;
  v.InstanceID = s.InstanceID;
  v.SessionID = s.SessionID;
  v.LifecycleStatus = s.LifecycleStatus;
  v.CurrentPhase = s.CurrentPhase;
  v.PreviousPhase = s.PreviousPhase;
  v.RecentActivity = s.RecentActivity;
  v.BudgetRemaining = s.BudgetRemaining;
  v.LoopIterations = s.LoopIterations;
  v.RecoveryCycles = s.RecoveryCycleCount;
  v.RetriesInPhase = s.RetriesInPhase;
  v.UpdatedAt = s.UpdatedAt;
  v.StartedAt = s.StartedAt;
  return v;
}

}  // namespace talmo::supervisor
