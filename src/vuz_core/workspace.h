// One supervised VUZ session: its directory under <project>/.talmo/sessions, the active-session
// pointer that names the session in force, and the Workspace that a process holds while it
// records into the session, mints event bundles for its decisions and commits it into a signed
// bundle.
//
// A Workspace has one owner per process; recorders running beside the owner call into it from
// their own threads, so every operation that reads or changes the builder or the session files
// holds the workspace's one lock from start to end. Values fixed at start or load (ids, paths,
// base hash, key store) are read without it. Between processes nothing is shared but the files:
// each event line and each decision line is one appending write, and the decisions file is
// rewritten only under its exclusive lock, merged with what other processes appended.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "vuz_core/bundle.h"
#include "vuz_core/bundle_verify.h"
#include "vuz_core/event_log.h"
#include "vuz_core/key_store.h"
#include "vuz_core/policy.h"
#include "vuz_core/session_builder.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace_hash.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

// The paths of one session directory.
struct SessionDirLayout {
  stdfs::path Root;       // <sessions>/<id>
  stdfs::path Session;    // session.json
  stdfs::path Policy;     // policy.json
  stdfs::path Manifest;   // manifest.json
  stdfs::path Events;     // events/
  stdfs::path EventLog;   // events/eventlog.jsonl
  stdfs::path HashChain;  // events/eventlog.hashchain
  stdfs::path Proofs;     // proofs/
  stdfs::path Artifacts;  // artifacts/
};

// Pure path arithmetic; nothing is created.
stdfs::path SessionsRoot(const stdfs::path& projectDir);       // <project>/.talmo/sessions
stdfs::path ActiveSessionPath(const stdfs::path& projectDir);  // <project>/.talmo/active-session
SessionDirLayout DefaultLayout(const stdfs::path& sessionsDir, std::string_view sessionID);
// <root>/proofs/permission-decisions.jsonl
stdfs::path DecisionsPath(const SessionDirLayout& layout);

// The active-session pointer: written through a temporary file renamed over it; cleared only
// while it names `sessionID` (a missing pointer is success, one naming another session stays).
base::Result<void> writeActiveSession(const stdfs::path& projectDir, const std::string& sessionID);
base::Result<void> clearActiveSession(const stdfs::path& projectDir, const std::string& sessionID);

// True for ids of the one form sessions get: "session_", eight date digits, "T", six time digits,
// "Z_" and eight lower-case hexadecimal digits. Ids read from a pointer, a flag or a stored record
// must have it, so none can name a path outside the sessions directory.
bool IsSessionID(std::string_view id);
// The start time an id of that form carries (whole seconds, UTC); nullopt for any other text.
std::optional<base::SysTime> SessionStartTime(std::string_view id);

// "deny-by-default", allowed prefixes "git ", "go ", "talmo ", nothing else allowed.
Policy DefaultPolicy();

struct StatusSummary {
  std::string SessionID;      // "session_id"
  std::string DVEID;          // "vuz_id"
  std::string UserID;         // "user_id"
  std::string ProjectID;      // "project_id"
  std::string BaseHash;       // "workspace_base_hash"
  std::string FinalHash;      // "workspace_final_hash"
  int64_t EventCount = 0;     // "event_count"
  int64_t Decisions = 0;      // "permission_decisions"
  int64_t Artifacts = 0;      // "artifacts"
  std::string StartedAt;      // "started_at"
  bool Committed = false;     // "committed"
  std::string UpdatedAt;      // "updated_at": the time of the last event in the chain
};
void to_json(base::json::Writer& w, const StatusSummary& s);

// What Commit hands back.
struct CommitResult {
  vuz_core::Bundle Bundle;
  vuz_core::Evidence Evidence;
  ValidationReport Report;
};

// Has the network mint an event bundle for one decision; returns its non-empty hash. Runs under
// the workspace lock: it may read SessionID() but must not call a locking operation. With more
// than one mint in flight it is called from several threads at once.
using MintFunc = std::function<base::Result<std::string>(const base::Context&, PermissionDecision)>;

// The result of the artifact-claim gate.
struct ClaimValidationResult {
  bool Valid = false;                           // "valid"
  std::vector<std::string> InvalidArtifactIDs;  // "invalid_artifact_ids", left out when empty
  std::vector<std::string> InvalidDecisionIDs;  // "invalid_decision_ids", left out when empty
  std::string Reason;                           // "reason", left out when empty
};
void to_json(base::json::Writer& w, const ClaimValidationResult& r);

// The supervisor's resume point, kept as checkpoint.json in the session directory.
struct CheckpointState {
  std::string Phase;                             // "phase"
  std::string PreviousPhase;                     // "previous_phase", left out when empty
  std::map<std::string, int64_t> LoopIterations;  // "loop_iterations", left out when empty
  std::map<std::string, int64_t> BudgetCaps;      // "budget_caps", left out when empty
  int64_t RecoveryCycleCount = 0;                // "recovery_cycle_count", always written
  bool InterruptedByUser = false;                // "interrupted_by_user", left out when false
  std::string LastAgentSessionID;                // "last_agent_session_id", left out when empty
  bool operator==(const CheckpointState&) const = default;
};
void to_json(base::json::Writer& w, const CheckpointState& c);
base::Result<void> DecodeJSON(const base::json::Value& v, CheckpointState& out);

class Workspace;

// Creates a session for `projectDir` (made absolute): refuses while the pointer names another
// session, adds ".talmo/" to the repository's exclude file, creates the session directory, hashes
// the project, writes session.json, policy.json, manifest.json and the start event, and finally
// the active-session pointer. `policy` may be null (DefaultPolicy); a given policy gets its hash
// set. The session directory is made as "<sessions>/.start-<id>" (locked while it is made), its
// head written, and then renamed into place whole, before the pointer: a start that fails or is
// killed before the rename leaves no directory of the session's name and no pointer, and the next
// start removes what it left (the directory and that head); one that fails after it leaves a
// whole session that is not active.
base::Result<std::unique_ptr<Workspace>> StartSession(const stdfs::path& projectDir, const std::string& vuzID,
                                                      const std::string& userID,
                                                      const std::string& projectID, Policy* policy,
                                                      base::Clock& clock = base::RealClock());

// Rebuilds a session from its directory: record (its start time kept), policy, event log (a torn
// end cut off first, see cutTornEnds; chain recomputed from the lines' content in the order they stand), decisions file (each decision's
// hash found again from its event) and manifest; opens the project's key store. A damaged decisions
// file or manifest does not fail the load (the session then holds none in memory, and minting
// refuses to rewrite that decisions file). The project directory is the sessions directory's
// grandparent. Fails with "invalid session id %q" for an id not of the session form.
base::Result<std::unique_ptr<Workspace>> LoadSession(const stdfs::path& sessionsDir, std::string_view sessionID,
                                                     base::Clock& clock = base::RealClock());

// Loads the session the project's pointer names. A read failure (a missing pointer included) is
// returned as it is; a pointer that is not one session id fails with
// "invalid active session pointer".
base::Result<std::unique_ptr<Workspace>> LatestSession(const stdfs::path& projectDir,
                                                       base::Clock& clock = base::RealClock());

// The session id the project's pointer names. A missing pointer fails (kNotFound) with "none in
// this repository (...); run `talmo vuz session start`", another read failure as it is, a
// pointer that is not one session id with "invalid active session pointer".
base::Result<std::string> ActiveSessionID(const stdfs::path& projectDir);

// The project directory whose session work in `dir` belongs to, as every guard and recorder
// finds it (one session per repository, whatever subdirectory the agent moved to): the nearest
// directory from `dir` up that the user's state records an active session for; else the top
// level of the Git repository holding `dir` (asked through the one Git runner); else `dir`
// itself, outside any repository. `dir` is returned as given whenever it is the project.
stdfs::path SessionProjectFor(const stdfs::path& dir);

// The rule every guard applies to the project's pointer, which lies in the working tree the agent
// may edit: while the user's state records an active session for the project, that session is the
// one to record into, and a pointer (`pointer`, as ActiveSessionID gave it) that is missing, not
// valid or names another session is a problem, as is a record that cannot be read. Without a
// record the pointer alone names the session.
struct PointerVerdict {
  std::string Session;                 // the session to record into; empty: none
  std::optional<std::string> Problem;  // why the pointer fails the user's record
};
PointerVerdict JudgeSessionPointer(const stdfs::path& projectDir, const base::Result<std::string>& pointer);

// What AppendSessionEvent and AppendSessionDecision did.
enum class SessionAppend {
  kRecorded,   // the event (and decision) is in the files
  kNeedsLoad,  // nothing written: load the session and record through it
};

// Record one event, or one decision as RecordDecision does, into a session's files without
// loading the session, for a process that records once and exits (a hook): under the event log's
// exclusive lock the next index and previous hash are read from the last lines of the files, and
// the lines written are those a workspace loaded at that moment would write, at a cost that does
// not grow with the session. When the session's record, policy or event log cannot be read, or the
// files' end is torn or does not verify, nothing is written and kNeedsLoad is returned: the caller
// loads the session (which cuts torn ends, rebuilds the chain and reports what is wrong) and
// records through it. A failure before the event's line is written appends nothing and loses
// nothing; an event written without its decision line is a lost record (LostDecisionError).
// `call`: the guard call (BeginGuardCall) the record ends, if any.
base::Result<SessionAppend> AppendSessionEvent(const stdfs::path& sessionsDir, std::string_view sessionID, Event e,
                                               base::Clock& clock = base::RealClock(), std::string_view call = {});
base::Result<SessionAppend> AppendSessionDecision(const stdfs::path& sessionsDir, std::string_view sessionID,
                                                  PermissionDecision d, base::Clock& clock = base::RealClock(),
                                                  std::string_view call = {});

struct VerifiedBundleFile {
  vuz_core::Bundle Bundle;
  ValidationReport Report;
};
// Reads and decodes a stored bundle and verifies it with the key store's resolver (none when
// `keyStore` is null) and `policy` (may be null), without evidence. Fails only when the file
// cannot be read or decoded.
base::Result<VerifiedBundleFile> VerifyBundleFile(const stdfs::path& path, const KeyStore* keyStore,
                                                  const Policy* policy, base::Clock& clock = base::RealClock());

// An artifact as the commit took it (Workspace::PinArtifacts): its reference (the file's path in
// the artifacts directory; the digest and size of the content taken) and a copy of that content
// in the user's state that no name reaches, read with pread from its start.
struct PinnedArtifact {
  ArtifactRef Ref;
  std::shared_ptr<const base::Fd> Copy;
};

class Workspace {
 public:
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Fixed at start or load; read without the lock.
  const std::string& SessionID() const { return sessionID_; }
  const std::string& DVEID() const { return vuzID_; }
  const std::string& UserID() const { return userID_; }
  const std::string& ProjectID() const { return projectID_; }
  const std::string& BaseHash() const { return baseHash_; }
  const stdfs::path& SessionDir() const { return layout_.Root; }
  const stdfs::path& ProjectDir() const { return projectDir_; }
  const SessionDirLayout& Layout() const { return layout_; }
  // The project's key store, or null when loading could not open it (such a session cannot sign:
  // Commit fails).
  const vuz_core::KeyStore* KeyStore() const { return keyStore_ ? &*keyStore_ : nullptr; }
  base::Clock& Clock() const { return *clock_; }
  // What a start that succeeded could not finish, with the way on (its head still marked
  // starting); nullopt otherwise.
  const std::optional<std::string>& StartNote() const { return startNote_; }

  // A copy of the manifest taken at start; empty when the session has none.
  vuz_core::FileManifest FileManifest() const;
  StatusSummary Status() const;
  // A copy of the session policy; nullopt when the session has none.
  std::optional<vuz_core::Policy> Policy() const;
  // Every recorded decision that disagrees with the session policy.
  std::vector<PolicyViolation> ReplayPolicy() const;

  // Adds the event to the chain (next index; now when it has no timestamp) and appends it to the
  // session files. The payload must be JSON: it is compacted first, and one that is not JSON is
  // refused before anything changes. When the event's line cannot be written, the event is
  // taken back out of the chain, so the chain always equals the event log. `call`: the guard call
  // (BeginGuardCall) the record ends, if any.
  base::Result<void> RecordEvent(Event e, std::string_view call = {});

  // Fills an empty policy hash with the session policy's, adds the decision (and its event) to
  // the bundle, appends the event to the event log and the decision to the decisions file. The
  // line holds no decision hash: where the event stands in the log is known only once every
  // process has written, so a load or a commit finds it again from the chain. When the event's
  // line cannot be written, event and decision are taken back out, and nothing is lost; once it is
  // written, the decision stays even if a later write fails, and a decision line that fails is a
  // lost record. `call`: the guard call (BeginGuardCall) the record ends, if any.
  base::Result<void> RecordDecision(PermissionDecision d, std::string_view call = {});

  // Calls `mint` for each decision without an event-bundle hash, started in order with up to
  // `in_flight` calls at once, storing every returned hash; then rewrites the decisions file
  // under its exclusive lock, merged with the lines other processes appended since the load. A
  // failed call stops the start of later ones and the file is not rewritten; the error names the
  // first failing decision in recording order: "mint event bundle for decision %s: %w",
  // "mint event bundle for decision %s: server returned no bundle hash". A decisions file that
  // could not be read at load is never rewritten (nothing is minted then).
  base::Result<void> MintEventBundles(const base::Context& ctx, const MintFunc& mint, size_t in_flight = 1);

  // Hashes the project again, takes the chain and the decisions as the session files hold them
  // (other processes may have recorded since the load), snapshots the work items the session
  // touched, collects the artifacts with their classes and causes, signs the bundle with the
  // project's default key, writes bundle.json and proofs/signatures.json, verifies the bundle and
  // clears the pointer. What is signed is what the files hold. A rejected verification is not an
  // error: the caller judges the report.
  base::Result<CommitResult> Commit();

  // Succeeds when the session's chain and decisions file hold exactly what the head the user's
  // state recorded for it holds (session_head.h; an append a recorder announced there counts),
  // its policy file and record are those session start wrote, every file of its artifacts
  // directory is one the program wrote, every decision carries its input hash, and no decision
  // record was lost; a session without a recorded head, whose files were rewound (with the number
  // of recorded events and decisions missing) or that holds records past its head (naming the
  // first) fails. Every refusal names the file and the way on. Commit checks it too, against
  // what it signs. The chain and decisions held in memory are first taken from the files, which
  // are read with the head as one cut: under the event log's lock and the head's.
  base::Result<void> CheckHead();
  // CheckHead for the session the project's pointer named: also fails while the user's state
  // records another session of the project as active (the pointer was moved to an older one).
  base::Result<void> CheckActiveHead();
  // The commit's cut: holds the session for the commit (HoldSessionForCommit: no call begins, no
  // other process records, the calls in flight end first), then CheckActiveHead (CheckHead with
  // `active` false: a commit's proof frozen again). What Commit signs is what was read at the
  // cut. The hold lasts until the workspace goes (the commit's end: packing, upload and
  // verification included), past Commit, which marks the session committed; a failed check
  // leaves nothing held.
  base::Result<void> HoldForCommit(bool active = true);
  // Takes the content of every file of the artifacts directory for the commit, once, under the
  // hold and before Git runs: each is copied (a piece at a time, holes kept) into a file of the
  // user's state that no name reaches, its digest checked against the one recorded for it
  // (RequireRecordedArtifacts: a file that differs, or that talmo did not record, is refused with
  // the way on). From here the commit's checks, its bundle and the packing read the copies, so a
  // file changed in the working tree afterwards changes nothing certified.
  base::Result<void> PinArtifacts();
  // What PinArtifacts took (with the work-item snapshot Commit wrote since), sorted by name;
  // empty before it.
  std::vector<PinnedArtifact> PinnedArtifacts() const;

  // Test seam: called at named points of minting ("decisions rewritten": the decisions file was
  // replaced, the head not yet updated), so a test can stop the process there.
  void SetTestStep(std::function<void(std::string_view)> step) { testStep_ = std::move(step); }

  // Appends an artifact to the bundle held in memory (nothing is written).
  void AddArtifact(ArtifactRef a);
  // The artifact-claim gate: every proved artifact must be the hash of an artifact of the bundle,
  // every proved decision the id of one of its decisions.
  ClaimValidationResult ValidateClaim(const ArtifactRef& a) const;
  // Runs the gate and, when valid, records an "artifact.claimed" event (written to the event log
  // like any other) and appends the artifact, all under one hold of the lock. Refused:
  // "anti-fabrication gate rejected artifact %q: %s", nothing recorded.
  base::Result<void> RecordArtifactWithClaim(ArtifactRef a);

  // checkpoint.json in the session directory (indented JSON, mode 0600).
  base::Result<void> SaveCheckpoint(const CheckpointState& state) const;
  base::Result<CheckpointState> LoadCheckpoint() const;

  // The work-item steps of commit, exposed for the tests (the lock must not be held by the caller).
  std::vector<std::string> relevantBeadIDs() const;
  std::map<std::string, std::vector<std::string>> artifactBeadCausality() const;

 private:
  friend base::Result<std::unique_ptr<Workspace>> StartSession(const stdfs::path&, const std::string&,
                                                               const std::string&, const std::string&,
                                                               vuz_core::Policy*, base::Clock&);
  friend base::Result<std::unique_ptr<Workspace>> LoadSession(const stdfs::path&, std::string_view,
                                                              base::Clock&);

  Workspace(SessionDirLayout layout, stdfs::path projectDir, std::string vuzID, std::string userID,
            std::string projectID, SessionBuilder builder, base::Clock& clock);

  // A builder holding `meta`'s ids, start time, policy hash, workspace hashes, artifacts, tool
  // runs and media references, the chain of `events` as they stand (indexes and hashes
  // recomputed) and `decisions`, whose decision hashes are found again from their events.
  static base::Result<SessionBuilder> rebuild(const Bundle& meta, std::vector<Event> events,
                                              std::vector<PermissionDecision> decisions, base::Clock& clock);
  // Replaces the builder's chain and decisions by what the session files hold now (events and
  // decisions other processes recorded included), keeping the hashes minted here.
  base::Result<void> syncFromFiles();
  // The same from content read already (`decisions` nullopt: the file is left out, as one that
  // did not load).
  base::Result<void> syncFromContent(std::vector<Event> events,
                                     std::optional<base::Result<std::vector<PermissionDecision>>> decisions);
  // Takes the event log's lock and reads where the files' chain ends; when that end does not
  // verify, first rebuilds the chain held in memory from the files (as a load does).
  base::Result<const ChainTail*> lockChainTail();
  // Appends the event (and the decision it carries) after the files' chain under the event log's
  // lock, and adds it to the chain held in memory.
  base::Result<void> recordEventLocked(Event e, PermissionDecision* decision = nullptr, std::string_view call = {});
  base::Result<void> appendDecision(const PermissionDecision& d, std::string* written = nullptr);
  base::Result<SessionHead> readHeadLocked() const;
  base::Result<void> checkHeadLocked();
  // The artifacts the commit takes: the pinned ones once PinArtifacts ran, else the files.
  base::Result<std::vector<ArtifactRef>> artifactsLocked() const;
  // Adds (or replaces) a pinned artifact of this content, when artifacts are pinned.
  base::Result<void> pinBytesLocked(const std::string& name, std::string_view bytes);
  base::Result<void> rewriteDecisions();
  base::Result<void> snapshotRelevantBeads(const base::Context& ctx);
  std::vector<std::string> relevantBeadIDsLocked() const;
  std::map<std::string, std::vector<std::string>> artifactBeadCausalityLocked() const;
  base::Result<void> writeSessionFiles(const vuz_core::FileManifest& manifest);

  mutable std::mutex mu_;
  SessionDirLayout layout_;
  stdfs::path projectDir_;
  std::string sessionID_;
  std::string vuzID_;
  std::string userID_;
  std::string projectID_;
  SessionBuilder builder_;
  std::string baseHash_;
  std::optional<vuz_core::FileManifest> fileManifest_;
  std::optional<vuz_core::KeyStore> keyStore_;
  std::optional<base::Error> keyStoreError_;
  std::optional<vuz_core::Policy> policy_;
  // Digests of the policy file's content and of the record as this workspace read them (or wrote
  // them at start): what the session's head is compared with.
  std::string policyDigest_;
  std::string recordDigest_;
  // Why the decisions file could not be read at load; such a file is never rewritten.
  std::optional<base::Error> decisionsLoadError_;
  std::optional<std::string> startNote_;
  EventLogAppender appender_;
  std::optional<CommitHold> hold_;  // from the commit's cut (HoldForCommit) to its end
  std::optional<std::vector<PinnedArtifact>> pinned_;  // from PinArtifacts on, sorted by name
  base::Clock* clock_;
  std::function<void(std::string_view)> testStep_;
};

// Test builds change an artifact between the commit's passes over it: the hook, when set, is
// called before each ("pin": the copy PinArtifacts takes; "embed", "measure", "write": the
// packing's reads).
void SetArtifactPassHook(std::function<void(std::string_view pass)> hook);
void ArtifactPass(std::string_view pass);

// Artifact steps of commit (no workspace state).
// The class of an artifact file by its name: "beads" (a name ending in ".beads.json"), "diff",
// "report", "media" or "snapshot".
std::string inferArtifactClass(std::string_view name);
// The regular files directly in `dir`, sorted by name, with their digests and sizes. A link is
// taken only when it resolves to a regular file inside `dir`; everything else that is not a
// regular file is passed over. A missing directory gives none; a file whose name is not valid
// UTF-8 is refused, naming the way on.
base::Result<std::vector<ArtifactRef>> collectArtifacts(const stdfs::path& dir);

// The decisions of a decisions file; a missing file gives none, any damaged line fails.
base::Result<std::vector<PermissionDecision>> readDecisions(const stdfs::path& path);

// Run by a load before it reads the session's line files. A torn last line (a crash or a full
// disk in mid-write left it without its line feed) of the event log, the hash-chain file or the
// decisions file is cut off, its bytes kept in "<file>.cutoff-<time>" with one warning. When an
// event line is cut, the lines at the end of the other two files that belong to no remaining
// event (its hash, its decision) are cut with it. Done under the files' exclusive locks, so an
// append in progress is never taken for torn. An event log damaged before its last line is
// refused ("<file>: line <n>: <cause>") with nothing cut.
base::Result<void> cutTornEnds(const SessionDirLayout& layout, base::SysTime now);

}  // namespace talmo::vuz_core
