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
// taken ended by a kill, and is a lost record.
struct HeadCall {
  std::string ID;  // "id": 16 lower-case hexadecimal digits
  std::string At;  // "at": when it began, RFC 3339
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

// The error of a decision whose event was appended without its decision line (`cause`: why the
// line failed). With an intent in the head (`announced`), its finish (`finished`) noted the lost
// record ("decision not recorded (noted in the session's head; ...): <cause>"), or failed and left
// the intent for the next recorder or the commit to note; without one it is noted now
// (NoteLostDecision).
base::Error LostDecisionError(std::string_view sessionID, const std::filesystem::path& projectDir,
                              std::string_view what, bool announced, const base::Result<void>& finished,
                              const base::Error& cause, base::SysTime now);

// Records an artifact file the program wrote into the session's artifacts directory (its name and
// the digest of what was written), replacing an earlier entry of the same name.
base::Result<void> RecordHeadArtifact(std::string_view sessionID, std::string_view name, std::string_view hash);

// The artifact the program writes at the commit: the work graph's beads the session touched.
inline constexpr std::string_view kBeadsSnapshotArtifact = "session.beads.json";
// Its class: no other artifact, and none the agent submits, carries it.
inline constexpr std::string_view kBeadsArtifactClass = "beads";
// The longest name a file may have.
inline constexpr size_t kMaxArtifactNameBytes = 255;
// The most bytes one line of the submitted list takes: the longest name with every byte escaped.
inline constexpr int64_t kMaxSubmittedLineBytes = 2048;

// Refuses, naming the way on, an artifact name a submission may not take: one that is not a single
// file name of the session's artifacts directory (empty, ".", "..", holding "/", "\\" or NUL, or
// longer than kMaxArtifactNameBytes), one that is not valid UTF-8, or the name of an artifact the
// program writes itself.
base::Result<void> CheckSubmittedArtifactName(std::string_view name);

// Refuses the class of talmo's own snapshot (kBeadsArtifactClass) for a submitted artifact.
base::Result<void> CheckSubmittedArtifactClass(std::string_view artifactClass);

// "<state>/talmo/sessions/<id>.artifacts".
base::Result<std::filesystem::path> SubmittedArtifactsPath(std::string_view sessionID);
// The submitted list's content, exactly the `anchor.Size` bytes the head anchors: whole lines of
// {"name","hash"}, each a name CheckSubmittedArtifactName takes and a digest text, as many as
// `anchor.Count` and folding to `anchor.Hash`. In the list's order.
base::Result<std::vector<HeadArtifact>> DecodeSubmittedArtifacts(std::string_view text,
                                                                 const SubmittedArtifacts& anchor);
// One line of the submitted list, with its line feed.
base::Result<std::string> EncodeSubmittedArtifact(const HeadArtifact& artifact);

// Whether talmo writes an artifact of this name itself (its work-item snapshot): the head's own
// list holds it as the program's. Every other entry there is a submission a session of the
// previous release recorded in the head, read as submitted (ReadRecordedArtifacts).
bool ProgramArtifact(std::string_view name);

// Records an artifact submitted with its content's digest text (`hash`) in the session's submitted
// list; a later submission of a name replaces the earlier one's digest. The list is appended
// first, then the head anchors it, so a process stopped between the two leaves the head as it was.
// A name the program writes is refused (CheckSubmittedArtifactName); with an empty `hash` only
// the checks are made. False, and nothing recorded, for a session without a head.
base::Result<bool> RecordSubmittedArtifact(std::string_view sessionID, std::string_view name, std::string_view hash);

// Every artifact talmo recorded for the session: the program's own first, then the submitted ones
// (those the head's own list holds that the program does not write, as a session of the previous
// release recorded them, then the list the head anchors), one entry a name, a submission's latest
// digest counting.
// A list that no longer holds what the head anchors fails with the way on.
base::Result<std::vector<HeadArtifact>> ReadRecordedArtifacts(const SessionHead& head,
                                                             const std::filesystem::path& projectDir = {});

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

// Called under the event log's exclusive lock before `added` is appended after the tail `before`
// (and `decisionLine`, with its line feed, to the decisions file when not empty). When the files
// end where the head does (or where an intent left behind leaves them, which is settled first:
// taken in, or noted as a lost record) the intent is written into the head, with `what` to name
// the record should it be lost and the guard `call` it records (may be empty): true, and
// FinishSessionAppend must follow the append, which also ends the call in the head. False for a
// session without a head, or whose head was found rewound (marked so now when the files lack what
// it recorded): the append goes on and the session is not certified. Fails before anything is
// appended, and the caller appends nothing, when the head cannot be written, belongs to another
// project, or the files hold records past it.
base::Result<bool> AnnounceSessionAppend(const SessionDirLayout& layout, std::string_view sessionID,
                                         const ChainTail& before, const Event& added, std::string_view decisionLine,
                                         std::string_view what, std::string_view call, base::SysTime now);
// After the announced append: the head takes the event when it was written (`eventWritten`) and
// the decision line as it was written (`decisionWritten`, "" when none was). An event written
// without the decision line announced with it is a lost record (answered deny, `cause` saying why
// the line failed), noted in the same write, so the head never takes the event without the note.
// A process stopped before this, or a failure of this write, leaves the intent for the next
// recorder and the commit to settle from the files.
base::Result<void> FinishSessionAppend(const SessionDirLayout& layout, std::string_view sessionID, const Event& added,
                                       bool eventWritten, std::string_view decisionWritten, std::string_view cause,
                                       base::SysTime now);

// Settles what stopped recorders left in the head: an intent (or a decisions rewrite) is taken in
// when the session's files hold all it announced and noted as a lost record when they do not, and
// each guard call whose process has ended is a lost record. Takes the event log's exclusive lock,
// so no recorder is half-way through an append; the caller must not hold it. Files that do not
// match the head otherwise are left to RequireMatchesHead to refuse. Nothing is done for a
// session without a head or without an event log; a head of another project than the layout's
// is refused (ForeignHeadError).
base::Result<void> SettleSessionHead(const SessionDirLayout& layout, std::string_view sessionID, base::SysTime now);

// A guard call begun on a session, ended when destroyed: the head then no longer lists it (the
// append that took its record took it out already, or it is taken out now), and its lock goes.
class GuardCall {
 public:
  GuardCall(GuardCall&&) noexcept = default;
  // Not assignable: the call replaced would lose its lock while the head still lists it.
  GuardCall& operator=(GuardCall&&) = delete;
  ~GuardCall();
  const std::string& SessionID() const { return session_; }
  const std::string& ID() const { return id_; }

 private:
  friend base::Result<std::optional<GuardCall>> BeginGuardCall(std::string_view, const std::filesystem::path&,
                                                               base::SysTime);
  GuardCall() = default;
  std::string session_;
  std::string id_;
  std::filesystem::path project_;
  std::filesystem::path lockPath_;
  base::Fd lock_;
};

// Marks a guard call in flight in the session's head, before the guard takes its decision (asks
// the policy engine), for a guard whose caller goes on without its answer: killed anywhere from
// here to the head update that takes its record, it leaves a lost record. The call's id goes with
// the recording (AnnounceSessionAppend). nullopt for a session without a head. Fails, marking
// nothing, when the head cannot be written or names another project than `projectDir`.
base::Result<std::optional<GuardCall>> BeginGuardCall(std::string_view sessionID,
                                                      const std::filesystem::path& projectDir, base::SysTime now);

// Fails while the head lists a guard call still in flight (SettleSessionHead took out those that
// ended): its decision is not recorded yet. The text names the guard's pid and state (a stopped
// one is seen as such) and the way on.
base::Result<void> RequireNoCallInFlight(const SessionHead& head);

// A commit's hold on a session, from before its cut to its end: the lock of
// "<state>/talmo/sessions/<session id>.commit", held by the committing process. While it lasts no
// guard call begins (BeginGuardCall waits for its end within the lock wait, then fails saying
// why) and no recorder of another process announces an append (AnnounceSessionAppend refuses),
// so what the commit read at its cut is all the session holds until it ends.
class CommitHold {
 public:
  CommitHold(CommitHold&&) noexcept = default;
  CommitHold& operator=(CommitHold&&) = delete;
  ~CommitHold();

 private:
  friend base::Result<CommitHold> HoldSessionForCommit(const SessionDirLayout&, std::string_view, base::SysTime);
  CommitHold() = default;
  std::string session_;
  base::Fd lock_;
};
// Takes the hold (waiting within the lock wait for another commit of the session), then waits,
// within the lock wait again, for the guard calls in flight to end (settling, as
// SettleSessionHead does, those whose process ended and the intents stopped recorders left);
// fails with RequireNoCallInFlight's text when one lasts, leaving nothing held.
base::Result<CommitHold> HoldSessionForCommit(const SessionDirLayout& layout, std::string_view sessionID,
                                              base::SysTime now);
// The head's own lock, for a reader that takes the head and the session's files as one (a cut):
// no head changes while it is held. Not to be held around a change of the head in this process.
base::Result<base::Fd> LockSessionHead(std::string_view sessionID);
// A session's event log (its chain rebuilt from the content, as a load does) and decisions file
// ("" when there is none), read whole without their locks: the caller holds the event log's.
base::Result<std::pair<std::vector<Event>, std::string>> ReadSessionFiles(const SessionDirLayout& layout);

// Called under the event log's exclusive lock around a rewrite of the decisions file (minting):
// `before` is the content it replaces, `after` the new content. BeginDecisionsRewrite fails,
// before anything is written, when the session's files (the event log read from `layout`, and
// `before`) do not match the head (the caller then leaves the file as it was); otherwise it takes
// an announced append the files hold into the head and records the rewrite's fold before the
// file is replaced, so files holding either content match the head until
// RecordRewrittenDecisions (after the replacement) makes `after` the head's. An intent left
// behind that the files do not hold whole is noted as a lost record then.
base::Result<void> BeginDecisionsRewrite(const SessionDirLayout& layout, std::string_view sessionID,
                                         std::string_view before, std::string_view after, base::SysTime now);
base::Result<void> RecordRewrittenDecisions(std::string_view sessionID, std::string_view after);

// The nearest directory from `dir` up (`dir` made absolute and its links resolved first) for which
// the user's state records an active session; nullopt when none does.
std::optional<std::filesystem::path> NearestRecordedProject(const std::filesystem::path& dir);

// "session X is being committed (by pid N ...), and nothing is recorded into it after the
// commit's cut" while another process holds the session for its commit; nullopt otherwise.
std::optional<std::string> SessionBeingCommitted(std::string_view sessionID);

// The session the user's state records as active for the project (nullopt: none).
base::Result<std::optional<std::string>> RecordedActiveSession(const std::filesystem::path& projectDir);
base::Result<void> RecordActiveSession(const std::filesystem::path& projectDir, std::string_view sessionID);
// Removes the record while it names `sessionID`.
base::Result<void> ClearRecordedActiveSession(const std::filesystem::path& projectDir, std::string_view sessionID);

}  // namespace talmo::vuz_core
