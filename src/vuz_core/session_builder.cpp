/*
 * Each event's hash is computed with its predecessor's hash, and the bundle's event-log root
 * follows the hash of the newest event. AddEvent only links, while AddEventLine and AddEventLineAt
 * also produce the text to write. A permission decision travels as an event first and is then
 * stored under that event's hash, which is how UndoLastEvent can pair the two again. Finalize
 * derives the remaining roots from what has been gathered.
 */
#include "vuz_core/session_builder.h"

#include <chrono>

#include "vuz_core/event_log.h"
#include "vuz_core/merkle.h"

namespace talmo::vuz_core {

// Only a pointer to the clock is kept, so the clock must outlive the builder.
SessionBuilder::SessionBuilder(std::string sessionID, std::string vuzID, std::string userID,
                               std::string projectID, base::Clock& clock)
    : clock_(&clock) {
  session_.SchemaVersion = std::string(kBundleSchemaVersion);
  session_.SessionID = std::move(sessionID);
  session_.DVEID = std::move(vuzID);
  session_.UserID = std::move(userID);
  session_.ProjectID = std::move(projectID);
  session_.StartedAt = Now();
}

std::string SessionBuilder::Now() const {
  const base::SysTime now = clock_->Now();
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // Calls at 5.2 s and 5.9 s both floor to 5 and share one text; 6.0 s formats anew.
  if (second != nowSecond_) {
    nowText_ = base::FormatRFC3339(now);
    nowSecond_ = second;
  }
  return nowText_;
}

void SessionBuilder::SetPolicyHash(std::string hash) { session_.PolicyHash = std::move(hash); }

void SessionBuilder::SetWorkspaceHashes(std::string baseHash, std::string finalHash) {
  session_.WorkspaceBaseHash = std::move(baseHash);
  session_.WorkspaceFinalHash = std::move(finalHash);
}

base::Result<void> SessionBuilder::AddEvent(Event e) {
  if (e.Timestamp.empty()) e.Timestamp = Now();
  e.Index = static_cast<int64_t>(events_.size());
  // The earlier events cannot change (Events() is read-only), so linking only the new event gives
  // the same hashes as rebuilding the whole chain, without quadratic cost.
  e.PrevHash = events_.empty() ? std::string() : events_.back().Hash;
  // Timestamp, index and previous hash must be set before this, as the event is hashed with them.
  e.Hash = HashEvent(e.PrevHash, e);
  events_.push_back(std::move(e));
  session_.EventLogRoot = events_.back().Hash;
  return {};
}

base::Result<std::string_view> SessionBuilder::AddEventLine(Event e) {
  const auto index = static_cast<int64_t>(events_.size());
  return AddEventLineAt(std::move(e), index, events_.empty() ? std::string_view() : std::string_view(events_.back().Hash));
}

base::Result<std::string_view> SessionBuilder::AddEventLineAt(Event e, int64_t index, std::string_view prevHash) {
  if (e.Timestamp.empty()) e.Timestamp = Now();
  e.Index = index;
  if (line_.capacity() > (1u << 20)) std::string().swap(line_);  // do not keep a huge payload's room
  // A failure returns here, before the chain or root changes. prevHash may view the last event's
  // hash inside events_, so it must not be used after the push_back, which can reallocate.
  TALMO_TRY(LinkEvent(prevHash, e, line_));
  events_.push_back(std::move(e));
  session_.EventLogRoot = events_.back().Hash;
  return std::string_view(line_);
}

base::Result<void> SessionBuilder::AddPermissionDecision(PermissionDecision d) {
  // Filled in before marshalling, so the event's payload carries the same policy hash as the
  // stored decision.
  if (d.PolicyHash.empty()) d.PolicyHash = session_.PolicyHash;
  auto payload = MarshalDecision(d);
  if (!payload) return base::Fail(payload.error());
  Event e;
  e.Type = d.EventType;
  e.Payload = std::move(*payload);
  TALMO_TRY(AddEvent(std::move(e)));
  d.DecisionHash = events_.back().Hash;
  session_.PermissionDecisions.push_back(std::move(d));
  return {};
}

void SessionBuilder::UndoLastEvent(bool decision) {
  if (events_.empty()) return;
  // The hashes must match, so a decision belonging to an earlier event stays. Compared before the
  // event is popped.
  if (decision && !session_.PermissionDecisions.empty() &&
      session_.PermissionDecisions.back().DecisionHash == events_.back().Hash) {
    session_.PermissionDecisions.pop_back();
  }
  events_.pop_back();
  session_.EventLogRoot = events_.empty() ? std::string() : events_.back().Hash;
}

base::Result<FinalizedBundle> SessionBuilder::Finalize(const Signer* signer) {
  std::vector<std::string> artifactHashes;
  for (const auto& a : session_.Artifacts) {
    // Of three artifacts with one lacking a hash, two enter the root; all three stay in the
    // bundle.
    if (!a.Hash.empty()) artifactHashes.push_back(a.Hash);
  }
  session_.ArtifactMerkleRoot = MerkleRoot(artifactHashes);
  session_.EventBundleRoot = eventBundleRoot(session_.PermissionDecisions);
  session_.CompletedAt = Now();
  // Signing follows the roots and completion time, and precedes the copy, so the returned bundle
  // includes what the signer set.
  if (signer != nullptr) TALMO_TRY(signer->Sign(session_));
  FinalizedBundle out;
  out.Bundle = session_;
  out.Evidence.Events = events_;
  out.Evidence.ArtifactHashes = std::move(artifactHashes);
  return out;
}

}  // namespace talmo::vuz_core
