// The head of a session's evidence as the user's own state records it, outside the working tree
// the supervised agent may edit: "<state>/talmo/sessions/<session id>.json" ($XDG_STATE_HOME, else
// ~/.local/state; directory 0700, file 0600). It holds the index and hash of the last event, and
// the number of decisions with a running hash over the decisions file's lines. It is started by
// the session's start and advanced, under the event log's exclusive lock, at every append to the
// session's event log or decisions file, with one small atomic write.
//
// A session's files must extend their head: the event at the head's index must hash to the head's
// chain hash (which covers every event before it), and the decisions file's first lines must fold
// to the head's decisions hash. Files that were moved back to an earlier state fail this; an
// append that finds them so leaves the head as it was and marks it rewound, so the evidence
// recorded after the rewind cannot make the session whole again.
//
// The state also records which session of a project is active ("<state>/talmo/active/<hex SHA-256
// of the project directory with its links resolved>"): the guards compare it with the project's
// pointer, which the agent can move away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "vuz_core/event.h"

namespace talmo::vuz_core {

struct ChainTail;
struct SessionDirLayout;

inline constexpr std::string_view kSessionHeadSchema = "talmo.session-head.v1";

// How far a session's files had fallen behind its head when that was first found.
struct HeadRewind {
  std::string FoundAt;           // "found_at", RFC 3339
  int64_t EventsMissing = 0;     // "events_missing": recorded events the files no longer held
  bool EventsReplaced = false;   // "events_replaced": as many events, but not the recorded ones
  int64_t DecisionsMissing = 0;  // "decisions_missing"
  bool DecisionsReplaced = false;  // "decisions_replaced"
  bool operator==(const HeadRewind&) const = default;
};

struct SessionHead {
  std::string SchemaVersion;    // "schema_version": kSessionHeadSchema
  std::string SessionID;        // "session_id"
  std::string SessionDir;       // "session_dir": absolute
  int64_t EventIndex = -1;      // "event_index": the last event's index
  std::string ChainHash;        // "chain_hash": the last event's hash
  int64_t DecisionCount = 0;    // "decision_count"
  std::string DecisionsHash;    // "decisions_hash": FoldDecisionLine over the lines; "" for none
  int64_t DecisionsSize = 0;    // "decisions_size": the decisions file's bytes
  std::optional<HeadRewind> Rewound;  // "rewound", left out when the files never fell behind
  bool operator==(const SessionHead&) const = default;
};

// "<state>/talmo/sessions/<id>.json". Fails without a state directory, or for an id that is not
// one of the session form.
base::Result<std::filesystem::path> SessionHeadPath(std::string_view sessionID);
// nullopt when no head is recorded for the session.
base::Result<std::optional<SessionHead>> ReadSessionHead(std::string_view sessionID);
base::Result<void> WriteSessionHead(const SessionHead& head);

// The running decisions hash: the digest text of `prev` followed by the line (without its line
// feed).
std::string FoldDecisionLine(std::string_view prev, std::string_view line);

// How a session's files stand against the head.
struct HeadComparison {
  int64_t EventsMissing = 0;
  bool EventsReplaced = false;
  int64_t DecisionsMissing = 0;
  bool DecisionsReplaced = false;
  bool Extends() const { return EventsMissing == 0 && !EventsReplaced && DecisionsMissing == 0 && !DecisionsReplaced; }
};
// `events` carry hashes computed from their content in chain order (a loaded chain's, or one
// rebuilt from the log); `decisions` is the decisions file's content.
HeadComparison CompareWithHead(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions);

// Succeeds when the files extend the head and it was never found rewound. Otherwise: "session
// %s does not extend its recorded head (%s): N recorded event(s) missing ..." naming the head's
// file; such a session is not certified.
base::Result<void> RequireExtendsHead(const SessionHead& head, const std::vector<Event>& events,
                                      std::string_view decisions);

// The head a session starts with: its first event and no decisions.
base::Result<void> StartSessionHead(const SessionDirLayout& layout, std::string_view sessionID, const Event& first);

// Called under the event log's exclusive lock right after `added` was appended after the tail
// `before` (and `decisionLine`, with its line feed, to the decisions file when not empty). A
// session without a head is left without one; a head already found rewound stays as it is.
base::Result<void> AdvanceSessionHead(const SessionDirLayout& layout, std::string_view sessionID,
                                      const ChainTail& before, const Event& added, std::string_view decisionLine,
                                      base::SysTime now);

// Called under the event log's exclusive lock after the decisions file was rewritten (minting):
// `before` is the content it replaced, `after` the new content. Fails, before anything is
// written, when `before` does not extend the head; the caller then leaves the file as it was.
base::Result<void> RequireDecisionsExtendHead(std::string_view sessionID, std::string_view before);
base::Result<void> RecordRewrittenDecisions(std::string_view sessionID, std::string_view after);

// The session the user's state records as active for the project (nullopt: none).
base::Result<std::optional<std::string>> RecordedActiveSession(const std::filesystem::path& projectDir);
base::Result<void> RecordActiveSession(const std::filesystem::path& projectDir, std::string_view sessionID);
// Removes the record while it names `sessionID`.
base::Result<void> ClearRecordedActiveSession(const std::filesystem::path& projectDir, std::string_view sessionID);

}  // namespace talmo::vuz_core
