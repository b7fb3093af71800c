// What a phase gate is checked against: the artifact classes present in a session and its
// permission-decision and event counts. Classes come from what talmo recorded: the session's
// artifact files its head lists, and what agents submitted through the evidence tools (every
// submitted artifact's class, and "plan" once a plan was submitted).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vuz_core/event.h"

namespace talmo::vuz_core {
class Workspace;
}

namespace talmo::supervisor {

// Event types the evidence tools record for a submitted artifact and a submitted plan.
inline constexpr std::string_view kArtifactSubmittedEvent = "artifact.submitted";
inline constexpr std::string_view kPlanSubmittedEvent = "plan.submitted";
inline constexpr std::string_view kPlanClass = "plan";

// The class of an artifact file by the end of its name: "diff", "report", "media" or "snapshot".
std::string ArtifactFileClass(std::string_view name);

// One class per file of the session's "artifacts" directory that the session's recorded head lists
// with its content's digest, when the session counts at least one artifact; none otherwise, or
// when the directory or the head cannot be read. A file the agent put there itself counts for
// nothing, as the commit refuses it.
std::vector<std::string> CollectArtifactClasses(const vuz_core::Workspace& ws);

// The classes recorded in `events`, each once in order of first appearance: the "class" of every
// artifact submission, and "plan" for a plan submission.
std::vector<std::string> RecordedArtifactClasses(std::span<const vuz_core::Event> events);

struct GateEvidence {
  std::vector<std::string> Classes;  // file classes, then recorded classes not among them
  int64_t Decisions = 0;
  int64_t Events = 0;
};

// The session's evidence as a gate sees it: the counts of its status, the classes of its
// artifact files and the classes recorded in its event log (none when the log cannot be read).
GateEvidence SessionGateEvidence(const vuz_core::Workspace& ws);

}  // namespace talmo::supervisor
