// The head's form and codec, where its file lies, its lock and read-change-write, and what
// session start writes into it.
#include "vuz_core/session_head.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/session_head_internal.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

// Decode and Encode both go through these mappings, so a key renamed here changes what is written
// and also what is understood in head files already on disk.
template <class IO>
void mapping(IO& io, HeadRewind& r) {
  io.record("rewound");
  io.member("found_at", r.FoundAt);
  io.member("events_missing", r.EventsMissing);
  io.member("events_replaced", r.EventsReplaced);
  io.member("decisions_missing", r.DecisionsMissing);
  io.member("decisions_replaced", r.DecisionsReplaced);
}

template <class IO>
void mapping(IO& io, LostRecord& l) {
  io.record("lost record");
  io.member("at", l.At);
  io.member("what", l.What);
  io.member("cause", l.Cause);
  io.member("unanswered", l.Unanswered, base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, DecisionsRewrite& r) {
  io.record("decisions rewrite");
  io.member("decision_count", r.DecisionCount);
  io.member("decisions_hash", r.DecisionsHash);
  io.member("decisions_size", r.DecisionsSize);
}

template <class IO>
void mapping(IO& io, SubmittedArtifacts& a) {
  io.record("submitted artifacts");
  io.member("count", a.Count);
  io.member("size", a.Size);
  io.member("hash", a.Hash);
}

template <class IO>
void mapping(IO& io, HeadIntent& i) {
  io.record("pending append");
  io.member("event_index", i.EventIndex);
  io.member("event_hash", i.EventHash);
  // Written even when empty: "" announces an event that has no decision line with it.
  io.member("decision_line_hash", i.DecisionLineHash);
  io.member("what", i.What, base::json::omit_empty);
  io.member("call", i.Call, base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, HeadCall& c) {
  io.record("guard call");
  io.member("id", c.ID);
  io.member("at", c.At);
  io.member("settle", c.Settle, base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, SessionHead& h) {
  io.record("session head");
  io.member("schema_version", h.SchemaVersion);
  io.member("session_id", h.SessionID);
  io.member("session_dir", h.SessionDir);
  io.member("event_index", h.EventIndex);
  io.member("chain_hash", h.ChainHash);
  io.member("decision_count", h.DecisionCount);
  io.member("decisions_hash", h.DecisionsHash);
  io.member("decisions_size", h.DecisionsSize);
  io.member("rewound", h.Rewound, base::json::omit_empty);
  io.member("policy_digest", h.PolicyDigest, base::json::omit_empty);
  io.member("record_digest", h.RecordDigest, base::json::omit_empty);
  io.member("artifacts", h.Artifacts, base::json::omit_empty);
  io.member("submitted_artifacts", h.Submitted, base::json::omit_empty);
  io.member("rewriting", h.Rewriting, base::json::omit_empty);
  io.member("lost_records", h.LostRecords, base::json::omit_empty);
  io.member("first_lost", h.FirstLost, base::json::omit_empty);
  io.member("project_dir", h.ProjectDir, base::json::omit_empty);
  io.member("pending", h.Pending, base::json::omit_empty);
  io.member("calls", h.Calls, base::json::omit_empty);
  io.member("committed_at", h.Committed, base::json::omit_empty);
  io.member("commit_cut", h.CommitCut, base::json::omit_empty);
  io.member("starting", h.Starting, base::json::omit_empty);
}

namespace {

// Both ends count as in range: InRange(-1, -1) holds, which lets a head say it has no event yet,
// while InRange(-1, 0) does not.
bool InRange(int64_t n, int64_t lowest) { return n >= lowest && n <= kMaxHeadCount; }

// Every count a head holds is one a session's files could hold.
bool CountsInRange(const SessionHead& h) {
  // The byte size is only kept from being negative; kMaxHeadCount limits the index and the counts,
  // not sizes.
  if (!InRange(h.EventIndex, -1) || !InRange(h.DecisionCount, 0) || h.DecisionsSize < 0 || !InRange(h.LostRecords, 0)) {
    return false;
  }
  if (h.Rewound && (!InRange(h.Rewound->EventsMissing, 0) || !InRange(h.Rewound->DecisionsMissing, 0))) return false;
  if (h.Rewriting && (!InRange(h.Rewriting->DecisionCount, 0) || h.Rewriting->DecisionsSize < 0)) return false;
  // An announced event follows the head's last one, whose index is -1 at the lowest, so the
  // smallest index an intent can carry is 0.
  if (h.Pending && !InRange(h.Pending->EventIndex, 0)) return false;
  // The list is read with a limit of its anchored size: one its count could not fill is not ours.
  if (h.Submitted && (!InRange(h.Submitted->Count, 0) || h.Submitted->Size < h.Submitted->Count ||
                      h.Submitted->Size > h.Submitted->Count * kMaxSubmittedLineBytes)) {
    // A line takes at least one byte and at most kMaxSubmittedLineBytes: 3 lines in 2 bytes are
    // refused, and a count of 0 allows no size but 0. The count is tested first, so the product is
    // formed only from one in range.
    return false;
  }
  return h.Calls.size() <= kMaxCalls;
}

// Every guard call id the head names, listed in flight or carried by an intent, is of the one form
// a call's lock file is named with: neither names another file of the calls directory.
bool CallIDsOfForm(const SessionHead& h) {
  // An intent may carry no call, so an empty id passes here. A listed call has no such exception:
  // its empty id fails IsCallID.
  if (h.Pending && !h.Pending->Call.empty() && !IsCallID(h.Pending->Call)) return false;
  return std::all_of(h.Calls.begin(), h.Calls.end(), [](const HeadCall& c) { return IsCallID(c.ID); });
}

}  // namespace

// SessionHeadPath builds on this directory, so a failure here also fails reading, writing and
// locking a head.
base::Result<stdfs::path> StateRoot() {
  auto dir = base::fs::UserStateDir();
  if (!dir) return base::Fail(base::Wrap("session state directory", dir.error()));
  return *dir / "talmo";
}

// Folds the whole content anew, so the old hash must be cleared first or the fold would go on from
// it. Empty lines are left out of count and hash, but their bytes stay in the size: "a\n\nb\n"
// gives a count of 2, a size of 5 and the fold of "b" over the fold of "a".
void SetDecisions(SessionHead& head, std::string_view content) {
  head.DecisionCount = 0;
  head.DecisionsHash.clear();
  for (std::string_view line : base::text::NonEmptyLines(content)) {
    head.DecisionsHash = FoldDecisionLine(head.DecisionsHash, line);
    ++head.DecisionCount;
  }
  head.DecisionsSize = static_cast<int64_t>(content.size());
}

// Upper-case digits are refused too, so a call has one spelling, and with no dot or slash possible
// the id can stand as a file name by itself.
bool IsCallID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The lock is a file of its own because a head write replaces the head file: a lock on the head
// itself would stay with the replaced file, and the next to open the path would not be kept out.
base::Result<base::Fd> LockHead(const stdfs::path& headPath) {
  stdfs::path lock = headPath;
  lock.replace_extension(".lock");
  auto fd = base::fs::OpenLocked(lock, O_RDWR | O_CREAT, 0600, base::fs::LockMode::kExclusive);
  // With O_CREAT, not found means the directory is missing. That case alone goes on to make the
  // directory and try once more; success and other errors are returned as they are.
  if (fd || !fd.error().Is(base::ErrorKind::kNotFound)) return fd;
  TALMO_TRY(base::fs::EnsurePrivateDir(headPath.parent_path()));
  return base::fs::OpenLocked(lock, O_RDWR | O_CREAT, 0600, base::fs::LockMode::kExclusive);
}

// The one form in which projects are compared: StartSessionHead stores this text in the head and
// HeadOfProject compares with it as a string, so both must come from here.
base::Result<std::string> ResolvedProject(const stdfs::path& projectDir) {
  return base::fs::RepositoryRecordKey(projectDir);
}

// Meant for the middle of a message, hence the leading space. Without a path it gives nothing, so
// the message it goes into can still be made.
std::string HeadWhere(std::string_view sessionID) {
  auto path = SessionHeadPath(sessionID);
  return path ? " (" + path->string() + ")" : std::string();
}

// Succeeds when no fault is set for the step. Otherwise the error reads like a failed write of the
// head file, naming the bare session id when the path cannot be had.
base::Result<void> InjectedHeadFault(std::string_view step, std::string_view sessionID) {
  const int err = base::fs::InjectedWriteFault(step);
  if (err == 0) return {};
  auto path = SessionHeadPath(sessionID);
  return base::Fail(base::ErrnoError("write " + (path ? path->string() : std::string(sessionID)), err));
}

// An intent without a name falls back to its index: for index 7 it is "event 7".
std::string IntentName(const HeadIntent& intent) {
  return !intent.What.empty() ? intent.What : "event " + std::to_string(intent.EventIndex);
}

// The owner shown is the head's project, else its session directory; with neither, the parenthesis
// is left out.
base::Error ForeignHeadError(const SessionHead& head, const stdfs::path& projectDir) {
  const std::string owner = !head.ProjectDir.empty() ? head.ProjectDir : head.SessionDir;
  return base::Error("session " + head.SessionID + " is not a session of " + projectDir.string() +
                         (owner.empty() ? std::string() : " (its recorded head names " + owner + ")") +
                         ": nothing is recorded into it from here",
                     base::ErrorKind::kInvalid);
}

// Details are kept for the first lost record alone, so the zero test must come before the count
// goes up. The count stops at kMaxHeadCount, since one more would make DecodeSessionHead refuse
// the whole head.
void NoteLost(SessionHead& head, LostRecord lost) {
  if (head.LostRecords == 0) head.FirstLost = std::move(lost);
  if (head.LostRecords < kMaxHeadCount) ++head.LostRecords;
}

// Changes the head in memory only; the caller has to write it. An id that is not listed changes
// nothing.
void EndCall(SessionHead& head, std::string_view id) {
  std::erase_if(head.Calls, [&](const HeadCall& c) { return c.ID == id; });
}

// Judges by the path's text alone, without looking at the disk. "/p/.talmo/sessions/s1" gives
// "/p"; the relative ".talmo/sessions/s1" leaves an empty project, which is returned as ".".
std::optional<stdfs::path> ProjectOfLayout(const SessionDirLayout& layout) {
  const stdfs::path sessions = layout.Root.parent_path();
  if (sessions.filename() != "sessions" || sessions.parent_path().filename() != ".talmo") return std::nullopt;
  const stdfs::path project = sessions.parent_path().parent_path();
  return project.empty() ? stdfs::path(".") : project;
}

base::Result<stdfs::path> SessionHeadPath(std::string_view sessionID) {
  // Checked before the id becomes part of a file name.
  if (!IsSessionID(sessionID)) {
    return base::Fail(base::Error("invalid session id " + base::text::Quote(sessionID), base::ErrorKind::kInvalid));
  }
  auto root = StateRoot();
  if (!root) return base::Fail(root.error());
  return *root / "sessions" / (std::string(sessionID) + ".json");
}

base::Result<std::optional<SessionHead>> ReadSessionHead(std::string_view sessionID) {
  auto path = SessionHeadPath(sessionID);
  if (!path) return base::Fail(path.error());
  auto text = base::fs::ReadFile(*path, kHeadFileLimit);
  if (!text) {
    // A missing file is an answer, not a failure: callers must tell an empty optional from an
    // error.
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::optional<SessionHead>();
    // Other read errors go out unchanged, since they say nothing about the head's content. A file
    // over the limit can never be read as a head, so it gets the message with the way on.
    if (text.error().FindCode(base::fs::kFileTooLargeCode) == nullptr) return base::Fail(text.error());
    return base::Fail(base::Error("the recorded head of session " + std::string(sessionID) + " (" + path->string() +
                                      ") is larger than any head talmo writes (" + std::to_string(kHeadFileLimit) +
                                      " bytes at most), so it was not written by talmo; without it the session's "
                                      "evidence cannot be checked and it cannot be certified; " +
                                      AbandonSessionHint({}, sessionID),
                                  base::ErrorKind::kInvalid));
  }
  // No project is known here, so the hint below is given an empty directory and names the pointer
  // relative to the project.
  auto head = DecodeSessionHead(*text, sessionID);
  if (!head) {
    return base::Fail(base::Error("the recorded head of session " + std::string(sessionID) + " (" + path->string() +
                                      ") cannot be read: " + head.error().Text() +
                                      "; without it the session's evidence cannot be checked and it cannot be "
                                      "certified; " +
                                      AbandonSessionHint({}, sessionID),
                                  base::ErrorKind::kInvalid));
  }
  return std::optional<SessionHead>(std::move(*head));
}

base::Result<SessionHead> DecodeSessionHead(std::string_view text, std::string_view sessionID) {
  auto head = base::json::Decode<SessionHead>(text);
  if (!head) return base::Fail(head.error());
  // Tested before the counts, so a head copied from another session, or of another schema, is
  // reported as such and not as a bad count.
  if (head->SchemaVersion != kSessionHeadSchema || head->SessionID != sessionID) {
    return base::Fail(base::Error("not the head of session " + std::string(sessionID), base::ErrorKind::kInvalid));
  }
  if (!CountsInRange(*head)) return base::Fail(base::Error("a count out of range", base::ErrorKind::kInvalid));
  if (!CallIDsOfForm(*head)) return base::Fail(base::Error("a guard call of another form", base::ErrorKind::kInvalid));
  return std::move(*head);
}

base::Result<std::string> EncodeSessionHead(const SessionHead& head) {
  auto text = base::json::Encode(head, "  ");
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
  return text;
}

// The digest covers this exact JSON text, key names and member order included. Changing either, or
// adding a field, makes the record digest in heads already written stop matching their sessions.
std::string SessionRecordDigest(const Bundle& record) {
  base::json::Writer w;
  w.BeginObject()
      .Member("session_id", record.SessionID)
      .Member("vuz_id", record.DVEID)
      .Member("user_id", record.UserID)
      .Member("project_id", record.ProjectID)
      .Member("started_at", record.StartedAt)
      .Member("workspace_base_hash", record.WorkspaceBaseHash)
      .Member("policy_hash", record.PolicyHash)
      .EndObject();
  return sha256Hex(w.str());
}

std::string AbandonSessionHint(const stdfs::path& projectDir, std::string_view sessionID) {
  const stdfs::path pointer = projectDir.empty() ? stdfs::path(".talmo/active-session") : ActiveSessionPath(projectDir);
  return "to go on, abandon session " + std::string(sessionID) + " (remove " + pointer.string() +
         " while it names that session) and start a new one with 'talmo vuz session start'";
}

// Takes no lock itself. A caller that changes an existing head must hold the head's lock from its
// read to this write, or a change made in between is overwritten.
base::Result<void> WriteSessionHead(const SessionHead& head) {
  auto path = SessionHeadPath(head.SessionID);
  if (!path) return base::Fail(path.error());
  auto text = EncodeSessionHead(head);
  if (!text) return base::Fail(text.error());
  // Not flushed: the event log and decisions file it describes are not either, and a head that
  // outlived them in a power loss would read as a rewind.
  auto write = [&] {
    // The replacement is atomic because ReadSessionHead takes no lock: it finds the old head or
    // the new one, not a part of either.
    return base::fs::WriteFileAtomic(*path, *text, 0600, base::fs::LinkPolicy::kReplaceLink, base::fs::Sync::kNone);
  };
  // The directory is made private once, by the session's first head, not at every append.
  if (head.EventIndex > 0 || head.DecisionCount > 0) {
    // A head past its first event or with a decision is written straight away. Only a missing
    // directory falls through to making it and writing again; other failures are final.
    if (auto written = write(); written || !written.error().Is(base::ErrorKind::kNotFound)) return written;
  }
  TALMO_TRY(base::fs::EnsurePrivateDir(path->parent_path()));
  return write();
}

// Chained, so one more line needs the last hash and not the whole file, and the order of lines
// counts: "a" then "b" gives H(H("a") + "b"). No separator is needed, because `prev` is either
// empty or a digest text of fixed length.
std::string FoldDecisionLine(std::string_view prev, std::string_view line) {
  std::string buf;
  buf.reserve(prev.size() + line.size());
  buf.append(prev).append(line);
  return sha256Hex(buf);
}

base::Result<void> StartSessionHead(const SessionDirLayout& layout, const stdfs::path& projectDir,
                                    std::string_view sessionID, const Event& first, std::string_view policyDigest,
                                    std::string_view recordDigest) {
  // Resolved before anything is touched, so a project that cannot be resolved leaves no head
  // behind.
  auto project = ResolvedProject(projectDir);
  if (!project) return base::Fail(project.error());
  SessionHead head;
  head.ProjectDir = std::move(*project);
  head.SchemaVersion = std::string(kSessionHeadSchema);
  head.SessionID = std::string(sessionID);
  // Relative to the project, so a repository moved elsewhere keeps its sessions.
  head.SessionDir = (stdfs::path(".talmo") / "sessions" / layout.Root.filename()).string();
  head.EventIndex = first.Index;
  head.ChainHash = first.Hash;
  head.PolicyDigest = std::string(policyDigest);
  head.RecordDigest = std::string(recordDigest);
  // From this write until EndSessionStart, a start that was killed can be told from a session in
  // use (StillAStartsOwn).
  head.Starting = true;
  // Each head file is one session's: what a start killed half-way left is removed by the next.
  if (auto path = SessionHeadPath(sessionID)) base::fs::SweepInterruptedAtomicWrites(path->parent_path());
  // A path error the sweep above passed over is reported here, as the write asks for the same
  // path.
  return WriteSessionHead(head);
}

// A session this accepts may be removed, so a new head field that shows use must be tested here as
// well. The project comes last, being the one test that goes beyond the head itself; when it
// cannot be resolved the answer is no.
bool StillAStartsOwn(const SessionHead& h, const stdfs::path& projectDir) {
  return h.Starting && h.EventIndex == 0 && h.DecisionCount == 0 && h.DecisionsSize == 0 && !h.Pending &&
         h.Calls.empty() && !h.Submitted && h.Artifacts.empty() && !h.Rewriting && !h.Rewound &&
         h.LostRecords == 0 && h.Committed.empty() && h.CommitCut.empty() && HeadOfProject(h, projectDir);
}

base::Result<void> EndSessionStart(std::string_view sessionID) {
  TALMO_TRY(ChangeHead(sessionID, [&](SessionHead& head) -> base::Result<bool> {
    // A second call finds the mark gone and leaves the head as it is.
    if (!head.Starting) return false;
    // Comes before the mark is cleared, so an injected fault leaves the session marked as
    // starting.
    TALMO_TRY(InjectedHeadFault("start ended", sessionID));
    head.Starting = false;
    return true;
  }));
  return {};
}

std::string LostDecisionName(std::string_view id, std::string_view eventType, std::string_view action) {
  return "decision " + base::text::Quote(id) + " (" + std::string(eventType) + ", " + std::string(action) + ")";
}

bool HeadOfProject(const SessionHead& head, const stdfs::path& projectDir) {
  auto project = ResolvedProject(projectDir);
  if (!project) return false;
  // A project named in the head settles it alone; the session directory is not looked at then.
  if (!head.ProjectDir.empty()) return head.ProjectDir == *project;
  const stdfs::path dir(head.SessionDir);
  if (dir.is_absolute()) {
    // Built from the resolved project, while the recorded directory may have been written through
    // a link. So it is compared as recorded and again with its links resolved; the first form
    // still serves when resolving fails.
    const stdfs::path own = stdfs::path(*project) / ".talmo" / "sessions" / head.SessionID;
    auto resolved = base::fs::ResolveAllLinks(dir.lexically_normal().string());
    return dir.lexically_normal() == own || (resolved && stdfs::path(*resolved) == own);
  }
  // A relative directory reads the same in every project, so the user's record of the active
  // session decides. An unreadable or absent record counts as no.
  auto active = RecordedActiveSession(projectDir);
  return active && *active && **active == head.SessionID;
}

// LockHead creates the lock file, and its directory if need be, so holding this lock does not mean
// the session has a head.
base::Result<base::Fd> LockSessionHead(std::string_view sessionID) {
  auto path = SessionHeadPath(sessionID);
  if (!path) return base::Fail(path.error());
  return LockHead(*path);
}
}  // namespace talmo::vuz_core
