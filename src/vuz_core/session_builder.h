// The in-memory evidence bundle of one session while it is recorded, with the session's event
// chain. Recorders add events, guard decisions, artifacts, tool runs and media references;
// Finalize computes the artifact and event-bundle roots, stamps the completion time, signs the
// bundle and hands out the finished Bundle with its Evidence.
//
// A builder has no lock of its own: it belongs to one session Workspace, whose lock serialises
// every call. Times come from the injected clock (RFC 3339, UTC, whole seconds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "vuz_core/bundle.h"
#include "vuz_core/event.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_core {

struct FinalizedBundle {
  vuz_core::Bundle Bundle;
  vuz_core::Evidence Evidence;
};

class SessionBuilder {
 public:
  // Schema "vuz.bundle.v1", the four ids, started_at = now; all else empty.
  SessionBuilder(std::string sessionID, std::string vuzID, std::string userID, std::string projectID,
                 base::Clock& clock = base::RealClock());

  // Sets the default policy hash for decisions and the bundle's policy_hash.
  void SetPolicyHash(std::string hash);
  void SetWorkspaceHashes(std::string baseHash, std::string finalHash);

  // Appends the event at the next index (the caller's index, previous hash and hash are
  // ignored; an empty timestamp becomes now), links it into the chain and moves the bundle's
  // event-log root to its hash.
  base::Result<void> AddEvent(Event e);

  // AddEvent for an event about to be written: its payload must be JSON (it is stored compacted;
  // one that is not JSON is refused and nothing is appended). Returns its event-log line, valid
  // until the next call.
  base::Result<std::string_view> AddEventLine(Event e);
  // The same, with the event linked at `index` after `prevHash`: where the session files' chain
  // ends when other processes have appended to it since this builder's last event.
  base::Result<std::string_view> AddEventLineAt(Event e, int64_t index, std::string_view prevHash);

  // Fills an empty policy hash with the builder's, records the decision as an event whose payload
  // is its compact JSON, then stores it with decision_hash = that event's hash.
  base::Result<void> AddPermissionDecision(PermissionDecision d);

  // For a session loaded from disk: its recorded start time, and its decisions as the decisions
  // file holds them (their events are already in the chain, so no event is added). A recorded
  // decision whose event was added on its own is added the same way.
  void SetStartedAt(std::string startedAt) { session_.StartedAt = std::move(startedAt); }
  void AddLoadedDecision(PermissionDecision d) { session_.PermissionDecisions.push_back(std::move(d)); }
  // Stores the minted event-bundle hash of decision `index` (an index into the bundle's
  // permission decisions).
  void SetEventBundleHash(size_t index, std::string hash) {
    session_.PermissionDecisions.at(index).EventBundleHash = std::move(hash);
  }
  // Stores the hash of decision `index`'s event, found again in a chain rebuilt from disk.
  void SetDecisionHash(size_t index, std::string hash) {
    session_.PermissionDecisions.at(index).DecisionHash = std::move(hash);
  }
  // Takes the last event back out of the chain (and, with `decision`, the decision it carried
  // out of the decision list) and moves the event-log root back: for a recording whose line
  // could not be written, so the chain stays what the event log holds.
  void UndoLastEvent(bool decision);

  void AddArtifact(ArtifactRef a) { session_.Artifacts.push_back(std::move(a)); }
  void AddToolRun(ToolRun t) { session_.ToolRuns.push_back(std::move(t)); }
  void AddMemvidRef(MemvidRef m) { session_.MemvidRefs.push_back(std::move(m)); }

  // The builder's own chain (not a copy). Read-only, so the chain stays consistent with the
  // hashes already given out.
  const std::vector<Event>& Events() const { return events_; }
  // The bundle under construction.
  const vuz_core::Bundle& Bundle() const { return session_; }

  // Sets the artifact root (digest of zero bytes without artifact hashes), the event-bundle root
  // and completed_at, signs when `signer` is given, and returns a copy of the bundle with the
  // evidence (the chain and the non-empty artifact hashes). Repeatable. Fails only when signing
  // fails; the builder then keeps the new roots and time, unsigned.
  base::Result<FinalizedBundle> Finalize(const Signer* signer);

 private:
  std::string Now() const;

  base::Clock* clock_;
  // The last second formatted by Now(): events come many to a second.
  mutable int64_t nowSecond_ = INT64_MIN;
  mutable std::string nowText_;
  std::string line_;  // AddEventLine's line, reused
  vuz_core::Bundle session_;
  std::vector<Event> events_;
};

// Constructor in the form the session workspace calls.
inline SessionBuilder NewSessionBuilder(std::string sessionID, std::string vuzID, std::string userID,
                                        std::string projectID, base::Clock& clock = base::RealClock()) {
  return SessionBuilder(std::move(sessionID), std::move(vuzID), std::move(userID), std::move(projectID), clock);
}

}  // namespace talmo::vuz_core
