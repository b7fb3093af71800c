#include "vuz_core/session_head.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/event_log.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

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
void mapping(IO& io, HeadArtifact& a) {
  io.record("artifact");
  io.member("name", a.Name);
  io.member("hash", a.Hash);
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
  io.member("decision_line_hash", i.DecisionLineHash);
  io.member("what", i.What, base::json::omit_empty);
  io.member("call", i.Call, base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, HeadCall& c) {
  io.record("guard call");
  io.member("id", c.ID);
  io.member("at", c.At);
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
}

namespace {

// The head files are small; a larger one is not ours.
constexpr size_t kHeadFileLimit = 64 * 1024;

// Guard calls a head may list in flight at once; a guard finding more denies rather than waits.
constexpr size_t kMaxCalls = 256;

constexpr std::string_view kLostNoted =
    "decision not recorded (noted in the session's head; the session cannot be certified)";

base::Result<stdfs::path> StateRoot() {
  auto dir = base::fs::UserStateDir();
  if (!dir) return base::Fail(base::Wrap("session state directory", dir.error()));
  return *dir / "talmo";
}

// The decisions count, running hash and size of a decisions file's content.
void SetDecisions(SessionHead& head, std::string_view content) {
  head.DecisionCount = 0;
  head.DecisionsHash.clear();
  for (std::string_view line : base::text::NonEmptyLines(content)) {
    head.DecisionsHash = FoldDecisionLine(head.DecisionsHash, line);
    ++head.DecisionCount;
  }
  head.DecisionsSize = static_cast<int64_t>(content.size());
}

DecisionsRewrite FoldDecisions(std::string_view content) {
  SessionHead h;
  SetDecisions(h, content);
  return DecisionsRewrite{h.DecisionCount, h.DecisionsHash, h.DecisionsSize};
}

// The head with a rewrite's fold in place of its decisions.
SessionHead WithRewrite(SessionHead head, const DecisionsRewrite& r) {
  head.DecisionCount = r.DecisionCount;
  head.DecisionsHash = r.DecisionsHash;
  head.DecisionsSize = r.DecisionsSize;
  head.Rewriting.reset();
  return head;
}

bool InRange(int64_t n, int64_t lowest) { return n >= lowest && n <= kMaxHeadCount; }

// Every count a head holds is one a session's files could hold.
bool CountsInRange(const SessionHead& h) {
  if (!InRange(h.EventIndex, -1) || !InRange(h.DecisionCount, 0) || h.DecisionsSize < 0 || !InRange(h.LostRecords, 0)) {
    return false;
  }
  if (h.Rewound && (!InRange(h.Rewound->EventsMissing, 0) || !InRange(h.Rewound->DecisionsMissing, 0))) return false;
  if (h.Rewriting && (!InRange(h.Rewriting->DecisionCount, 0) || h.Rewriting->DecisionsSize < 0)) return false;
  if (h.Pending && !InRange(h.Pending->EventIndex, 0)) return false;
  // The list is read with a limit of its anchored size: one its count could not fill is not ours.
  if (h.Submitted && (!InRange(h.Submitted->Count, 0) || h.Submitted->Size < h.Submitted->Count ||
                      h.Submitted->Size > h.Submitted->Count * kMaxSubmittedLineBytes)) {
    return false;
  }
  return h.Calls.size() <= kMaxCalls;
}

bool IsCallID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Every guard call id the head names, listed in flight or carried by an intent, is of the one form
// a call's lock file is named with: neither names another file of the calls directory.
bool CallIDsOfForm(const SessionHead& h) {
  if (h.Pending && !h.Pending->Call.empty() && !IsCallID(h.Pending->Call)) return false;
  return std::all_of(h.Calls.begin(), h.Calls.end(), [](const HeadCall& c) { return IsCallID(c.ID); });
}

// Serialises the changes of one session's head between processes: "<id>.lock" beside it.
base::Result<base::Fd> LockHead(const stdfs::path& headPath) {
  stdfs::path lock = headPath;
  lock.replace_extension(".lock");
  auto fd = base::fs::OpenLocked(lock, O_RDWR | O_CREAT, 0600, base::fs::LockMode::kExclusive);
  if (fd || !fd.error().Is(base::ErrorKind::kNotFound)) return fd;
  TALMO_TRY(base::fs::EnsurePrivateDir(headPath.parent_path()));
  return base::fs::OpenLocked(lock, O_RDWR | O_CREAT, 0600, base::fs::LockMode::kExclusive);
}

base::Error ForeignHeadError(const SessionHead& head, const stdfs::path& projectDir);

// Reads the head under its lock, lets `change` edit it (returning false leaves it unwritten) and
// writes it back; true when it was written. A session without a head is left without one. With
// `project`, a head that does not name that project's session directory is refused unchanged:
// a recorder of one repository never writes into another's session.
template <typename Change>
base::Result<bool> ChangeHead(std::string_view sessionID, Change&& change, const stdfs::path* project = nullptr) {
  auto path = SessionHeadPath(sessionID);
  if (!path) return base::Fail(path.error());
  auto lock = LockHead(*path);
  if (!lock) return base::Fail(lock.error());
  auto head = ReadSessionHead(sessionID);
  if (!head) return base::Fail(head.error());
  if (!*head) return false;
  if (project != nullptr && !HeadOfProject(**head, *project)) return base::Fail(ForeignHeadError(**head, *project));
  auto changed = change(**head);
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return false;
  TALMO_TRY(WriteSessionHead(**head));
  return true;
}

// The sessions this process holds for its commit: its own recorders are not refused by its hold.
std::mutex g_holds_mu;
std::set<std::string, std::less<>> g_holds;

base::Result<stdfs::path> CommitLockPath(std::string_view sessionID) {
  auto head = SessionHeadPath(sessionID);
  if (!head) return base::Fail(head.error());
  return head->parent_path() / (std::string(sessionID) + ".commit");
}

// "session X is being committed (by pid N ...)" when another process holds it for its commit;
// nullopt when none does. The commit lock file, when there is one, is left open in `fd`.
std::optional<std::string> CommittedElsewhere(std::string_view sessionID, base::Fd* fd = nullptr) {
  {
    std::lock_guard lock(g_holds_mu);
    if (g_holds.contains(sessionID)) return std::nullopt;
  }
  auto path = CommitLockPath(sessionID);
  if (!path) return std::nullopt;
  base::Fd held(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0) return std::nullopt;
  auto free = base::fs::TryLockFd(held.get(), base::fs::LockMode::kShared, *path);
  if (free && *free) return std::nullopt;
  auto holder = base::fs::FindLockHolder(held.get());
  // No holder listed: the commit ended between the two looks, and its hold is free now.
  if (!holder) {
    free = base::fs::TryLockFd(held.get(), base::fs::LockMode::kShared, *path);
    if (free && *free) return std::nullopt;
  }
  const std::string said = "session " + std::string(sessionID) + " is being committed (by " +
                           base::fs::DescribeLockHolder(holder) +
                           "), and nothing is recorded into it after the commit's cut";
  if (fd != nullptr) *fd = std::move(held);
  return said;
}

// A project directory as heads and the active-session records name it: absolute, links resolved
// (the same project reached through a link is the same project), the one key of every record
// about a repository.
base::Result<std::string> ResolvedProject(const stdfs::path& projectDir) {
  return base::fs::RepositoryRecordKey(projectDir);
}

std::string HeadWhere(std::string_view sessionID) {
  auto path = SessionHeadPath(sessionID);
  return path ? " (" + path->string() + ")" : std::string();
}

// A write of the head that test builds fail at `step` (base::fs::InjectedWriteFault).
base::Result<void> InjectedHeadFault(std::string_view step, std::string_view sessionID) {
  const int err = base::fs::InjectedWriteFault(step);
  if (err == 0) return {};
  auto path = SessionHeadPath(sessionID);
  return base::Fail(base::ErrnoError("write " + (path ? path->string() : std::string(sessionID)), err));
}

std::string Plural(int64_t n, std::string_view what) {
  return std::to_string(n) + " recorded " + std::string(what) + (n == 1 ? "" : "s");
}

// The record of the active session of the project whose record key is `key`.
base::Result<stdfs::path> ActivePathOfKey(std::string_view key) {
  auto root = StateRoot();
  if (!root) return base::Fail(root.error());
  return *root / "active" / base::encoding::HexEncode(base::crypto::Sha256Sum(key));
}

base::Result<stdfs::path> ActivePath(const stdfs::path& projectDir) {
  auto key = ResolvedProject(projectDir);
  if (!key) return base::Fail(key.error());
  return ActivePathOfKey(*key);
}

}  // namespace

std::optional<std::string> SessionBeingCommitted(std::string_view sessionID) { return CommittedElsewhere(sessionID); }

std::optional<stdfs::path> ProjectOfLayout(const SessionDirLayout& layout) {
  const stdfs::path sessions = layout.Root.parent_path();
  if (sessions.filename() != "sessions" || sessions.parent_path().filename() != ".talmo") return std::nullopt;
  const stdfs::path project = sessions.parent_path().parent_path();
  return project.empty() ? stdfs::path(".") : project;
}

base::Result<stdfs::path> SessionHeadPath(std::string_view sessionID) {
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
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::optional<SessionHead>();
    if (text.error().FindCode(base::fs::kFileTooLargeCode) == nullptr) return base::Fail(text.error());
    return base::Fail(base::Error("the recorded head of session " + std::string(sessionID) + " (" + path->string() +
                                      ") is larger than any head talmo writes (" + std::to_string(kHeadFileLimit) +
                                      " bytes at most), so it was not written by talmo; without it the session's "
                                      "evidence cannot be checked and it cannot be certified; " +
                                      AbandonSessionHint({}, sessionID),
                                  base::ErrorKind::kInvalid));
  }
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

base::Result<void> WriteSessionHead(const SessionHead& head) {
  auto path = SessionHeadPath(head.SessionID);
  if (!path) return base::Fail(path.error());
  auto text = EncodeSessionHead(head);
  if (!text) return base::Fail(text.error());
  // Not flushed: the event log and decisions file it describes are not either, and a head that
  // outlived them in a power loss would read as a rewind.
  auto write = [&] {
    return base::fs::WriteFileAtomic(*path, *text, 0600, base::fs::LinkPolicy::kReplaceLink, base::fs::Sync::kNone);
  };
  // The directory is made private once, by the session's first head, not at every append.
  if (head.EventIndex > 0 || head.DecisionCount > 0) {
    if (auto written = write(); written || !written.error().Is(base::ErrorKind::kNotFound)) return written;
  }
  TALMO_TRY(base::fs::EnsurePrivateDir(path->parent_path()));
  return write();
}

std::string FoldDecisionLine(std::string_view prev, std::string_view line) {
  std::string buf;
  buf.reserve(prev.size() + line.size());
  buf.append(prev).append(line);
  return sha256Hex(buf);
}

namespace {

HeadComparison CompareOnce(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions);

}  // namespace

HeadComparison CompareWithHead(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions) {
  HeadComparison out = CompareOnce(head, events, decisions);
  // A rewrite under way (or stopped between its replacing the file and the head's update): files
  // holding its content match the head as well.
  if (head.Rewriting && !out.Matches()) {
    HeadComparison rewritten = CompareOnce(WithRewrite(head, *head.Rewriting), events, decisions);
    if (rewritten.DecisionsMissing == 0 && !rewritten.DecisionsReplaced && rewritten.DecisionsSurplus == 0) {
      return rewritten;
    }
  }
  return out;
}

namespace {

// How a surplus decision line is named: its decision when it decodes as one.
std::string SurplusDecisionName(std::string_view line, int64_t lineNumber) {
  const std::string where = "line " + std::to_string(lineNumber) + " of the decisions file";
  auto d = DecodeDecision(line);
  if (!d) return where;
  return LostDecisionName(d->ID, d->EventType, d->Action) + ", " + where;
}

HeadComparison CompareOnce(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions) {
  HeadComparison out;
  const int64_t recorded = head.EventIndex + 1;
  const auto held = static_cast<int64_t>(events.size());
  if (held < recorded) {
    out.EventsMissing = recorded - held;
  } else if (recorded > 0 && events[static_cast<size_t>(head.EventIndex)].Hash != head.ChainHash) {
    out.EventsReplaced = true;
  } else if (held > recorded) {
    // What follows the head: the announced append's event first, when it is there.
    int64_t next = recorded;
    if (head.Pending && head.Pending->EventIndex == recorded &&
        events[static_cast<size_t>(recorded)].Hash == head.Pending->EventHash) {
      out.PendingEvent = true;
      ++next;
    }
    if (held > next) {
      out.EventsSurplus = held - next;
      const Event& e = events[static_cast<size_t>(next)];
      out.FirstSurplus = "event " + std::to_string(next) + " (" + e.Type + ")";
    }
  }

  int64_t count = 0;
  std::string fold;
  std::string_view past[2];  // the first two lines after the head's decisions
  for (std::string_view line : base::text::NonEmptyLines(decisions)) {
    if (count < head.DecisionCount) {
      fold = FoldDecisionLine(fold, line);
    } else if (count - head.DecisionCount < 2) {
      past[count - head.DecisionCount] = line;
    }
    ++count;
  }
  if (count < head.DecisionCount) {
    out.DecisionsMissing = head.DecisionCount - count;
  } else if (fold != head.DecisionsHash) {
    out.DecisionsReplaced = true;
  } else if (count > head.DecisionCount) {
    int64_t next = head.DecisionCount;
    if (out.PendingEvent && !head.Pending->DecisionLineHash.empty() &&
        sha256Hex(past[0]) == head.Pending->DecisionLineHash) {
      out.PendingDecision = true;
      ++next;
    }
    if (count > next) {
      out.DecisionsSurplus = count - next;
      if (out.FirstSurplus.empty()) out.FirstSurplus = SurplusDecisionName(past[next - head.DecisionCount], next + 1);
    }
  }
  if (head.Pending) {
    out.PendingLost = !out.PendingEvent || (!head.Pending->DecisionLineHash.empty() && !out.PendingDecision);
  }
  return out;
}

}  // namespace

namespace {

// RequireMatchesHead without its judgement of an announced append: what the recorders check
// before they settle one.
base::Result<void> RequireComparedAtHead(const SessionHead& head, HeadComparison c, const stdfs::path& projectDir) {
  std::string found;
  if (head.Rewound) {
    // What was missing when the rewind was found: evidence recorded since then went into the
    // rewound files, so putting the old files back cannot make the session whole.
    const HeadRewind& r = *head.Rewound;
    c = HeadComparison{r.EventsMissing, r.EventsReplaced, r.DecisionsMissing, r.DecisionsReplaced};
    found = " when a recording found them rewound at " + r.FoundAt;
    if (c.Extends()) c.EventsReplaced = true;
  }
  if (c.Matches()) return {};
  if (c.Extends()) {
    std::string counts;
    if (c.EventsSurplus > 0) counts = std::to_string(c.EventsSurplus) + " event(s)";
    if (c.DecisionsSurplus > 0) {
      counts += (counts.empty() ? "" : " and ") + std::to_string(c.DecisionsSurplus) + " decision line(s)";
    }
    return base::Fail(base::Error("session " + head.SessionID + " holds records past its recorded head" +
                                      HeadWhere(head.SessionID) + ": the first, " + c.FirstSurplus +
                                      ", was not recorded by talmo (" + counts +
                                      " past the head); it cannot be certified; " +
                                      AbandonSessionHint(projectDir, head.SessionID),
                                  base::ErrorKind::kInvalid));
  }
  std::string parts;
  auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
  if (c.EventsMissing > 0) add(Plural(c.EventsMissing, "event") + " missing");
  if (c.EventsReplaced) add("recorded event " + std::to_string(head.EventIndex) + " replaced");
  if (c.DecisionsMissing > 0) add(Plural(c.DecisionsMissing, "decision") + " missing");
  if (c.DecisionsReplaced) add("recorded decisions replaced");
  return base::Fail(base::Error("session " + head.SessionID + " does not extend its recorded head" +
                                    HeadWhere(head.SessionID) + ": the session's files had " + parts + found +
                                    "; its evidence was rewound and it cannot be certified; " +
                                    AbandonSessionHint(projectDir, head.SessionID),
                                base::ErrorKind::kInvalid));
}

std::string IntentName(const HeadIntent& intent) {
  return !intent.What.empty() ? intent.What : "event " + std::to_string(intent.EventIndex);
}

}  // namespace

base::Result<void> RequireMatchesHead(const SessionHead& head, const std::vector<Event>& events,
                                      std::string_view decisions, const stdfs::path& projectDir) {
  const HeadComparison c = CompareWithHead(head, events, decisions);
  TALMO_TRY(RequireComparedAtHead(head, c, projectDir));
  if (head.Rewound || !c.PendingLost) return {};
  // Said even where the intent could not be settled into a lost record (SettleSessionHead).
  return base::Fail(base::Error("session " + head.SessionID + " lost a record: " + IntentName(*head.Pending) +
                                    ", announced in its recorded head" + HeadWhere(head.SessionID) +
                                    (c.PendingEvent ? ", was appended without its decision line"
                                                    : ", was never appended") +
                                    ", and its recorder did not finish it, so what was done is not known; it cannot "
                                    "be certified; " +
                                    AbandonSessionHint(projectDir, head.SessionID),
                                base::ErrorKind::kInvalid));
}

namespace {

// "lost N decision record(s), noted in its recorded head (...): the first, ...": what a session
// with lost records is refused and named with.
std::string LostRecordsText(const SessionHead& head) {
  const LostRecord lost = head.FirstLost.value_or(LostRecord{});
  return "lost " + std::to_string(head.LostRecords) + " decision record(s), noted in its recorded head" +
         HeadWhere(head.SessionID) + ": the first, " + lost.What + " at " + lost.At + ", could not be recorded (" +
         lost.Cause + ") and " +
         (lost.Unanswered ? "its recorder ended before it answered, so what was done is not known"
                          : "was answered deny");
}

}  // namespace

base::Result<void> RequireHeadDigests(const SessionHead& head, const stdfs::path& projectDir,
                                      std::string_view policyDigest, std::string_view recordDigest) {
  const std::string& id = head.SessionID;
  const SessionDirLayout layout = DefaultLayout(SessionsRoot(projectDir), id);
  auto refuse = [&](const std::string& what) {
    return base::Fail(base::Error(what + "; it cannot be certified; " + AbandonSessionHint(projectDir, id),
                                  base::ErrorKind::kInvalid));
  };
  if (head.LostRecords > 0) return refuse("session " + id + " " + LostRecordsText(head));
  if (head.PolicyDigest.empty() || head.RecordDigest.empty()) {
    return refuse("the recorded head of session " + id + HeadWhere(id) +
                  " was made by an earlier version of talmo and holds no digest of the session's policy and record, "
                  "so neither can be checked");
  }
  if (policyDigest != head.PolicyDigest) {
    return refuse("session " + id + "'s policy file " + layout.Policy.string() +
                  " differs from the policy session start recorded in the user's state" + HeadWhere(id));
  }
  if (recordDigest != head.RecordDigest) {
    return refuse("session " + id + "'s record " + layout.Session.string() +
                  " differs from the record session start made (ids, start time, workspace base hash or policy "
                  "hash), as the user's state recorded it" +
                  HeadWhere(id));
  }
  return {};
}

base::Result<void> RequireRecordedArtifacts(const SessionHead& head, const stdfs::path& projectDir,
                                            const std::vector<HeadArtifact>& recorded,
                                            const std::vector<ArtifactRef>& artifacts) {
  const stdfs::path dir = DefaultLayout(SessionsRoot(projectDir), head.SessionID).Artifacts;
  std::unordered_map<std::string_view, std::string_view> hashes;
  hashes.reserve(recorded.size());
  for (const HeadArtifact& h : recorded) hashes.try_emplace(h.Name, h.Hash);
  for (const ArtifactRef& a : artifacts) {
    auto it = hashes.find(a.Name);
    const char* why = nullptr;
    if (it == hashes.end()) {
      why = " was not written by talmo (artifacts count only when the program writes them, or records them as "
            "submitted with their content's digest)";
    } else if (it->second != a.Hash) {
      const bool own = ProgramArtifact(a.Name) && std::any_of(head.Artifacts.begin(), head.Artifacts.end(),
                                                              [&](const HeadArtifact& h) { return h.Name == a.Name; });
      why = own ? " differs from what talmo wrote there" : " differs from the content whose digest was submitted for it";
    }
    if (why == nullptr) continue;
    return base::Fail(base::Error("session " + head.SessionID + "'s artifact " + base::text::Quote(a.Name) + " in " +
                                      dir.string() + why + "; remove it from that directory and run the command again",
                                  base::ErrorKind::kInvalid));
  }
  return {};
}

base::Result<void> RequireInputHashes(std::string_view sessionID, const stdfs::path& projectDir,
                                      const std::vector<PermissionDecision>& decisions) {
  for (const PermissionDecision& d : decisions) {
    const char* why = d.InputHash.empty()                 ? " has no input_hash"
                      : d.InputHash != sha256Hex(d.Input) ? "'s input_hash is not the digest of its input"
                                                          : nullptr;
    if (why == nullptr) continue;
    return base::Fail(base::Error("session " + std::string(sessionID) + "'s " +
                                      LostDecisionName(d.ID, d.EventType, d.Action) + why +
                                      " (talmo's recorders always write it); it cannot be certified; " +
                                      AbandonSessionHint(projectDir, sessionID),
                                  base::ErrorKind::kInvalid));
  }
  return {};
}

base::Result<void> StartSessionHead(const SessionDirLayout& layout, const stdfs::path& projectDir,
                                    std::string_view sessionID, const Event& first, std::string_view policyDigest,
                                    std::string_view recordDigest) {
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
  // Each head file is one session's: what a start killed half-way left is removed by the next.
  if (auto path = SessionHeadPath(sessionID)) base::fs::SweepInterruptedAtomicWrites(path->parent_path());
  return WriteSessionHead(head);
}

std::string LostDecisionName(std::string_view id, std::string_view eventType, std::string_view action) {
  return "decision " + base::text::Quote(id) + " (" + std::string(eventType) + ", " + std::string(action) + ")";
}

bool HeadOfProject(const SessionHead& head, const stdfs::path& projectDir) {
  auto project = ResolvedProject(projectDir);
  if (!project) return false;
  if (!head.ProjectDir.empty()) return head.ProjectDir == *project;
  const stdfs::path dir(head.SessionDir);
  if (dir.is_absolute()) {
    const stdfs::path own = stdfs::path(*project) / ".talmo" / "sessions" / head.SessionID;
    auto resolved = base::fs::ResolveAllLinks(dir.lexically_normal().string());
    return dir.lexically_normal() == own || (resolved && stdfs::path(*resolved) == own);
  }
  auto active = RecordedActiveSession(projectDir);
  return active && *active && **active == head.SessionID;
}

namespace {

base::Error ForeignHeadError(const SessionHead& head, const stdfs::path& projectDir) {
  const std::string owner = !head.ProjectDir.empty() ? head.ProjectDir : head.SessionDir;
  return base::Error("session " + head.SessionID + " is not a session of " + projectDir.string() +
                         (owner.empty() ? std::string() : " (its recorded head names " + owner + ")") +
                         ": nothing is recorded into it from here",
                     base::ErrorKind::kInvalid);
}

}  // namespace

std::optional<std::string> UncertifiableSession(std::string_view sessionID, const stdfs::path& projectDir,
                                                base::Clock& clock) {
  const std::string said = "session " + std::string(sessionID) + " cannot be certified: ";
  const SessionDirLayout layout = DefaultLayout(SessionsRoot(projectDir), sessionID);
  // A failure here leaves the intent to the next recorder, which settles it too.
  (void)SettleSessionHead(layout, sessionID, clock.Now());
  auto head = ReadSessionHead(sessionID);
  if (!head || !*head) return std::nullopt;
  if ((*head)->PolicyDigest.empty() || (*head)->RecordDigest.empty()) {
    return said + "it was started by an earlier version of talmo, and its recorded head" + HeadWhere(sessionID) +
           " holds no digest of the session's policy and record, so neither can be checked; " +
           AbandonSessionHint(projectDir, sessionID);
  }
  if ((*head)->LostRecords > 0) return said + "it " + LostRecordsText(**head) + "; " + AbandonSessionHint(projectDir, sessionID);
  return std::nullopt;
}

base::Result<bool> NoteLostRecord(std::string_view sessionID, const stdfs::path& projectDir, LostRecord lost) {
  return ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        if (head.LostRecords == 0) head.FirstLost = std::move(lost);
        if (head.LostRecords < kMaxHeadCount) ++head.LostRecords;
        return true;
      },
      &projectDir);
}

base::Error NoteLostDecision(std::string_view sessionID, const stdfs::path& projectDir, std::string_view what,
                             const base::Error& cause, base::SysTime now) {
  auto noted = NoteLostRecord(sessionID, projectDir, LostRecord{base::FormatRFC3339(now), std::string(what), cause.Text()});
  if (!noted) {
    return base::Wrap("decision not recorded, and the lost record could not be noted either (" + noted.error().Text() +
                          ")",
                      cause);
  }
  // A session without a head has nowhere to note it; what failed says enough.
  if (!*noted) return cause;
  return base::Wrap(std::string(kLostNoted), cause);
}

base::Error LostDecisionError(std::string_view sessionID, const stdfs::path& projectDir, std::string_view what,
                              bool announced, const base::Result<void>& finished, const base::Error& cause,
                              base::SysTime now) {
  if (!announced) return NoteLostDecision(sessionID, projectDir, what, cause, now);
  if (!finished) {
    return base::Wrap("decision not recorded, and the lost record could not be noted now (" + finished.error().Text() +
                          "); its intent stays in the session's head, where the next recording or the commit notes it",
                      cause);
  }
  return base::Wrap(std::string(kLostNoted), cause);
}

base::Result<void> RecordHeadArtifact(std::string_view sessionID, std::string_view name, std::string_view hash) {
  TALMO_TRY(ChangeHead(sessionID, [&](SessionHead& head) -> base::Result<bool> {
    auto it = std::find_if(head.Artifacts.begin(), head.Artifacts.end(),
                           [&](const HeadArtifact& a) { return a.Name == name; });
    if (it == head.Artifacts.end()) {
      head.Artifacts.push_back(HeadArtifact{std::string(name), std::string(hash)});
    } else {
      it->Hash = std::string(hash);
    }
    return true;
  }));
  return {};
}

base::Result<void> CheckSubmittedArtifactName(std::string_view name) {
  const char* why = nullptr;
  if (!base::fs::IsSafePathElement(name)) {
    why = " is not one file name of the session's artifacts directory (no \"/\", \"\\\", NUL, \".\" or \"..\")";
  } else if (name.size() > kMaxArtifactNameBytes) {
    why = " is longer than a file name may be (255 bytes)";
  } else if (!base::text::IsValidUTF8(name)) {
    // Recorded, it would read as another name (U+FFFD) than the file submitted.
    why = " is not valid UTF-8";
  } else if (ProgramArtifact(name)) {
    why = " is the name of an artifact talmo writes itself";
  }
  if (why == nullptr) return {};
  // A long name is cut in the message: the agent sent it, and it says nothing more at full length.
  const std::string shown = name.size() > 80 ? std::string(name.substr(0, 80)) + "..." : std::string(name);
  return base::Fail(base::Error("artifact name " + base::text::Quote(shown) + why +
                                    "; submit the artifact under a plain file name of its own",
                                base::ErrorKind::kInvalid));
}

base::Result<void> CheckSubmittedArtifactClass(std::string_view artifactClass) {
  if (artifactClass != kBeadsArtifactClass) return {};
  return base::Fail(base::Error("artifact class " + base::text::Quote(artifactClass) +
                                    " is the class of the work-item snapshot talmo records itself; submit the "
                                    "artifact with another class",
                                base::ErrorKind::kInvalid));
}

bool ProgramArtifact(std::string_view name) { return name == kBeadsSnapshotArtifact; }

base::Result<stdfs::path> SubmittedArtifactsPath(std::string_view sessionID) {
  auto head = SessionHeadPath(sessionID);
  if (!head) return base::Fail(head.error());
  return head->parent_path() / (std::string(sessionID) + ".artifacts");
}

base::Result<std::string> EncodeSubmittedArtifact(const HeadArtifact& artifact) {
  auto line = base::json::Encode(artifact);
  if (!line) return base::Fail(line.error());
  line->push_back('\n');
  return line;
}

namespace {

// The first `n` bytes of a regular file (fewer when it is shorter). Unlike base::fs::ReadFile,
// bytes past `n` are no error: a submission appends there before the head anchors them.
base::Result<std::string> ReadPrefix(const stdfs::path& path, size_t n) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error(path.string() + ": not a regular file", base::ErrorKind::kInvalid));
  // No more than the file holds is taken: the head's count bounds `n`, not the memory it asks for.
  n = std::min(n, static_cast<size_t>(st.st_size));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd.get(), out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::ErrnoError("read " + path.string(), errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

bool IsDigestText(std::string_view hash) {
  return hash.starts_with(kDigestPrefix) && base::crypto::IsSha256Hex(hash.substr(kDigestPrefix.size()));
}

}  // namespace

base::Result<std::vector<HeadArtifact>> DecodeSubmittedArtifacts(std::string_view text,
                                                                 const SubmittedArtifacts& anchor) {
  auto refuse = [](std::string why) { return base::Fail(base::Error(std::move(why), base::ErrorKind::kInvalid)); };
  if (static_cast<int64_t>(text.size()) != anchor.Size) {
    return refuse("it holds " + std::to_string(text.size()) + " bytes where the head anchors " +
                  std::to_string(anchor.Size));
  }
  if (!text.empty() && !text.ends_with('\n')) return refuse("its last line is not whole");
  std::vector<HeadArtifact> out;
  std::string fold;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::string where = "line " + std::to_string(out.size() + 1);
    if (static_cast<int64_t>(out.size()) >= anchor.Count) return refuse("it holds more lines than the head anchors");
    auto a = base::json::Decode<HeadArtifact>(line);
    if (!a) return refuse(where + ": " + a.error().Text());
    if (auto named = CheckSubmittedArtifactName(a->Name); !named) return refuse(where + ": " + named.error().Text());
    if (!IsDigestText(a->Hash)) return refuse(where + ": " + base::text::Quote(a->Hash) + " is not a digest text");
    fold = FoldDecisionLine(fold, line);
    out.push_back(std::move(*a));
  }
  if (static_cast<int64_t>(out.size()) != anchor.Count) return refuse("it holds fewer lines than the head anchors");
  if (fold != anchor.Hash) return refuse("its lines are not those the head anchors");
  return out;
}

base::Result<bool> RecordSubmittedArtifact(std::string_view sessionID, std::string_view name, std::string_view hash) {
  TALMO_TRY(CheckSubmittedArtifactName(name));
  auto path = SubmittedArtifactsPath(sessionID);
  if (!path) return base::Fail(path.error());
  return ChangeHead(sessionID, [&](SessionHead& head) -> base::Result<bool> {
    if (hash.empty()) return false;
    auto line = EncodeSubmittedArtifact(HeadArtifact{std::string(name), std::string(hash)});
    if (!line) return base::Fail(line.error());
    const SubmittedArtifacts was = head.Submitted.value_or(SubmittedArtifacts{});
    auto fd = base::fs::OpenAppend(*path, 0600);
    if (!fd) return base::Fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path->string(), errno));
    if (!S_ISREG(st.st_mode) || st.st_size < was.Size) {
      return base::Fail(base::Error("the list of artifacts submitted to session " + head.SessionID + " (" +
                                        path->string() + ") holds less than its recorded head anchors; nothing more "
                                        "is recorded into it, and the session cannot be certified; " +
                                        AbandonSessionHint({}, head.SessionID),
                                    base::ErrorKind::kInvalid));
    }
    // What a submission stopped before its head update appended is dropped: the head never took it.
    if (::ftruncate(fd->get(), static_cast<off_t>(was.Size)) != 0) {
      return base::Fail(base::ErrnoError("truncate " + path->string(), errno));
    }
    TALMO_TRY(base::fs::WriteAll(fd->get(), *line, *path));
    base::fs::DurableStep("artifact listed");
    head.Submitted = SubmittedArtifacts{was.Count + 1, was.Size + static_cast<int64_t>(line->size()),
                                        FoldDecisionLine(was.Hash, std::string_view(*line).substr(0, line->size() - 1))};
    return true;
  });
}

base::Result<std::vector<HeadArtifact>> ReadRecordedArtifacts(const SessionHead& head, const stdfs::path& projectDir) {
  // A head of the previous release lists the agent's submissions among the program's own: only the
  // names the program writes are its own, every other entry a submission made before the list.
  std::vector<HeadArtifact> out, earlier;
  for (const HeadArtifact& a : head.Artifacts) (ProgramArtifact(a.Name) ? out : earlier).push_back(a);
  if (!head.Submitted && earlier.empty()) return out;
  auto path = SubmittedArtifactsPath(head.SessionID);
  if (!path) return base::Fail(path.error());
  // Its anchored bytes only: what follows is an append whose head update has not come (yet).
  auto submitted = [&]() -> base::Result<std::vector<HeadArtifact>> {
    if (!head.Submitted) return earlier;
    auto text = ReadPrefix(*path, static_cast<size_t>(head.Submitted->Size));
    if (!text) return base::Fail(text.error());
    auto listed = DecodeSubmittedArtifacts(*text, *head.Submitted);
    if (!listed) return listed;
    listed->insert(listed->begin(), earlier.begin(), earlier.end());
    return listed;
  }();
  if (!submitted) {
    return base::Fail(base::Error("the list of artifacts submitted to session " + head.SessionID + " (" +
                                      path->string() + ") does not hold what its recorded head" +
                                      HeadWhere(head.SessionID) + " anchors (" + submitted.error().Text() +
                                      "); it cannot be certified; " + AbandonSessionHint(projectDir, head.SessionID),
                                  base::ErrorKind::kInvalid));
  }
  // One entry a name: the program's own first, then each submitted name's latest digest.
  std::unordered_set<std::string> seen;
  for (const HeadArtifact& a : out) seen.insert(a.Name);
  std::vector<HeadArtifact> latest;
  for (auto it = submitted->rbegin(); it != submitted->rend(); ++it) {
    if (seen.insert(it->Name).second) latest.push_back(std::move(*it));
  }
  out.insert(out.end(), std::make_move_iterator(latest.rbegin()), std::make_move_iterator(latest.rend()));
  return out;
}

base::Result<std::pair<std::vector<Event>, std::string>> ReadSessionFiles(const SessionDirLayout& layout) {
  auto events = readEventLogLocked(layout.EventLog);
  if (!events) return base::Fail(events.error());
  for (size_t i = 0; i < events->size(); ++i) (*events)[i].Index = static_cast<int64_t>(i);
  TALMO_TRY(BuildEventLog(*events));
  const stdfs::path decisionsPath = DecisionsPath(layout);
  auto decisionsText = base::fs::ReadFile(decisionsPath);
  std::string decisions;
  if (decisionsText) {
    decisions = std::move(*decisionsText);
  } else if (!decisionsText.error().Is(base::ErrorKind::kNotFound)) {
    return base::Fail(decisionsText.error());
  }
  return std::pair(std::move(*events), std::move(decisions));
}

namespace {

void NoteLost(SessionHead& head, LostRecord lost) {
  if (head.LostRecords == 0) head.FirstLost = std::move(lost);
  if (head.LostRecords < kMaxHeadCount) ++head.LostRecords;
}

void EndCall(SessionHead& head, std::string_view id) {
  std::erase_if(head.Calls, [&](const HeadCall& c) { return c.ID == id; });
}

// "<state>/talmo/sessions/<session id>.calls": the lock files of the session's calls in flight.
base::Result<stdfs::path> CallsDir(std::string_view sessionID) {
  auto head = SessionHeadPath(sessionID);
  if (!head) return base::Fail(head.error());
  return head->parent_path() / (std::string(sessionID) + ".calls");
}

base::Result<stdfs::path> CallLockPath(std::string_view sessionID, std::string_view id) {
  if (!IsCallID(id)) return base::Fail(base::Error("a guard call of another form", base::ErrorKind::kInvalid));
  auto dir = CallsDir(sessionID);
  if (!dir) return base::Fail(dir.error());
  return *dir / std::string(id);
}

// Removes the lock files no call listed in the head owns whose lock is free: what a guard killed
// between making its lock and listing its call left.
void SweepStrayCallLocks(const SessionHead& head) {
  auto dir = CallsDir(head.SessionID);
  std::error_code ec;
  if (!dir) return;
  for (auto it = stdfs::directory_iterator(*dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!IsCallID(id) || std::any_of(head.Calls.begin(), head.Calls.end(), [&](const HeadCall& c) {
          return c.ID == id;
        })) {
      continue;
    }
    base::Fd fd(::open(it->path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    auto free = fd.get() >= 0 ? base::fs::TryLockFd(fd.get(), base::fs::LockMode::kExclusive, it->path())
                              : base::Result<bool>(false);
    if (free && *free) ::unlink(it->path().c_str());
  }
}

// Whether the process that began the call has ended: its lock file is gone, or its lock can be
// taken (the lock file then goes too). A lock that cannot be looked at counts as held.
bool CallEnded(std::string_view sessionID, const HeadCall& call) {
  auto path = CallLockPath(sessionID, call.ID);
  if (!path) return false;
  base::Fd fd(::open(path->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT;
  auto free = base::fs::TryLockFd(fd.get(), base::fs::LockMode::kExclusive, *path);
  if (!free || !*free) return false;
  ::unlink(path->c_str());
  return true;
}

// Each call listed whose process ended without recording its decision is a lost record: its
// caller got no answer and may have gone on. The call of an intent left behind is settled with
// the intent (TakeMatchedFiles), which may hold its whole record. True when any was.
bool SettleEndedCalls(SessionHead& head, std::string_view sessionID, base::SysTime now) {
  const size_t before = head.Calls.size();
  std::erase_if(head.Calls, [&](const HeadCall& c) {
    if (head.Pending && head.Pending->Call == c.ID) return false;
    if (!CallEnded(sessionID, c)) return false;
    NoteLost(head, LostRecord{base::FormatRFC3339(now), "a guard call (begun " + c.At + ")",
                              "its guard was stopped before it recorded its decision", true});
    return true;
  });
  return head.Calls.size() != before;
}

// The head takes what the files hold once they match it (nothing past it but what an intent
// announced): the content a rewrite left, and the records of an intent left behind. An intent the
// files do not hold whole is a lost record: its recorder ended before it answered (or could not
// finish), so what its caller went on to do is not known.
void TakeMatchedFiles(SessionHead& head, const HeadComparison& c, const std::vector<Event>& events,
                      std::string_view decisions, base::SysTime now) {
  if (c.PendingEvent) {
    head.EventIndex = events.back().Index;
    head.ChainHash = events.back().Hash;
  }
  SetDecisions(head, decisions);
  if (head.Pending && c.PendingLost) {
    NoteLost(head, LostRecord{base::FormatRFC3339(now), IntentName(*head.Pending),
                              c.PendingEvent ? "its event was appended, but not its decision line"
                                             : "nothing it announced was appended",
                              true});
  }
  // The call the intent recorded ends with it (taken in whole, or counted lost once), its lock
  // file with it: its guard stopped or failed before the head update that ends it.
  if (head.Pending && !head.Pending->Call.empty()) {
    EndCall(head, head.Pending->Call);
    if (auto lock = CallLockPath(head.SessionID, head.Pending->Call)) ::unlink(lock->c_str());
  }
  head.Pending.reset();
  head.Rewriting.reset();
}

base::Result<int64_t> FileSize(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return static_cast<int64_t>(st.st_size);
  if (errno == ENOENT) return int64_t{0};
  return base::Fail(base::ErrnoError("stat " + path.string(), errno));
}

// The digest an intent holds of a decision line (without its line feed).
std::string DecisionLineDigest(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line.empty() ? std::string() : sha256Hex(line);
}

}  // namespace

base::Result<bool> AnnounceSessionAppend(const SessionDirLayout& layout, std::string_view sessionID,
                                         const ChainTail& before, const Event& added, std::string_view decisionLine,
                                         std::string_view what, std::string_view call, base::SysTime now) {
  const std::optional<stdfs::path> project = ProjectOfLayout(layout);
  bool announced = false;
  auto changed = ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        if (auto committing = CommittedElsewhere(sessionID)) {
          return base::Fail(base::Error(*committing + "; run the action again once the commit is done",
                                        base::ErrorKind::kInvalid));
        }
        if (head.Rewound) return false;
        SettleEndedCalls(head, sessionID, now);
        auto decisionsSize = FileSize(DecisionsPath(layout));
        if (!decisionsSize) return base::Fail(decisionsSize.error());
        // The usual case, read from the files' last lines only: they end where the head does.
        const bool atHead = !head.Pending && !head.Rewriting && before.Verified &&
                            before.NextIndex == head.EventIndex + 1 && before.PrevHash == head.ChainHash &&
                            *decisionsSize == head.DecisionsSize;
        if (!atHead) {
          // Otherwise the whole files say whether they match the head (with what an append
          // stopped before its head update, or a stopped rewrite, left), lack what it recorded,
          // or hold records no recorder announced. The event log's lock is held here, so an
          // intent found is one its recorder left behind.
          auto files = ReadSessionFiles(layout);
          if (!files) return base::Fail(files.error());
          const auto& [events, decisions] = *files;
          const HeadComparison c = CompareWithHead(head, events, decisions);
          if (!c.Extends()) {
            head.Rewound = HeadRewind{base::FormatRFC3339(now), c.EventsMissing, c.EventsReplaced,
                                      c.DecisionsMissing, c.DecisionsReplaced};
            head.Pending.reset();
            return true;
          }
          TALMO_TRY(RequireComparedAtHead(head, c, project.value_or(stdfs::path())));
          TakeMatchedFiles(head, c, events, decisions, now);
        }
        TALMO_TRY(InjectedHeadFault("intent written", sessionID));
        head.Pending =
            HeadIntent{added.Index, added.Hash, DecisionLineDigest(decisionLine), std::string(what), std::string(call)};
        announced = true;
        return true;
      },
      project ? &*project : nullptr);
  if (!changed) return base::Fail(changed.error());
  return announced;
}

base::Result<void> FinishSessionAppend(const SessionDirLayout& layout, std::string_view sessionID, const Event& added,
                                       bool eventWritten, std::string_view decisionWritten, std::string_view cause,
                                       base::SysTime now) {
  const std::optional<stdfs::path> project = ProjectOfLayout(layout);
  TALMO_TRY(ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        // Resolved already (a rewind found, or another process took it) or never announced.
        if (!head.Pending || head.Pending->EventIndex != added.Index || head.Pending->EventHash != added.Hash) {
          return false;
        }
        TALMO_TRY(InjectedHeadFault("record finished", sessionID));
        const HeadIntent intent = std::move(*head.Pending);
        head.Pending.reset();
        if (!intent.Call.empty()) EndCall(head, intent.Call);
        if (!eventWritten) return true;  // nothing appended: nothing lost, the caller answers deny
        head.EventIndex = added.Index;
        head.ChainHash = added.Hash;
        std::string_view line = decisionWritten;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (!line.empty()) {
          head.DecisionsHash = FoldDecisionLine(head.DecisionsHash, line);
          ++head.DecisionCount;
          head.DecisionsSize += static_cast<int64_t>(decisionWritten.size());
        } else if (!intent.DecisionLineHash.empty()) {
          NoteLost(head, LostRecord{base::FormatRFC3339(now), IntentName(intent), std::string(cause), false});
        }
        return true;
      },
      project ? &*project : nullptr));
  return {};
}

base::Result<void> SettleSessionHead(const SessionDirLayout& layout, std::string_view sessionID, base::SysTime now) {
  // Only a head that holds something to settle costs more than reading it.
  auto peek = ReadSessionHead(sessionID);
  if (!peek) return base::Fail(peek.error());
  if (!*peek || (!(*peek)->Pending && !(*peek)->Rewriting && (*peek)->Calls.empty())) return {};
  struct stat st {};
  if (::lstat(layout.EventLog.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The lock every recorder holds from its intent to its head update: an intent found under it
  // was left behind.
  EventLogAppender appender(layout.EventLog, layout.HashChain);
  TALMO_TRY(appender.Lock());
  struct Unlock {
    EventLogAppender& appender;
    ~Unlock() { appender.Unlock(); }
  } unlock{appender};
  const std::optional<stdfs::path> project = ProjectOfLayout(layout);
  TALMO_TRY(ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        bool changed = false;
        if (!head.Rewound && (head.Pending || head.Rewriting)) {
          auto files = ReadSessionFiles(layout);
          if (!files) return base::Fail(files.error());
          const auto& [events, decisions] = *files;
          const HeadComparison c = CompareWithHead(head, events, decisions);
          // Files that do not match are refused by RequireMatchesHead, with what they lack or add.
          if (c.Matches()) {
            TakeMatchedFiles(head, c, events, decisions, now);
            changed = true;
          }
        }
        return SettleEndedCalls(head, sessionID, now) || changed;
      },
      project ? &*project : nullptr));
  return {};
}

GuardCall::~GuardCall() {
  if (lock_.get() < 0) return;
  // Out of the head first, then the lock: a call listed with its lock free counts as ended. A
  // write that fails once is tried again: a call left listed would read as a lost record.
  auto end = [&] {
    return ChangeHead(
        session_,
        [&](SessionHead& head) -> base::Result<bool> {
          const size_t before = head.Calls.size();
          EndCall(head, id_);
          if (head.Calls.size() == before) return false;
          TALMO_TRY(InjectedHeadFault("call ended", session_));
          return true;
        },
        &project_);
  };
  if (!end()) (void)end();
  ::unlink(lockPath_.c_str());
}

base::Result<std::optional<GuardCall>> BeginGuardCall(std::string_view sessionID, const stdfs::path& projectDir,
                                                      base::SysTime now) {
  auto bytes = base::crypto::RandomBytes(8);
  if (!bytes) return base::Fail(bytes.error());
  GuardCall call;
  call.session_ = std::string(sessionID);
  call.id_ = base::encoding::HexEncode(*bytes);
  call.project_ = projectDir;
  auto path = CallLockPath(sessionID, call.id_);
  if (!path) return base::Fail(path.error());
  call.lockPath_ = std::move(*path);
  // Made and locked under the head's lock, before the head lists it: every sweep of stray lock
  // files runs under that lock too, so none finds this one unlisted and free while it lasts.
  auto makeLock = [&]() -> base::Result<void> {
    auto open = [&] {
      return base::Fd(::open(call.lockPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    };
    call.lock_ = open();
    if (call.lock_.get() < 0 && errno == ENOENT) {
      TALMO_TRY(base::fs::EnsurePrivateDir(call.lockPath_.parent_path().parent_path()));
      TALMO_TRY(base::fs::EnsurePrivateDir(call.lockPath_.parent_path()));
      call.lock_ = open();
    }
    if (call.lock_.get() < 0) return base::Fail(base::ErrnoError("create " + call.lockPath_.string(), errno));
    base::fs::DurableStep("call lock made");
    return base::fs::LockFd(call.lock_.get(), base::fs::LockMode::kExclusive, call.lockPath_);
  };
  // A call that begins while the session is held for a commit waits for the commit's end, within
  // the lock wait: it is never recorded into the session past the commit's cut.
  base::Fd commit;
  bool waited = false;
  if (auto committing = CommittedElsewhere(sessionID, &commit)) {
    if (auto ended = base::fs::LockFd(commit.get(), base::fs::LockMode::kShared, CommitLockPath(sessionID).value());
        !ended) {
      return base::Fail(base::Wrap(*committing, ended.error()));
    }
    commit.Reset();
    waited = true;
  }
  // The commit waited for may have certified the session: then the user's record no longer names
  // it active (the pointer in the working tree does not decide), and nothing is recorded into it
  // past its cut.
  auto committedMeanwhile = [&]() -> std::optional<std::string> {
    if (!waited) return std::nullopt;
    auto recorded = RecordedActiveSession(projectDir);
    if (recorded && *recorded && **recorded == sessionID) return std::nullopt;
    return "session " + std::string(sessionID) +
           " was committed while this call waited for the commit, and nothing is recorded into it after the "
           "commit's cut; run the action again (it is recorded into the next session once one is started)";
  };
  auto listed = ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        if (auto committing = CommittedElsewhere(sessionID)) {
          return base::Fail(base::Error(*committing + "; run the action again once the commit is done",
                                        base::ErrorKind::kInvalid));
        }
        if (auto committed = committedMeanwhile()) return base::Fail(base::Error(*committed, base::ErrorKind::kInvalid));
        SettleEndedCalls(head, sessionID, now);
        SweepStrayCallLocks(head);
        if (head.Calls.size() >= kMaxCalls) {
          return base::Fail(base::Error("session " + std::string(sessionID) + " has " + std::to_string(kMaxCalls) +
                                            " guard calls in flight",
                                        base::ErrorKind::kInvalid));
        }
        TALMO_TRY(makeLock());
        TALMO_TRY(InjectedHeadFault("call marked", sessionID));
        head.Calls.push_back(HeadCall{call.id_, base::FormatRFC3339(now)});
        return true;
      },
      &projectDir);
  if (!listed || !*listed) {
    ::unlink(call.lockPath_.c_str());
    call.lock_.Reset();  // not listed: nothing to take out of the head
    if (!listed) return base::Fail(listed.error());
    return std::optional<GuardCall>();
  }
  return std::optional<GuardCall>(std::move(call));
}

base::Result<void> RequireNoCallInFlight(const SessionHead& head) {
  if (head.Calls.empty()) return {};
  const HeadCall& call = head.Calls.front();
  // Who holds the call's lock: the guard process, named with its state, so a stopped one is seen.
  std::optional<base::fs::LockHolder> holder;
  if (auto path = CallLockPath(head.SessionID, call.ID)) {
    base::Fd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) holder = base::fs::FindLockHolder(fd.get());
  }
  std::string by, way = "run the command again once the coding agent's guard has answered";
  if (holder) {
    const std::string pid = std::to_string(holder->Pid);
    by = " by guard " + base::fs::DescribeLockHolder(holder);
    if (holder->State == "stopped" || holder->State == "traced") {
      way = "continue it (kill -CONT " + pid + ") so it answers, or end it (kill -KILL " + pid +
            "; a call ended before its record is a lost record, and the session then cannot be certified), then "
            "run the command again";
    } else {
      way = "run the command again once it has answered (or end it: kill -KILL " + pid +
            "; a call ended before its record is a lost record, and the session then cannot be certified)";
    }
  }
  return base::Fail(base::Error("session " + head.SessionID + " has a guard call in flight (begun at " + call.At +
                                    ")" + by + ", whose decision is not recorded yet; " + way,
                                base::ErrorKind::kInvalid));
}

base::Result<void> BeginDecisionsRewrite(const SessionDirLayout& layout, std::string_view sessionID,
                                         std::string_view before, std::string_view after, base::SysTime now) {
  TALMO_TRY(ChangeHead(sessionID, [&](SessionHead& head) -> base::Result<bool> {
    auto files = ReadSessionFiles(layout);
    if (!files) return base::Fail(files.error());
    // The decisions about to be rewritten are judged as the caller read them, under its lock.
    const std::vector<Event>& events = files->first;
    const HeadComparison c = CompareWithHead(head, events, before);
    TALMO_TRY(RequireComparedAtHead(head, c, ProjectOfLayout(layout).value_or(stdfs::path())));
    TakeMatchedFiles(head, c, events, before, now);
    head.Rewriting = FoldDecisions(after);
    return true;
  }));
  return {};
}

base::Result<void> RecordRewrittenDecisions(std::string_view sessionID, std::string_view after) {
  TALMO_TRY(ChangeHead(sessionID, [&](SessionHead& head) -> base::Result<bool> {
    if (head.Rewound) return false;
    SetDecisions(head, after);
    head.Rewriting.reset();
    return true;
  }));
  return {};
}

base::Result<base::Fd> LockSessionHead(std::string_view sessionID) {
  auto path = SessionHeadPath(sessionID);
  if (!path) return base::Fail(path.error());
  return LockHead(*path);
}

CommitHold::~CommitHold() {
  if (lock_.get() < 0) return;
  std::lock_guard lock(g_holds_mu);
  g_holds.erase(session_);
}

base::Result<CommitHold> HoldSessionForCommit(const SessionDirLayout& layout, std::string_view sessionID,
                                              base::SysTime now) {
  auto path = CommitLockPath(sessionID);
  if (!path) return base::Fail(path.error());
  TALMO_TRY(base::fs::EnsurePrivateDir(path->parent_path()));
  // The file stays when the commit ends: a lock file removed could be reopened by one process and
  // made anew by another, each then locking a file of its own.
  auto fd = base::fs::OpenLocked(*path, O_RDWR | O_CREAT, 0600, base::fs::LockMode::kExclusive);
  if (!fd) return base::Fail(base::Wrap("hold session " + std::string(sessionID) + " for the commit", fd.error()));
  CommitHold hold;
  hold.session_ = std::string(sessionID);
  hold.lock_ = std::move(*fd);
  {
    std::lock_guard lock(g_holds_mu);
    g_holds.insert(hold.session_);
  }
  // No call begins from here: those in flight end (recorded, or taken out) within the wait.
  const auto deadline = base::RealClock().Monotonic() + base::fs::LockWait();
  for (;;) {
    // An intent a stopped recorder left is settled with its call (taken in, or a lost record);
    // one that cannot be is left to the commit's check, which names why.
    (void)SettleSessionHead(layout, sessionID, now);
    // Read under the head's lock: a call that was being marked when the hold was taken (it saw no
    // commit under that lock) is in the head by then, and every later one sees the hold.
    auto seen = [&]() -> base::Result<std::optional<SessionHead>> {
      auto barrier = LockSessionHead(sessionID);
      if (!barrier) return base::Fail(barrier.error());
      return ReadSessionHead(sessionID);
    }();
    if (!seen) return base::Fail(seen.error());
    if (!*seen) return hold;
    std::erase_if((*seen)->Calls, [&](const HeadCall& c) { return (*seen)->Pending && (*seen)->Pending->Call == c.ID; });
    if ((*seen)->Calls.empty()) return hold;
    if (base::RealClock().Monotonic() >= deadline) {
      auto inFlight = RequireNoCallInFlight(**seen);
      return base::Fail(inFlight.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<stdfs::path> NearestRecordedProject(const stdfs::path& dir) {
  // Links resolved once for the whole path: each directory above is then its own record key.
  stdfs::path at(base::fs::RepositoryRecordKey(dir));
  for (;;) {
    auto record = ActivePathOfKey(at.string());
    if (!record) return std::nullopt;
    struct stat st {};
    if (::lstat(record->c_str(), &st) == 0) return at;
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
}

base::Result<std::optional<std::string>> RecordedActiveSession(const stdfs::path& projectDir) {
  auto path = ActivePath(projectDir);
  if (!path) return base::Fail(path.error());
  auto text = base::fs::ReadFile(*path, kHeadFileLimit);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  std::string_view id = base::text::TrimSpace(*text);
  if (!IsSessionID(id)) return base::Fail(base::Error(path->string() + ": not a session id", base::ErrorKind::kInvalid));
  return std::optional<std::string>(std::string(id));
}

base::Result<void> RecordActiveSession(const stdfs::path& projectDir, std::string_view sessionID) {
  auto path = ActivePath(projectDir);
  if (!path) return base::Fail(path.error());
  TALMO_TRY(base::fs::EnsurePrivateDir(path->parent_path()));
  return base::fs::WriteFileAtomic(*path, std::string(sessionID) + "\n", 0600);
}

base::Result<void> ClearRecordedActiveSession(const stdfs::path& projectDir, std::string_view sessionID) {
  // A start killed while it wrote the record left its temporary file and no record to clear.
  if (auto path = ActivePath(projectDir)) base::fs::SweepInterruptedAtomicWrites(path->parent_path());
  auto recorded = RecordedActiveSession(projectDir);
  if (!recorded || !*recorded || **recorded != sessionID) return {};
  auto path = ActivePath(projectDir);
  if (!path) return base::Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + path->string(), errno));
  return {};
}

}  // namespace talmo::vuz_core
