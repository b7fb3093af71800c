#include "supervisor/core/gate_evidence.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "vuz_core/event_log.h"
#include "vuz_core/workspace.h"

namespace talmo::supervisor {

namespace {

bool EndsWith(std::string_view name, std::string_view suffix) {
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
  std::error_code ec;
  std::filesystem::directory_iterator it(ws.Layout().Artifacts, ec);
  if (ec) return classes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dirEc;
    if (it->is_directory(dirEc)) continue;
    classes.push_back(ArtifactFileClass(it->path().filename().string()));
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
