// The recorders through which the guards write evidence into a session: HookguardSink for the
// coding-CLI hook guard and the pseudo-console proxy, EvidenceServerRecorder for the loopback
// evidence tool server (which may forward every recorded decision and event to an observer).
// Both turn a guard's verdict into a PermissionDecision with the hash of its input and its decoded
// resource references; a recorder without a workspace records nothing and succeeds, which is the
// normal path of a run without a session. They keep no state and take no lock of their own: every
// call goes into the workspace, whose lock serialises it.
//
// The guard packages define their own sink interfaces; they adapt these classes rather than the
// evidence layer depending on them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "vuz_core/bundle.h"

namespace talmo::vuz_core {

class Workspace;

// The decision a recorder hands to the workspace: id, timestamp (now in UTC with whole seconds
// when empty), event type, action, input, approver, denied = !allowed, kind "decision", resources
// decoded from a JSON array of ResourceRef (none when empty or not such an array). Input and
// resource ids are kept whole; the input hash is "sha256:" + hex SHA-256 of the recorded input.
// The reason is not stored.
PermissionDecision MakeRecordedDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                        std::string_view action, std::string_view input, std::string_view approverID,
                                        bool allowed, std::string_view resources, base::Clock& clock);

class HookguardSink {
 public:
  vuz_core::Workspace* Workspace = nullptr;  // may be absent
  std::string Call;  // the guard call (BeginGuardCall) a record ends; may be empty

  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approverID, bool allowed, std::string_view resources) const;
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) const;
  // "hookguard-sink(session=<id>)", or "<nil sink>" without a workspace.
  std::string String() const;
};

class EvidenceServerRecorder {
 public:
  vuz_core::Workspace* Workspace = nullptr;  // may be absent
  // Called after each successful recording: ("decision", the decision's compact JSON as the
  // recorder filled it) or (event type, payload). Set before recording starts.
  std::function<void(std::string_view eventType, std::string_view payload)> EventObserver;

  // Appends {name, class, hash, size} to the session bundle's artifacts in memory. Empty name,
  // class or hash: "name, class, and hash are required for artifact recording".
  base::Result<void> RecordArtifact(std::string_view name, std::string_view artifactClass, std::string_view hash,
                                    int64_t size) const;
  base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                    std::string_view action, std::string_view input, std::string_view reason,
                                    std::string_view approverID, bool allowed, std::string_view resources) const;
  base::Result<void> RecordEvent(std::string_view eventType, std::string_view payload) const;
  // "evidence-recorder(session=<id>)", or "<nil recorder>" without a workspace.
  std::string String() const;
};

EvidenceServerRecorder NewEvidenceServerRecorder(vuz_core::Workspace* workspace);

// The evidence server's bearer token: 32 random bytes from the system's secure source as 64
// lower-case hexadecimal digits, new on every call.
base::Result<std::string> GenerateToken();

}  // namespace talmo::vuz_core
