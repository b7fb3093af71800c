// The head of a session's evidence as the user's own state records it, outside the working tree
// the supervised agent may edit: "<state>/talmo/sessions/<session id>.json" ($XDG_STATE_HOME, else
// ~/.local/state; directory 0700, file 0600). It holds the index and hash of the last event, and
// the number of decisions with a running hash over the decisions file's lines, and it names the
// project the session belongs to. It is started by the session's start and kept, under the event
// log's exclusive lock, at every append to the session's event log or decisions file: the
// recorder first writes its intent (the hash of the event and of the decision line it is about to
// append), then appends, then makes the head take what it wrote. An intent left behind (its
// recorder was killed, or could not finish) is taken in when the files hold everything it
// announced, and is a lost record when they do not: a guard stopped before it answered may have
// let its caller go on, so what was done is not known. A guard whose caller goes on without its
// answer (the coding CLI's hook, `pty run`) also marks its call in the head before it asks the
// policy engine, so a guard killed before its intent leaves a call that is a lost record as well.
//
// A session's files must hold exactly what the head recorded: the event at the head's index must
// hash to the head's chain hash (which covers every event before it), the decisions file's lines
// must fold to the head's decisions hash, and nothing may follow but the append an intent
// announced (a recorder stopped between its append and the head's update). Files moved back to an
// earlier state fail this, and an append that finds them so leaves the head as it was and marks
// it rewound, so the evidence recorded after the rewind cannot make the session whole again.
// Records past the head that no intent announced were not written by a recorder: a recorder that
// finds them appends nothing, and no session holding them is certified.
//
// The head also anchors what a proof states about the session beyond its evidence: the digests of
// policy.json and of the record fields session start wrote, the artifacts the program wrote (name
// and digest) and the list of those submitted (SubmittedArtifacts), and the decisions a guard made but could not record (answered deny). A session
// whose files differ from these, or that lost a record, is not certified. Every change of a head
// is a read, change and write under the head's own lock file beside it.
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
#include "base/fd.h"
#include "base/time.h"
#include "vuz_core/bundle.h"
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

// A decision a guard made that could not be recorded: answered deny, or, when its recorder ended
// before it answered (`Unanswered`), with what was done unknown.
struct LostRecord {
  std::string At;     // "at", RFC 3339
  std::string What;   // "what": the decision's id and event type
  std::string Cause;  // "cause": why recording failed
  bool Unanswered = false;  // "unanswered", left out when false
  bool operator==(const LostRecord&) const = default;
};

// A rewrite of the decisions file (minting) that was begun: the fold of the new content, recorded
// before the file is replaced, so a process stopped between the two leaves files that still
// extend the head.
struct DecisionsRewrite {
  int64_t DecisionCount = 0;  // "decision_count"
  std::string DecisionsHash;  // "decisions_hash"
  int64_t DecisionsSize = 0;  // "decisions_size"
  bool operator==(const DecisionsRewrite&) const = default;
};

// An artifact file recorded for the session's artifacts directory: written by the program (the
// head's own list), or submitted through the evidence tools with its content's digest.
struct HeadArtifact {
  std::string Name;  // "name"
  std::string Hash;  // "hash": digest text of its content
  bool operator==(const HeadArtifact&) const = default;
};

// The artifacts submitted through the evidence tools are listed outside the head, so their number
// is bounded by no read limit of the head's: one JSON line ({"name","hash"}) each in
// "<state>/talmo/sessions/<session id>.artifacts", appended under the head's lock. The head
// anchors the list by its lines, bytes and running hash (FoldDecisionLine over the lines), so a
// list changed or replaced is found; bytes past the anchored size are an append whose head update
// never came, and count for nothing.
struct SubmittedArtifacts {
  int64_t Count = 0;  // "count"
  int64_t Size = 0;   // "size"
  std::string Hash;   // "hash"
  bool operator==(const SubmittedArtifacts&) const = default;
};

// An append a recorder announced before making it: the event it adds right after the head's last
// one, and the digest (sha256Hex) of the decision line that goes with it ("" for an event alone).
struct HeadIntent {
  int64_t EventIndex = 0;        // "event_index"
  std::string EventHash;         // "event_hash"
  std::string DecisionLineHash;  // "decision_line_hash": of the line without its line feed
  std::string What;              // "what": the record's name should it be lost (LostDecisionName)
  std::string Call;              // "call": the guard call it records (HeadCall), left out when none
  bool operator==(const HeadIntent&) const = default;
};

// A guard call in flight (BeginGuardCall): marked before its decision is taken, taken out by the
// head update that takes its record, or when it ends without one. While it lasts its process holds
// the lock of "<state>/talmo/sessions/<session id>.calls/<id>"; a call listed whose lock can be
// taken ended by a kill, and is a lost record, unless its guard ended it with nothing decided
// unrecorded and said so in the lock file (its head could not be written then).
struct HeadCall {
  std::string ID;  // "id": 16 lower-case hexadecimal digits
  std::string At;  // "at": when it began, RFC 3339
  // "settle": the digest (sha256Hex) of the secret its guard reveals in its lock file when it ends
  // the call with nothing decided unrecorded but cannot write the head; left out by earlier versions.
  std::string Settle;
  bool operator==(const HeadCall&) const = default;
};

struct SessionHead {
  std::string SchemaVersion;    // "schema_version": kSessionHeadSchema
  std::string SessionID;        // "session_id"
  // "session_dir": relative to the project (".talmo/sessions/<id>"); heads of earlier versions
  // hold an absolute path.
  std::string SessionDir;
  int64_t EventIndex = -1;      // "event_index": the last event's index
  std::string ChainHash;        // "chain_hash": the last event's hash
  int64_t DecisionCount = 0;    // "decision_count"
  std::string DecisionsHash;    // "decisions_hash": FoldDecisionLine over the lines; "" for none
  int64_t DecisionsSize = 0;    // "decisions_size": the decisions file's bytes
  std::optional<HeadRewind> Rewound;  // "rewound", left out when the files never fell behind
  std::string PolicyDigest;     // "policy_digest": of policy.json as session start wrote it
  std::string RecordDigest;     // "record_digest": SessionRecordDigest of the started session
  std::vector<HeadArtifact> Artifacts;       // "artifacts": those the program wrote, left out when none
  std::optional<SubmittedArtifacts> Submitted;  // "submitted_artifacts", left out when none were
  std::optional<DecisionsRewrite> Rewriting;  // "rewriting", left out when no rewrite is under way
  int64_t LostRecords = 0;                   // "lost_records", left out when 0
  std::optional<LostRecord> FirstLost;       // "first_lost", left out when none was lost
  // "project_dir": the project the session belongs to, its links resolved; heads of earlier
  // versions have none.
  std::string ProjectDir;
  std::optional<HeadIntent> Pending;  // "pending": an announced append not yet taken into the head
  std::vector<HeadCall> Calls;        // "calls": guard calls in flight, left out when none
  // "committed_at", RFC 3339, left out until then: when a commit finalized the session. Nothing
  // is recorded into it afterwards but by that commit's own process (a proof retry included).
  std::string Committed;
  // "commit_cut", RFC 3339, left out when none: written by a commit holding the session, before
  // Git runs, and taken out again should Git make no commit. Nothing is recorded into a session so
  // marked but by the commit (or resume) holding it: a commit stopped after Git ran, before its
  // mark above, leaves no way for a record past its cut.
  std::string CommitCut;
  // "starting", left out when false: written by session start and taken out once the session is
  // active, so what a start killed in between left is known and swept by the next start.
  bool Starting = false;
  bool operator==(const SessionHead&) const = default;
};

// The largest event index or decision count a head may hold: far beyond what a session's files
// could hold, and far from the 64-bit limit, so "index + 1" and sums of counts never overflow.
inline constexpr int64_t kMaxHeadCount = int64_t{1} << 48;

// The session record fields a proof carries, as one digest text: session, VUZ, user and project
// ids, start time, workspace base hash and policy hash.
std::string SessionRecordDigest(const Bundle& record);

// "<state>/talmo/sessions/<id>.json". Fails without a state directory, or for an id that is not
// one of the session form.
base::Result<std::filesystem::path> SessionHeadPath(std::string_view sessionID);
// nullopt when no head is recorded for the session. A head that does not decode, names another
// session or holds a count out of range fails (DecodeSessionHead) with the way on.
base::Result<std::optional<SessionHead>> ReadSessionHead(std::string_view sessionID);
// A head file's content: JSON of this form, for `sessionID`, every count in range (an event index
// from -1, counts from 0, none above kMaxHeadCount).
base::Result<SessionHead> DecodeSessionHead(std::string_view text, std::string_view sessionID);
// The head file's content: indented JSON and a line feed.
base::Result<std::string> EncodeSessionHead(const SessionHead& head);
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
  // Records past the head that the announced append (Pending) does not account for.
  int64_t EventsSurplus = 0;
  int64_t DecisionsSurplus = 0;
  std::string FirstSurplus;      // the first of them, named ("" when none)
  bool PendingEvent = false;     // the announced event follows the head in the files
  bool PendingDecision = false;  // and its decision line follows the head's decisions
  // The head holds an announced append that the files do not hold whole: a lost record.
  bool PendingLost = false;
  // Every recorded event and decision is there as recorded (nothing was rewound).
  bool Extends() const { return EventsMissing == 0 && !EventsReplaced && DecisionsMissing == 0 && !DecisionsReplaced; }
  // And nothing else follows: the files hold exactly what the head recorded.
  bool Matches() const { return Extends() && EventsSurplus == 0 && DecisionsSurplus == 0; }
};
// `events` carry hashes computed from their content in chain order (a loaded chain's, or one
// rebuilt from the log); `decisions` is the decisions file's content.
HeadComparison CompareWithHead(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions);

// Succeeds exactly when the comparison Matches, holds no announced append left incomplete, and
// the head was never found rewound. Files that lack what the head recorded: "session %s does not
// extend its recorded head (%s): N recorded event(s) missing ..."; files that hold more: "session
// %s holds records past its recorded head (%s): the first, ..., was not recorded by talmo ...";
// an intent the files do not hold whole: "session %s lost a record: ...". Each names the head's
// file and the way on; such a session is not certified. Decisions match the head when they match
// its fold or that of a rewrite under way. `projectDir` (may be empty) names the pointer in the
// way on.
base::Result<void> RequireMatchesHead(const SessionHead& head, const std::vector<Event>& events,
                                      std::string_view decisions, const std::filesystem::path& projectDir = {});

// What to do with a session that cannot be certified, as a sentence for the end of a message:
// abandon it (remove the project's pointer while it names the session) and start a new one.
std::string AbandonSessionHint(const std::filesystem::path& projectDir, std::string_view sessionID);

// The head a session starts with: its first event, no decisions, the project it belongs to, and
// the digests of its policy file's content (sha256Hex) and of its record (SessionRecordDigest), as
// its files were written.
base::Result<void> StartSessionHead(const SessionDirLayout& layout, const std::filesystem::path& projectDir,
                                    std::string_view sessionID, const Event& first, std::string_view policyDigest,
                                    std::string_view recordDigest);

// The session is active (its pointer and the user's record name it): its head no longer says
// starting, so no later start sweeps it. Every later write of the head takes the mark out too.
base::Result<void> EndSessionStart(std::string_view sessionID);

// Whether the head is still all a start of `projectDir` made and nothing has used it: marked
// starting, its first event only, no decision, guard call, intent, artifact, lost record or
// commit. Only such a session may be removed by a later start's sweep.
bool StillAStartsOwn(const SessionHead& head, const std::filesystem::path& projectDir);

// The project directory a session layout lies in ("<project>/.talmo/sessions/<id>"); nullopt for
// a layout of another shape.
std::optional<std::filesystem::path> ProjectOfLayout(const SessionDirLayout& layout);

// Whether the head names `projectDir`'s own session directory: its project (links resolved) is
// `projectDir`. A head of an earlier version that names no project counts when its absolute
// session directory is this project's, or when the user's state records the session as the
// project's active one.
bool HeadOfProject(const SessionHead& head, const std::filesystem::path& projectDir);

// Why the session's head says it can never be certified, found before any work goes into it
// (nullopt: nothing known against it, or no head): a head of an earlier version without the
// digests of the session's policy and record, or a lost record. An intent a killed recorder left
// is settled first (SettleSessionHead), so a record lost that way is said at once. The text ends
// with the way on.
std::optional<std::string> UncertifiableSession(std::string_view sessionID, const std::filesystem::path& projectDir,
                                                base::Clock& clock = base::RealClock());

// How a decision is named in a lost record: "decision <id quoted> (<event type>, <action>)".
std::string LostDecisionName(std::string_view id, std::string_view eventType, std::string_view action);

// Notes in the session's head that a decision could not be recorded; true when noted, false for a
// session without a head (left without one). The session is not certified afterwards. Only the
// head of a session of `projectDir` is changed (HeadOfProject); another's is refused.
base::Result<bool> NoteLostRecord(std::string_view sessionID, const std::filesystem::path& projectDir, LostRecord lost);

// The error of a decision `what` (LostDecisionName) that could not be recorded in the session, once
// it was noted there (NoteLostRecord): "decision not recorded (noted in the session's head; the
// session cannot be certified): <cause>"; `cause` alone when the session has no head to note it
// in; "decision not recorded, and the lost record could not be noted either (<why>): <cause>".
base::Error NoteLostDecision(std::string_view sessionID, const std::filesystem::path& projectDir, std::string_view what,
                             const base::Error& cause, base::SysTime now);

// `cause` as a decision noted lost in the session's head: "decision not recorded (noted in the
// session's head; the session cannot be certified): <cause>".
base::Error NotedLostDecision(const base::Error& cause);

// The error of a decision whose event was appended without its decision line (`cause`: why the
// line failed). With an intent in the head (`announced`), its finish (`finished`) noted the lost
// record ("decision not recorded (noted in the session's head; ...): <cause>"), or failed and left
// the intent for the next recorder or the commit to note; without one it is noted now
// (NoteLostDecision).
base::Error LostDecisionError(std::string_view sessionID, const std::filesystem::path& projectDir,
                              std::string_view what, bool announced, const base::Result<void>& finished,
                              const base::Error& cause, base::SysTime now);

// What a certified session must show beyond its evidence (the caller reads the head): its policy
// file's digest and record as session start recorded them, artifacts that are exactly files talmo
// recorded (written by the program, or submitted with their content's digest), and no lost record. Fails naming the file or the lost record, with the way on.
// A head from before these were recorded has no digests and fails too.
base::Result<void> RequireHeadDigests(const SessionHead& head, const std::filesystem::path& projectDir,
                                      std::string_view policyDigest, std::string_view recordDigest);
// `recorded` is what ReadRecordedArtifacts read for the head; the first entry of a name counts.
base::Result<void> RequireRecordedArtifacts(const SessionHead& head, const std::filesystem::path& projectDir,
                                            const std::vector<HeadArtifact>& recorded,
                                            const std::vector<ArtifactRef>& artifacts);
// Every decision carries its input's digest (sha256Hex of the input, also for an empty one), as
// the recorders write it; fails naming the first that does not, with the way on.
base::Result<void> RequireInputHashes(std::string_view sessionID, const std::filesystem::path& projectDir,
                                      const std::vector<PermissionDecision>& decisions);

// The head's own lock, for a reader that takes the head and the session's files as one (a cut):
// no head changes while it is held. Not to be held around a change of the head in this process.
base::Result<base::Fd> LockSessionHead(std::string_view sessionID);

}  // namespace talmo::vuz_core

// The head's parts, each in a header of its own; included here so one include serves.
#include "vuz_core/active_session_record.h"
#include "vuz_core/commit_hold.h"
#include "vuz_core/session_artifacts.h"
#include "vuz_core/session_calls.h"
#include "vuz_core/session_intents.h"
