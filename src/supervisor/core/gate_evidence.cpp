/*
 * Gathers the evidence a phase gate is judged on, from two sources: artifact files that match the
 * session head, and submissions found in the event log. SessionGateEvidence takes the counts from
 * the status, collects the file classes first and then adds the recorded classes not yet present.
 * A source that cannot be read contributes no classes instead of raising an error.
 */
#include "supervisor/core/gate_evidence.h"

#include <algorithm>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "vuz_core/event_log.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::supervisor {

namespace {

bool EndsWith(std::string_view name, std::string_view suffix) {
  // The name must be longer than the suffix, so a file called just ".diff" is classed as a
  // snapshot.
  return name.size() > suffix.size() && base::text::HasSuffix(name, suffix);
}

void AddOnce(std::vector<std::string>& classes, std::string cls) {
  if (std::find(classes.begin(), classes.end(), cls) == classes.end()) classes.push_back(std::move(cls));
}

}  // namespace

std::string ArtifactFileClass(std::string_view name) {
  if (EndsWith(name, ".diff")) return "diff";
  if (EndsWith(name, ".json") || EndsWith(name, ".md")) return "report";
  if (EndsWith(name, ".mp4") || EndsWith(name, ".m4v")) return "media";
  return "snapshot";
}

std::vector<std::string> CollectArtifactClasses(const vuz_core::Workspace& ws) {
  std::vector<std::string> classes;
  if (ws.Status().Artifacts < 1) return classes;
  // Only files talmo recorded (written by the program, or submitted through the evidence tools
  // with their content's digest) count: the commit refuses any other file there, so a gate passed
  // on one would lead to a run that cannot be certified.
  auto head = vuz_core::ReadSessionHead(ws.SessionID());
  // Two checks: the read may fail, or it may succeed without finding a head.
  if (!head || !*head) return classes;
  auto recorded = vuz_core::ReadRecordedArtifacts(**head);
  if (!recorded) return classes;
  auto files = vuz_core::collectArtifacts(ws.Layout().Artifacts);
  if (!files) return classes;
  // The views point into `recorded`, which must stay alive and unchanged while the map is used.
  std::unordered_map<std::string_view, std::string_view> hashes;
  // If a name is listed twice, try_emplace keeps the first hash.
  for (const vuz_core::HeadArtifact& h : *recorded) hashes.try_emplace(h.Name, h.Hash);
  for (const vuz_core::ArtifactRef& f : *files) {
    auto it = hashes.find(f.Name);
    // Name and hash must both match, so a recorded file whose content has since changed is not
    // counted. Classes are added per file: two matching diffs give "diff" twice.
    if (it != hashes.end() && it->second == f.Hash) classes.push_back(ArtifactFileClass(f.Name));
  }
  return classes;
}

std::vector<std::string> RecordedArtifactClasses(std::span<const vuz_core::Event> events) {
  std::vector<std::string> classes;
  for (const vuz_core::Event& e : events) {
    if (e.Type == kPlanSubmittedEvent) {
      AddOnce(classes, std::string(kPlanClass));
    } else if (e.Type == kArtifactSubmittedEvent) {
      auto payload = base::json::Parse(e.Payload);
      // A payload that does not parse, or has no string "class", skips that event only; later
      // events still count.
      if (!payload) continue;
      const base::json::Value* cls = base::json::FindMember(*payload, "class");
      if (cls == nullptr || !cls->is_string()) continue;
      const auto& text = cls->get_ref<const std::string&>();
      if (!text.empty()) AddOnce(classes, text);
    }
  }
  return classes;
}

GateEvidence SessionGateEvidence(const vuz_core::Workspace& ws) {
  GateEvidence g;
  const vuz_core::StatusSummary status = ws.Status();
  g.Decisions = status.Decisions;
  g.Events = status.EventCount;
  g.Classes = CollectArtifactClasses(ws);
  if (auto events = vuz_core::readEventLog(ws.Layout().EventLog)) {
    for (std::string& cls : RecordedArtifactClasses(*events)) AddOnce(g.Classes, std::move(cls));
  }
  return g;
}

}  // namespace talmo::supervisor
