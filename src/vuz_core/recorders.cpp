// The recorders, the evidence server's token, and the workspace operations they and the claim
// gate use: in-memory artifacts, the claim gate and the checkpoint file.
#include "vuz_core/recorders.h"

#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/fs.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/utf8.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace {

// SaveCheckpoint and LoadCheckpoint both join this name to the workspace root, so they meet at the
// same file.
constexpr std::string_view kCheckpointFile = "checkpoint.json";

}  // namespace

PermissionDecision MakeRecordedDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                        std::string_view action, std::string_view input, std::string_view approverID,
                                        bool allowed, std::string_view resources, base::Clock& clock) {
  PermissionDecision d;
  d.ID = id;
  // A given timestamp is kept as it stands, without parsing; the clock is read only when it is
  // empty.
  d.Timestamp = timestamp.empty() ? base::FormatRFC3339(clock.Now()) : std::string(timestamp);
  d.EventType = eventType;
  d.Action = action;
  d.Input = input;
  // The hash covers the input as it is recorded (text made valid UTF-8, as every recorded text
  // is), so anyone holding the record can recompute it.
  MakeValidUTF8(d.Input);
  d.InputHash = sha256Hex(d.Input);
  d.ApproverID = approverID;
  d.Denied = !allowed;
  d.Kind = "decision";
  if (!resources.empty()) {
    // Resources that do not decode are dropped silently: the decision itself still counts.
    if (auto v = base::json::Parse(resources); v && v->is_array()) {
      std::vector<ResourceRef> refs;
      // Decoding goes into a local list and is moved over only on success, so a list that fails
      // halfway leaves ResourcesUsed untouched rather than partly filled.
      if (base::json::DecodeJSON(*v, refs)) d.ResourcesUsed = std::move(refs);
    }
  }
  return d;
}

// Fills the decision with the workspace's own clock and hands it over with Call, which ties the
// record to its guard call. The null test has to come first, because building the decision already
// dereferences Workspace.
base::Result<void> HookguardSink::RecordDecision(std::string_view id, std::string_view timestamp,
                                                 std::string_view eventType, std::string_view action,
                                                 std::string_view input, std::string_view /*reason*/,
                                                 std::string_view approverID, bool allowed,
                                                 std::string_view resources) const {
  if (Workspace == nullptr) return {};
  return Workspace->RecordDecision(
      MakeRecordedDecision(id, timestamp, eventType, action, input, approverID, allowed, resources, Workspace->Clock()),
      Call);
}

base::Result<void> HookguardSink::RecordEvent(std::string_view eventType, std::string_view payload) const {
  if (Workspace == nullptr) return {};
  Event e;
  e.Type = eventType;
  e.Payload = payload;
  return Workspace->RecordEvent(std::move(e), Call);
}

std::string HookguardSink::String() const {
  if (Workspace == nullptr) return "<nil sink>";
  return "hookguard-sink(session=" + Workspace->SessionID() + ")";
}

// The recorder only borrows the pointer, so the workspace must outlive it. EventObserver starts
// empty, and nothing is forwarded until the caller sets it.
EvidenceServerRecorder NewEvidenceServerRecorder(vuz_core::Workspace* workspace) {
  EvidenceServerRecorder r;
  r.Workspace = workspace;
  return r;
}

// Artifacts are not passed to EventObserver; only decisions and events are. The size is taken as
// given, without a check.
base::Result<void> EvidenceServerRecorder::RecordArtifact(std::string_view name, std::string_view artifactClass,
                                                          std::string_view hash, int64_t size) const {
  if (Workspace == nullptr) return {};
  // This test comes after the null test, so a recorder without a workspace succeeds even with
  // empty fields.
  if (name.empty() || artifactClass.empty() || hash.empty()) {
    return base::Fail("name, class, and hash are required for artifact recording", base::ErrorKind::kInvalid);
  }
  ArtifactRef a;
  a.Name = name;
  a.Class = artifactClass;
  a.Hash = hash;
  a.Size = size;
  Workspace->AddArtifact(std::move(a));
  return {};
}

// Works in three steps whose order matters: the observer's text is made while the decision is
// still here, the workspace records it, and only then is the observer told. A failed recording
// returns early, so the observer never hears of a decision the workspace refused.
base::Result<void> EvidenceServerRecorder::RecordDecision(std::string_view id, std::string_view timestamp,
                                                          std::string_view eventType, std::string_view action,
                                                          std::string_view input, std::string_view /*reason*/,
                                                          std::string_view approverID, bool allowed,
                                                          std::string_view resources) const {
  if (Workspace == nullptr) return {};
  PermissionDecision d =
      MakeRecordedDecision(id, timestamp, eventType, action, input, approverID, allowed, resources, Workspace->Clock());
  // The observer sees the decision as filled here, before the workspace adds its policy hash.
  std::string observed;
  // The JSON must be made before the decision is moved into the workspace below, and is skipped
  // when nobody observes. A decision that cannot be marshalled is still recorded; its observer
  // gets "{}".
  if (EventObserver) {
    auto json = MarshalDecision(d);
    observed = json ? std::move(*json) : std::string("{}");
  }
  TALMO_TRY(Workspace->RecordDecision(std::move(d)));
  if (EventObserver) EventObserver("decision", observed);
  return {};
}

base::Result<void> EvidenceServerRecorder::RecordEvent(std::string_view eventType, std::string_view payload) const {
  if (Workspace == nullptr) return {};
  Event e;
  e.Type = eventType;
  e.Payload = payload;
  TALMO_TRY(Workspace->RecordEvent(std::move(e)));
  // Reached only when the workspace took the event. The observer gets the caller's own type and
  // payload, not anything read back from the workspace.
  if (EventObserver) EventObserver(eventType, payload);
  return {};
}

std::string EvidenceServerRecorder::String() const {
  if (Workspace == nullptr) return "<nil recorder>";
  return "evidence-recorder(session=" + Workspace->SessionID() + ")";
}

base::Result<std::string> GenerateToken() {
  auto bytes = base::crypto::RandomBytes(32);
  // A failing random source ends in an error, never in a shorter or substitute token.
  if (!bytes) return base::Fail(bytes.error());
  return base::encoding::HexEncode(*bytes);
}

// ---- Workspace operations of the recorders ---------------------------------------------------

void to_json(base::json::Writer& w, const ClaimValidationResult& r) {
  w.BeginObject();
  w.Key("valid").Bool(r.Valid);
  // CheckClaim leaves both lists and the reason empty for an accepted claim, so that result is
  // written with "valid" alone.
  w.StringsIfNotEmpty("invalid_artifact_ids", r.InvalidArtifactIDs);
  w.StringsIfNotEmpty("invalid_decision_ids", r.InvalidDecisionIDs);
  w.MemberIfNotEmpty("reason", r.Reason);
  w.EndObject();
}

namespace {

// Writes the map as an object, leaving out the key when the map is empty. std::map iterates in key
// order, so equal maps give the same text; an entry whose count is 0 is still written.
void IntMapIfNotEmpty(base::json::Writer& w, std::string_view key, const std::map<std::string, int64_t>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

}  // namespace

// Only "phase" and "recovery_cycle_count" are written in every case; the other keys appear when
// they hold something. DecodeJSON below reads the same key names, so a key renamed here must be
// renamed there too.
void to_json(base::json::Writer& w, const CheckpointState& c) {
  w.BeginObject();
  w.Member("phase", c.Phase);
  w.MemberIfNotEmpty("previous_phase", c.PreviousPhase);
  IntMapIfNotEmpty(w, "loop_iterations", c.LoopIterations);
  IntMapIfNotEmpty(w, "budget_caps", c.BudgetCaps);
  w.Key("recovery_cycle_count").Int(c.RecoveryCycleCount);
  if (c.InterruptedByUser) w.Key("interrupted_by_user").Bool(true);
  w.MemberIfNotEmpty("last_agent_session_id", c.LastAgentSessionID);
  w.EndObject();
}

// Stops at the first field that fails, which can leave `out` partly filled. LoadCheckpoint
// therefore decodes into a local state and returns it only on success.
base::Result<void> DecodeJSON(const base::json::Value& v, CheckpointState& out) {
  TALMO_TRY(base::json::RequireObject(v, "CheckpointState"));
  TALMO_TRY(base::json::DecodeField(v, "phase", out.Phase));
  TALMO_TRY(base::json::DecodeField(v, "previous_phase", out.PreviousPhase));
  TALMO_TRY(base::json::DecodeField(v, "loop_iterations", out.LoopIterations));
  TALMO_TRY(base::json::DecodeField(v, "budget_caps", out.BudgetCaps));
  TALMO_TRY(base::json::DecodeField(v, "recovery_cycle_count", out.RecoveryCycleCount));
  TALMO_TRY(base::json::DecodeField(v, "interrupted_by_user", out.InterruptedByUser));
  TALMO_TRY(base::json::DecodeField(v, "last_agent_session_id", out.LastAgentSessionID));
  return {};
}

namespace {

// Repairs every text of the artifact in place. The fields are named one by one, so a text field
// added to ArtifactRef has to be added here as well.
void SanitizeArtifact(ArtifactRef& a) {
  for (std::string* s : {&a.Name, &a.Path, &a.Class, &a.Hash}) MakeValidUTF8(*s);
  for (auto* list : {&a.ProvesArtifactIDs, &a.ProvesDecisionIDs, &a.CausedByBeadIDs}) {
    for (auto& s : *list) MakeValidUTF8(s);
  }
}

// Checks that everything an artifact claims to prove is already in the bundle. ProvesArtifactIDs
// are compared with the recorded artifacts' hashes, not their names; ProvesDecisionIDs with
// decision ids. With hashes h1, h2 and decision d1 recorded, a claim on h1, h9 and d1 fails with
// h9 as its only invalid id.
ClaimValidationResult CheckClaim(const Bundle& b, const ArtifactRef& a) {
  ClaimValidationResult r;
  // An artifact that claims nothing has nothing to disprove and passes.
  if (a.ProvesArtifactIDs.empty() && a.ProvesDecisionIDs.empty()) {
    r.Valid = true;
    return r;
  }
  // The sets hold views into the bundle's strings, which is enough because they do not outlive
  // this call.
  std::set<std::string_view> hashes, decisions;
  for (const auto& x : b.Artifacts) hashes.insert(x.Hash);
  for (const auto& d : b.PermissionDecisions) decisions.insert(d.ID);
  for (const auto& id : a.ProvesArtifactIDs) {
    if (!hashes.contains(id)) r.InvalidArtifactIDs.push_back(id);
  }
  for (const auto& id : a.ProvesDecisionIDs) {
    if (!decisions.contains(id)) r.InvalidDecisionIDs.push_back(id);
  }
  r.Valid = r.InvalidArtifactIDs.empty() && r.InvalidDecisionIDs.empty();
  if (!r.Valid) {
    // Both lists are named even when one of them is empty, so the message has the same shape for
    // each rejection.
    r.Reason = "fabricated references: artifacts=" + base::text::FormatList(r.InvalidArtifactIDs) +
               " decisions=" + base::text::FormatList(r.InvalidDecisionIDs);
  }
  return r;
}

// Keeps the key and writes null for an empty list, unlike the writers above that leave empty
// members out.
void NullableStrings(base::json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
  } else {
    w.Strings(list);
  }
}

}  // namespace

void Workspace::AddArtifact(ArtifactRef a) {
  // `a` is this call's own copy, so it can be repaired before the lock is taken.
  SanitizeArtifact(a);
  std::lock_guard lock(mu_);
  builder_.AddArtifact(std::move(a));
}

ClaimValidationResult Workspace::ValidateClaim(const ArtifactRef& a) const {
  // Without references the answer does not depend on the session, so an empty bundle stands in and
  // no lock is needed.
  if (a.ProvesArtifactIDs.empty() && a.ProvesDecisionIDs.empty()) return CheckClaim(Bundle{}, a);
  std::lock_guard lock(mu_);
  // The answer holds for this moment only; RecordArtifactWithClaim runs the check again under its
  // own lock.
  return CheckClaim(builder_.Bundle(), a);
}

// One lock covers the check, the event and the adding, so the artifact joins the same bundle its
// claim was checked against. That is why the body uses recordEventLocked and the builder directly:
// AddArtifact would take mu_ a second time.
base::Result<void> Workspace::RecordArtifactWithClaim(ArtifactRef a) {
  std::lock_guard lock(mu_);
  ClaimValidationResult gate = CheckClaim(builder_.Bundle(), a);
  if (!gate.Valid) {
    return base::Fail(base::Error("anti-fabrication gate rejected artifact " + base::text::Quote(a.Name) + ": " +
                                      gate.Reason,
                                  base::ErrorKind::kInvalid));
  }
  base::json::Writer w;
  w.BeginObject();
  w.Member("artifact", a.Name).Member("class", a.Class).Member("hash", a.Hash);
  // An artifact without references is logged too, with null for both lists.
  NullableStrings(w, "proves_artifacts", a.ProvesArtifactIDs);
  NullableStrings(w, "proves_decisions", a.ProvesDecisionIDs);
  w.Member("validated_at", base::FormatRFC3339(clock_->Now()));
  w.EndObject();
  auto payload = std::move(w).Finish();
  // The claim event is written to the event log like every other event, and before the artifact
  // is added: a claim whose event cannot be written leaves the session unchanged.
  Event e;
  e.Type = "artifact.claimed";
  // A payload that cannot be finished becomes "{}", so the claim still leaves an event.
  e.Payload = payload ? *payload : "{}";
  TALMO_TRY(recordEventLocked(std::move(e)));
  SanitizeArtifact(a);
  builder_.AddArtifact(std::move(a));
  return {};
}

// Writes the state as JSON indented by two blanks, into a file that mode 0600 opens to its owner
// alone.
base::Result<void> Workspace::SaveCheckpoint(const CheckpointState& state) const {
  base::json::Writer w("  ");
  to_json(w, state);
  return base::fs::WriteFileNoFollow(layout_.Root / kCheckpointFile, w.str(), 0600);
}

// Read, parse and decode failures all come back as errors, so a caller never receives a default or
// half-read state in place of the saved one. The read is bounded by kConfigFileLimit.
base::Result<CheckpointState> Workspace::LoadCheckpoint() const {
  auto text = base::fs::ReadFile(layout_.Root / kCheckpointFile, base::fs::kConfigFileLimit);
  if (!text) return base::Fail(text.error());
  auto v = base::json::Parse(*text);
  if (!v) return base::Fail(v.error());
  CheckpointState out;
  TALMO_TRY(DecodeJSON(*v, out));
  return out;
}

}  // namespace talmo::vuz_core
