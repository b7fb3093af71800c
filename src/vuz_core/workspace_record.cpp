// Recording events and decisions, the decisions file, minting event bundles, committing, the
// artifact collection and the work-item steps of commit.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/bounded_tasks.h"
#include "base/file_lock.h"
#include "base/crypto.h"
#include "base/file_ops.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "beads/beads.h"
#include "vuz_core/digest.h"
#include "vuz_core/session_head.h"
#include "vuz_core/utf8.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace {

constexpr int kDecisionsMode = 0600;

void SanitizeDecision(PermissionDecision& d) {
  for (std::string* s : {&d.ID, &d.Timestamp, &d.EventType, &d.Action, &d.Input, &d.PolicyHash, &d.MatchedRule,
                         &d.InputHash, &d.DecisionHash, &d.ApproverID, &d.Kind, &d.EventBundleHash}) {
    MakeValidUTF8(*s);
  }
  for (ResourceRef& r : d.ResourcesUsed) {
    MakeValidUTF8(r.Kind);
    MakeValidUTF8(r.ID);
    MakeValidUTF8(r.Ref);
  }
}

// What identifies a recorded decision: its compact JSON without the hashes that come later (the
// decision hash, known once its event is linked, and the minted event-bundle hash). It is also
// exactly the payload of the decision's event.
std::string DecisionKey(PermissionDecision d) {
  d.DecisionHash.clear();
  d.EventBundleHash.clear();
  auto json = MarshalDecision(d);
  return json ? std::move(*json) : std::string();
}

// Pairs decisions read from a file with the ones held in memory: each held decision is taken at
// most once, equal ones in order.
class DecisionMatcher {
 public:
  explicit DecisionMatcher(const std::vector<PermissionDecision>& held) : used_(held.size(), false) {
    for (size_t i = 0; i < held.size(); ++i) byKey_[DecisionKey(held[i])].push_back(i);
  }
  // The index of the held decision `d` stands for, or nullopt.
  std::optional<size_t> Take(const PermissionDecision& d) {
    auto it = byKey_.find(DecisionKey(d));
    if (it == byKey_.end() || it->second.empty()) return std::nullopt;
    size_t i = it->second.front();
    it->second.pop_front();
    used_[i] = true;
    return i;
  }
  bool Used(size_t i) const { return used_[i]; }

 private:
  std::unordered_map<std::string, std::deque<size_t>> byKey_;
  std::vector<bool> used_;
};

// Readies a decision for recording (text made valid UTF-8, an empty policy hash filled with
// `policyHash`) and returns its event: the decision's type, its compact JSON as the payload.
base::Result<Event> DecisionEvent(PermissionDecision& d, const std::string& policyHash) {
  SanitizeDecision(d);
  if (d.PolicyHash.empty()) d.PolicyHash = policyHash;
  auto payload = MarshalDecision(d);
  if (!payload) return base::Fail(payload.error());
  Event e;
  e.Type = d.EventType;
  e.Payload = std::move(*payload);
  return e;
}

// A decisions-file line: the decision without its decision hash (see RecordDecision).
base::Result<std::string> DecisionLine(PermissionDecision d) {
  d.DecisionHash.clear();
  auto json = MarshalDecision(d);
  if (!json) return base::Fail(json.error());
  json->push_back('\n');
  return json;
}

base::Result<std::vector<PermissionDecision>> ParseDecisions(std::string_view content) {
  std::vector<PermissionDecision> out;
  // A carriage return before a line feed is white space to the decoder.
  for (std::string_view line : base::text::NonEmptyLines(base::text::TrimSpace(content))) {
    auto d = DecodeDecision(line);
    if (!d) return base::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// The payload members the work-item steps read: an optional "id" string, an optional "args"
// object and an optional "name" string. nullopt when the payload is not such an object.
struct BeadPayload {
  std::string id;
  std::optional<std::string> argsID;  // "args"."id" when it is a string
  std::string name;
};

std::optional<BeadPayload> DecodeBeadPayload(std::string_view payload, bool withName) {
  auto v = base::json::Parse(payload);
  if (!v || !v->is_object()) return std::nullopt;
  BeadPayload out;
  if (!base::json::DecodeField(*v, "id", out.id)) return std::nullopt;
  if (withName && !base::json::DecodeField(*v, "name", out.name)) return std::nullopt;
  if (const auto* args = base::json::FindMember(*v, "args"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    if (const auto* id = base::json::FindMember(*args, "id"); id != nullptr && id->is_string()) {
      out.argsID = id->get<std::string>();
    }
  }
  return out;
}

std::string BeadOf(const BeadPayload& p) {
  if (!p.id.empty()) return p.id;
  return p.argsID.value_or("");
}

std::string LostWhat(const PermissionDecision& d) { return LostDecisionName(d.ID, d.EventType, d.Action); }

// How an intent names an event recorded alone, should it be lost.
std::string EventWhat(const Event& e) { return "event " + std::to_string(e.Index) + " (" + e.Type + ")"; }

// The end of an append after its event line was written: the head takes what was written, and a
// decision line that failed after its event (`decisionLine`) is a lost record, noted with the
// intent's end (`announced`; without an intent in the head, noted on its own). The error is the
// lost record's, else the hash-chain line's (`appended`).
base::Result<void> EndAppend(const SessionDirLayout& layout, std::string_view sessionID,
                             const stdfs::path& projectDir, const Event& added, bool announced, bool withDecision,
                             const std::string& decisionText, const base::Result<void>& decisionLine,
                             const base::Result<void>& appended, std::string_view what, base::SysTime now) {
  // Between the append and the head's update: a durable step the tests stop at.
  base::fs::DurableStep("record appended");
  const bool lost = withDecision && !decisionLine;
  base::Result<void> finished;
  // Not taken into the head is as a kill here: the intent it holds settles the append.
  if (announced) {
    finished = FinishSessionAppend(layout, sessionID, added, true, decisionText,
                                   lost ? decisionLine.error().Text() : std::string(), now);
  }
  if (lost) {
    return base::Fail(LostDecisionError(sessionID, projectDir, what, announced, finished, decisionLine.error(), now));
  }
  // A hash-chain line that failed and whose event line could not be taken back: the decision is
  // recorded as decided, and the answer must follow what the record says.
  if (!appended && withDecision) {
    base::log::Default().Warn("decision recorded without its hash-chain line",
                              {{"decision", std::string(what)}, {"cause", appended.error().Text()}});
    return {};
  }
  return appended;
}

// The append every recorder makes under the event log's exclusive lock, after the tail `before`:
// the head takes the intent first (what it cannot hold is not appended), then the event line goes
// in, then the decision line (`writeDecision`, null for an event alone). A failure before the
// event's line is written appends nothing and loses nothing, and half a record is taken back:
// `undo` then takes the event back out of what the caller holds in memory (true once its decision
// was added there too). Then the head takes what was written (EndAppend).
base::Result<void> AppendAnnounced(const SessionDirLayout& layout, std::string_view sessionID,
                                   const stdfs::path& projectDir, EventLogAppender& appender, const ChainTail& before,
                                   const Event& added, std::string_view line, std::string_view intendedLine,
                                   std::string_view what, std::string_view call, base::Clock& clock,
                                   const std::function<base::Result<void>(std::string*)>& writeDecision,
                                   const std::function<void(bool)>& undo) {
  auto announced = AnnounceSessionAppend(layout, sessionID, before, added, intendedLine, what, call, clock.Now());
  if (!announced) {
    undo(false);
    return base::Fail(announced.error());
  }
  bool written = false;
  auto appended = appender.WriteLocked(line, added.Hash, added.Index, &written);
  if (!written) {
    undo(false);
    if (*announced) (void)FinishSessionAppend(layout, sessionID, added, false, "", "", clock.Now());
    return appended;
  }
  base::fs::DurableStep("event appended");
  // Once the event is in the log the decision is recorded: its line goes to the decisions file
  // (still under the event log's lock, so the files list decisions in chain order) even when the
  // hash-chain line failed.
  std::string decisionText;
  base::Result<void> decisionLine;
  if (writeDecision) {
    decisionLine = writeDecision(&decisionText);
    // Half a record is taken back: nothing recorded, nothing lost (the guard answers deny).
    if (!decisionLine && decisionText.empty() && appender.UndoLastWrite()) {
      undo(true);
      if (*announced) (void)FinishSessionAppend(layout, sessionID, added, false, "", "", clock.Now());
      return decisionLine;
    }
  }
  return EndAppend(layout, sessionID, projectDir, added, *announced, static_cast<bool>(writeDecision), decisionText,
                   decisionLine, appended, what, clock.Now());
}

}  // namespace

// ---- Recording ------------------------------------------------------------------------------

base::Result<const ChainTail*> Workspace::lockChainTail() {
  TALMO_TRY(appender_.Lock());
  auto tail = appender_.ReadTail();
  if (!tail || (*tail)->Verified) {
    if (!tail) appender_.Unlock();
    return tail;
  }
  // A torn or edited end: the chain is rebuilt from the whole files as a load does (a torn end
  // cut off first) and the event follows that chain. Should the rebuild fail, it follows the
  // chain held in memory, so a running session still records.
  appender_.Unlock();
  if (cutTornEnds(layout_, clock_->Now())) (void)syncFromFiles();
  TALMO_TRY(appender_.Lock());
  tail = appender_.ReadTail();
  if (!tail) appender_.Unlock();
  return tail;
}

base::Result<void> Workspace::recordEventLocked(Event e, PermissionDecision* decision, std::string_view call) {
  // The payload is checked and compacted before the event enters the chain (AddEventLine): what
  // the chain holds is then exactly what the event log line holds, and a payload the log cannot
  // take changes nothing.
  MakeValidUTF8(e.Type);
  MakeValidUTF8(e.Timestamp);
  auto tail = lockChainTail();
  if (!tail) return base::Fail(tail.error());
  struct Unlock {
    EventLogAppender& appender;
    ~Unlock() { appender.Unlock(); }
  } unlock{appender_};
  // Other processes may have appended since this workspace last wrote: the event goes after the
  // last line the files hold.
  const ChainTail at = **tail;  // a copy: the append changes the appender's own
  auto line = at.Verified ? builder_.AddEventLineAt(std::move(e), at.NextIndex, at.PrevHash)
                          : builder_.AddEventLine(std::move(e));
  if (!line) return base::Fail(line.error());
  const Event added = builder_.Events().back();
  std::string intendedLine;
  const std::string what = decision != nullptr ? LostWhat(*decision) : EventWhat(added);
  if (decision != nullptr) {
    auto text = DecisionLine(*decision);
    if (!text) {
      builder_.UndoLastEvent(false);
      return base::Fail(text.error());
    }
    intendedLine = std::move(*text);
  }
  std::function<base::Result<void>(std::string*)> writeDecision;
  if (decision != nullptr) {
    writeDecision = [&](std::string* written) {
      decision->DecisionHash = added.Hash;
      builder_.AddLoadedDecision(std::move(*decision));
      return appendDecision(builder_.Bundle().PermissionDecisions.back(), written);
    };
  }
  return AppendAnnounced(layout_, sessionID_, projectDir_, appender_, at, added, *line, intendedLine, what, call,
                         *clock_, writeDecision, [&](bool withDecision) { builder_.UndoLastEvent(withDecision); });
}

base::Result<void> Workspace::RecordEvent(Event e, std::string_view call) {
  std::lock_guard lock(mu_);
  return recordEventLocked(std::move(e), nullptr, call);
}

base::Result<void> Workspace::RecordDecision(PermissionDecision d, std::string_view call) {
  std::lock_guard lock(mu_);
  auto e = DecisionEvent(d, policy_ ? policy_->Hash : builder_.Bundle().PolicyHash);
  if (!e) return base::Fail(e.error());
  return recordEventLocked(std::move(*e), &d, call);
}

namespace {

// Where writes into a session's directory are checked from, no link followed below it: the
// project holding ".talmo/sessions/<id>", else the session's own directory.
stdfs::path WriteAnchor(const SessionDirLayout& layout) { return ProjectOfLayout(layout).value_or(layout.Root); }

// `written` (when given) receives the line once it is in the file.
base::Result<void> AppendDecisionLine(const SessionDirLayout& layout, const PermissionDecision& d,
                                      std::string* written = nullptr) {
  const stdfs::path path = DecisionsPath(layout);
  auto json = DecisionLine(d);
  if (!json) return base::Fail(json.error());
  // Under the exclusive lock: a rewrite in another process (which replaces the file under the
  // same lock) either sees this line or happens before it and is then appended to.
  auto fd = base::fs::OpenLocked(path, O_WRONLY | O_APPEND | O_CREAT, kDecisionsMode, base::fs::LockMode::kExclusive,
                                 WriteAnchor(layout));
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  base::Result<void> wrote;
  if (int err = base::fs::InjectedWriteFault("decision line"); err != 0) {
    wrote = base::Fail(base::ErrnoError("write " + path.string(), err));
  } else {
    wrote = base::fs::WriteAll(fd->get(), *json, path);
  }
  if (!wrote) {
    // Part of a line written is cut back, so the file never ends inside a line.
    (void)::ftruncate(fd->get(), st.st_size);
    return wrote;
  }
  if (written) *written = *json;
  if (fd->Close() != 0) return base::Fail(base::ErrnoError("close " + path.string(), errno));
  return {};
}

}  // namespace

base::Result<void> Workspace::appendDecision(const PermissionDecision& d, std::string* written) {
  return AppendDecisionLine(layout_, d, written);
}

base::Result<std::vector<PermissionDecision>> readDecisions(const stdfs::path& path) {
  auto content = base::fs::ReadFileShared(path);
  if (!content) {
    if (content.error().Is(base::ErrorKind::kNotFound)) return std::vector<PermissionDecision>{};
    return base::Fail(content.error());
  }
  return ParseDecisions(*content);
}

base::Result<void> Workspace::rewriteDecisions() {
  // Under the event log's lock, as every append is, so the session's head follows the rewrite.
  TALMO_TRY(appender_.Lock());
  struct Unlock {
    EventLogAppender& appender;
    ~Unlock() { appender.Unlock(); }
  } unlock{appender_};
  const stdfs::path path = DecisionsPath(layout_);
  auto fd = base::fs::OpenLocked(path, O_RDWR | O_CREAT, kDecisionsMode, base::fs::LockMode::kExclusive,
                                 WriteAnchor(layout_));
  if (!fd) return base::Fail(fd.error());
  auto content = base::fs::ReadAll(fd->get(), path);
  if (!content) return base::Fail(content.error());

  // The file as it stands now, line by line: a line that is one of our decisions is replaced by
  // our (minted) form; a line we do not hold (appended by another process since the load, or
  // one that does not decode) stays as it is, in its place; our decisions without a line follow.
  const auto& held = builder_.Bundle().PermissionDecisions;
  DecisionMatcher matcher(held);
  std::string out;
  for (std::string_view line : base::text::NonEmptyLines(*content)) {
    auto onDisk = DecodeDecision(line);
    std::optional<size_t> match = onDisk ? matcher.Take(*onDisk) : std::nullopt;
    if (!match) {
      out.append(line).push_back('\n');
      continue;
    }
    auto json = DecisionLine(held[*match]);
    if (!json) return base::Fail(json.error());
    out.append(*json);
  }
  for (size_t i = 0; i < held.size(); ++i) {
    if (matcher.Used(i)) continue;
    auto json = DecisionLine(held[i]);
    if (!json) return base::Fail(json.error());
    out.append(*json);
  }
  // A rewrite must not make rewound decisions look recorded; the head notes the new content
  // before the file is replaced, so a process stopped in between leaves a session that extends it.
  TALMO_TRY(BeginDecisionsRewrite(layout_, sessionID_, *content, out, clock_->Now()));
  // Replaced through a temporary file while the old file's lock is held: appenders waiting for
  // the lock find the path renamed and open the new file.
  TALMO_TRY(base::fs::WriteFileAtomicUnder(WriteAnchor(layout_), path, out, kDecisionsMode));
  if (testStep_) testStep_("decisions rewritten");
  return RecordRewrittenDecisions(sessionID_, out);
}

base::Result<void> Workspace::MintEventBundles(const base::Context& ctx, const MintFunc& mint, size_t in_flight) {
  std::lock_guard lock(mu_);
  if (decisionsLoadError_) {
    // Its damaged lines are not held in memory; rewriting would erase them.
    return base::Fail(base::Wrap("decisions file " + DecisionsPath(layout_).string() +
                                     " could not be read when the session was loaded and is left unchanged",
                                 *decisionsLoadError_));
  }
  // Copies taken before any call: the calls run beside each other, and the builder is changed
  // only on this thread once they are all back.
  struct Job {
    size_t index;
    PermissionDecision decision;
    std::optional<base::Result<std::string>> got;
  };
  std::vector<Job> jobs;
  const auto& held = builder_.Bundle().PermissionDecisions;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].EventBundleHash.empty()) jobs.push_back(Job{i, held[i], std::nullopt});
  }
  base::RunInOrderBounded(jobs.size(), in_flight, [&](size_t j) {
    jobs[j].got = mint(ctx, jobs[j].decision);
    return jobs[j].got->has_value() && !jobs[j].got->value().empty();
  });
  // Every hash that came back is kept, so a retry mints only what is still missing; the failure
  // reported is the first in recording order, as a run one call at a time would have met it.
  std::optional<base::Error> first;
  for (Job& job : jobs) {
    if (!job.got) continue;  // not started: an earlier call failed
    const std::string& id = job.decision.ID;
    if (!*job.got) {
      if (!first) first = base::Wrap("mint event bundle for decision " + id, job.got->error());
    } else if (job.got->value().empty()) {
      if (!first) first = base::Error("mint event bundle for decision " + id + ": server returned no bundle hash");
    } else {
      builder_.SetEventBundleHash(job.index, ValidUTF8(**job.got));
    }
  }
  if (first) return base::Fail(std::move(*first));
  return rewriteDecisions();
}

// ---- Artifacts -------------------------------------------------------------------------------

std::string inferArtifactClass(std::string_view name) {
  using base::text::HasSuffix;
  // Every such name is of the work items' class; the evidence tool refuses a submission of one, so
  // only talmo's own snapshot carries it.
  if (HasSuffix(name, ".beads.json")) return std::string(kBeadsArtifactClass);
  if (HasSuffix(name, ".diff") || HasSuffix(name, ".patch")) return "diff";
  if (HasSuffix(name, ".json") || HasSuffix(name, ".md")) return "report";
  if (HasSuffix(name, ".m4v") || HasSuffix(name, ".mp4")) return "media";
  return "snapshot";
}

namespace {

// Each file of the artifacts directory `dir` that counts (as collectArtifacts says), in name
// order, open for reading.
using ArtifactFileFunc =
    std::function<base::Result<void>(const std::string& name, const stdfs::path& path, int fd, const struct stat& st)>;

base::Result<void> ForEachArtifactFile(const stdfs::path& dir, const ArtifactFileFunc& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return {};
    return base::Fail(base::ErrnoError("open " + dir.string(), errno));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return base::Fail(base::ErrnoError("readdirent " + dir.string(), errno));
      break;
    }
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());

  // Links are followed only to regular files that stay inside the artifacts directory: a link
  // planted there must not publish a file from elsewhere as evidence.
  char realDir[PATH_MAX];
  if (::realpath(dir.c_str(), realDir) == nullptr) return base::Fail(base::ErrnoError("resolve " + dir.string(), errno));
  const std::string inside = std::string(realDir) + "/";
  for (const std::string& name : names) {
    // The temporary file of talmo's own snapshot, which a write stopped before its rename leaves:
    // never an artifact (its name is listed in the head before it is written).
    if (base::fs::IsAtomicWriteTemp(name) && name.size() == kBeadsSnapshotArtifact.size() + 17 &&
        name.starts_with(kBeadsSnapshotArtifact)) {
      continue;
    }
    const stdfs::path path = dir / name;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) return base::Fail(base::ErrnoError("lstat " + path.string(), errno));
    if (S_ISDIR(lst.st_mode)) continue;
    stdfs::path target = path;
    if (S_ISLNK(lst.st_mode)) {
      char real[PATH_MAX];
      if (::realpath(path.c_str(), real) == nullptr) continue;  // dangling or looping
      if (!std::string_view(real).starts_with(inside)) continue;
      target = real;
    } else if (!S_ISREG(lst.st_mode)) {
      continue;  // a FIFO, socket or device is never opened
    }
    int raw;
    do {
      raw = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
    base::Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
    if (!S_ISREG(st.st_mode)) continue;
    // A submission never takes such a name: read with U+FFFD it would pass for another file's.
    if (!base::text::IsValidUTF8(name)) {
      return base::Fail(base::Error("artifact file " + base::text::Quote(name) + " in " + dir.string() +
                                        " has a name that is not valid UTF-8, so no artifact of that name is ever "
                                        "recorded; remove it from that directory and run the command again",
                                    base::ErrorKind::kInvalid));
    }
    TALMO_TRY(fn(name, path, fd.get(), st));
  }
  return {};
}

ArtifactRef ArtifactOf(const std::string& name, const stdfs::path& path, std::string hash, int64_t size) {
  ArtifactRef a;
  a.Name = name;
  a.Path = ValidUTF8(path.string());
  a.Class = inferArtifactClass(name);
  a.Hash = std::move(hash);
  a.Size = size;
  return a;
}

// What one commit copies of its artifacts' data into the user's state at most: past it the
// commit is refused, saying so, rather than held while the disk fills.
constexpr int64_t kMaxCommitCopyBytes = int64_t{4} << 30;

// What one commit copies and hashes may still take: data bytes, and bytes as the files measure
// them (a hole is hashed as the zeros it reads as, so its time grows with its size too).
struct CopyBudget {
  int64_t Data = kMaxCommitCopyBytes;
  int64_t Apparent = kMaxCommitCopyBytes;
};

// Copies the file open as `from` into `to` (an unnamed file of the user's state in `store`), its
// holes left holes as the file system reports them (SEEK_DATA, SEEK_HOLE; where it reports none,
// the whole file is data), the digest text and size of what was copied. `budget` is what the
// commit may still copy, less what this copies.
base::Result<std::pair<std::string, int64_t>> CopyHashing(int from, int to, const stdfs::path& shown,
                                                          const stdfs::path& store, CopyBudget& budget,
                                                          std::string_view wayOn) {
  auto over = [&](std::string_view what) {
    return base::Fail(base::Error(
        "the session's artifacts hold more than " + std::to_string(kMaxCommitCopyBytes) + " bytes " +
            std::string(what) + " (reached at " + shown.string() +
            "), more than one commit copies into the user's state, so it cannot be certified; keep large outputs "
            "out of a session's artifacts; " + std::string(wayOn),
        base::ErrorKind::kInvalid));
  };
  // Measured before a byte is read: a file of holes is refused as fast as one of data.
  struct stat st {};
  if (::fstat(from, &st) != 0) return base::Fail(base::ErrnoError("stat " + shown.string(), errno));
  if (st.st_size > budget.Apparent) return over("as their sizes measure them, holes included");
  auto copyError = [&](int err) {
    // The copy goes into the user's state: a full disk there is that file system's, not the artifact's.
    if (err == ENOSPC || err == EDQUOT) {
      return base::Fail(base::ErrnoError("copy " + shown.string() + " into the user's state at " + store.string() +
                                             ": the file system holding it is full; free space there, then run "
                                             "the command again",
                                         err));
    }
    return base::Fail(base::ErrnoError("copy " + shown.string(), err));
  };
  constexpr size_t kPiece = size_t{1} << 20;
  static const std::string kZeros(kPiece, '\0');
  std::string buf(kPiece, '\0');
  base::crypto::Sha256 digest;
  auto hashZeros = [&](int64_t n) {
    budget.Apparent -= n;
    for (; n > 0 && budget.Apparent >= 0; n -= static_cast<int64_t>(kPiece)) {
      digest.Update(std::string_view(kZeros).substr(0, static_cast<size_t>(std::min<int64_t>(n, kPiece))));
    }
  };
  int64_t at = 0;
  for (bool eof = false; !eof;) {
    // The next run of data and where it ends; none left: the rest to the file's end is a hole.
    off_t data = ::lseek(from, at, SEEK_DATA);
    off_t hole = -1;
    if (data < 0 && errno == ENXIO) {
      const off_t end = ::lseek(from, 0, SEEK_END);
      if (end < 0) return base::Fail(base::ErrnoError("read " + shown.string(), errno));
      if (end > at) hashZeros(end - at);
      if (budget.Apparent < 0) return over("as their sizes measure them, holes included");
      at = std::max<int64_t>(at, end);
      break;
    }
    if (data < 0) {
      data = at;  // no hole reporting here: read as data until the end
    } else {
      hole = ::lseek(from, data, SEEK_HOLE);
    }
    if (data > at) hashZeros(data - at);
    if (budget.Apparent < 0) return over("as their sizes measure them, holes included");
    at = data;
    while (hole < 0 || at < hole) {
      size_t want = kPiece;
      if (hole >= 0) want = static_cast<size_t>(std::min<int64_t>(hole - at, kPiece));
      const ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read " + shown.string(), errno));
      if (n == 0) {
        eof = true;
        break;
      }
      budget.Data -= n;
      budget.Apparent -= n;
      if (budget.Data < 0) return over("of data");
      if (budget.Apparent < 0) return over("as their sizes measure them, holes included");
      const std::string_view got(buf.data(), static_cast<size_t>(n));
      digest.Update(got);
      for (size_t done = 0; done < got.size();) {
        const ssize_t w = ::pwrite(to, got.data() + done, got.size() - done, static_cast<off_t>(at) + done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return copyError(errno);
        done += static_cast<size_t>(w);
      }
      at += n;
    }
  }
  if (::ftruncate(to, static_cast<off_t>(at)) != 0) return copyError(errno);
  return std::pair{DigestText(digest.Final()), at};
}

std::function<void(std::string_view)>& ArtifactPassHookRef() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void SetArtifactPassHook(std::function<void(std::string_view pass)> hook) { ArtifactPassHookRef() = std::move(hook); }

void ArtifactPass(std::string_view pass) {
  if (const auto& hook = ArtifactPassHookRef()) hook(pass);
}

base::Result<std::vector<ArtifactRef>> collectArtifacts(const stdfs::path& dir) {
  std::vector<ArtifactRef> out;
  TALMO_TRY(ForEachArtifactFile(
      dir, [&](const std::string& name, const stdfs::path& path, int fd, const struct stat& st) -> base::Result<void> {
        auto digest = fileHashFd(fd, path);
        if (!digest) return base::Fail(digest.error());
        out.push_back(ArtifactOf(name, path, std::move(*digest), static_cast<int64_t>(st.st_size)));
        return {};
      }));
  return out;
}

base::Result<void> Workspace::PinArtifacts() {
  std::lock_guard lock(mu_);
  ArtifactPass("pin");
  auto headPath = SessionHeadPath(sessionID_);
  if (!headPath) return base::Fail(headPath.error());
  const stdfs::path store = headPath->parent_path();
  std::vector<PinnedArtifact> pinned;
  std::vector<ArtifactRef> refs;
  CopyBudget budget;
  TALMO_TRY(ForEachArtifactFile(
      layout_.Artifacts,
      [&](const std::string& name, const stdfs::path& path, int fd, const struct stat&) -> base::Result<void> {
        auto copy = base::fs::OpenUnnamedFile(store);
        if (!copy) return base::Fail(copy.error());
        auto got = CopyHashing(fd, copy->get(), path, store, budget, AbandonSessionHint(projectDir_, sessionID_));
        if (!got) return base::Fail(got.error());
        refs.push_back(ArtifactOf(name, path, std::move(got->first), got->second));
        pinned.push_back(PinnedArtifact{refs.back(), std::make_shared<const base::Fd>(std::move(*copy))});
        return {};
      }));
  auto head = readHeadLocked();
  if (!head) return base::Fail(head.error());
  auto recorded = ReadRecordedArtifacts(*head, projectDir_);
  if (!recorded) return base::Fail(recorded.error());
  TALMO_TRY(RequireRecordedArtifacts(*head, projectDir_, *recorded, refs));
  pinned_ = std::move(pinned);
  return {};
}

std::vector<PinnedArtifact> Workspace::PinnedArtifacts() const {
  std::lock_guard lock(mu_);
  return pinned_.value_or(std::vector<PinnedArtifact>{});
}

base::Result<std::vector<ArtifactRef>> Workspace::artifactsLocked() const {
  if (!pinned_) return collectArtifacts(layout_.Artifacts);
  std::vector<ArtifactRef> out;
  out.reserve(pinned_->size());
  for (const PinnedArtifact& p : *pinned_) out.push_back(p.Ref);
  return out;
}

base::Result<void> Workspace::pinBytesLocked(const std::string& name, std::string_view bytes) {
  if (!pinned_) return {};
  auto headPath = SessionHeadPath(sessionID_);
  if (!headPath) return base::Fail(headPath.error());
  auto copy = base::fs::OpenUnnamedFile(headPath->parent_path());
  if (!copy) return base::Fail(copy.error());
  const stdfs::path path = layout_.Artifacts / name;
  TALMO_TRY(base::fs::WriteAll(copy->get(), bytes, path));
  PinnedArtifact p{ArtifactOf(name, path, sha256Hex(bytes), static_cast<int64_t>(bytes.size())),
                   std::make_shared<const base::Fd>(std::move(*copy))};
  auto at = std::lower_bound(pinned_->begin(), pinned_->end(), name,
                             [](const PinnedArtifact& a, const std::string& n) { return a.Ref.Name < n; });
  if (at != pinned_->end() && at->Ref.Name == name) {
    *at = std::move(p);
  } else {
    pinned_->insert(at, std::move(p));
  }
  return {};
}

// ---- Work items ----------------------------------------------------------------------------

std::vector<std::string> Workspace::relevantBeadIDsLocked() const {
  std::set<std::string> ids;
  for (const Event& e : builder_.Events()) {
    if (!e.Type.starts_with("beads.bd_")) continue;
    auto p = DecodeBeadPayload(e.Payload, false);
    if (!p) continue;
    std::string id = BeadOf(*p);
    if (!id.empty()) ids.insert(std::move(id));
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::string> Workspace::relevantBeadIDs() const {
  std::lock_guard lock(mu_);
  return relevantBeadIDsLocked();
}

std::map<std::string, std::vector<std::string>> Workspace::artifactBeadCausalityLocked() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string claim;
  for (const Event& e : builder_.Events()) {
    auto p = DecodeBeadPayload(e.Payload, true);
    if (!p) continue;
    if (e.Type.starts_with("beads.bd_claim")) {
      std::string id = BeadOf(*p);
      if (!id.empty()) claim = std::move(id);
    } else if (e.Type == "beads.bd_unclaim") {
      if (p->id == claim) claim.clear();
    } else if (e.Type == "artifact.submitted" && !claim.empty() && !p->name.empty()) {
      out[p->name].push_back(claim);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Workspace::artifactBeadCausality() const {
  std::lock_guard lock(mu_);
  return artifactBeadCausalityLocked();
}

base::Result<void> Workspace::snapshotRelevantBeads(const base::Context& ctx) {
  if (!beads::Resolve()) return {};
  struct Shown {
    std::string id;
    std::string raw;
  };
  std::vector<Shown> shown;
  for (const std::string& id : relevantBeadIDsLocked()) {
    std::string raw;
    if (beads::Show(ctx, projectDir_, id, &raw)) shown.push_back({id, std::move(raw)});
  }
  if (shown.empty()) return {};
  base::json::Writer w("  ");
  w.BeginObject().Key("beads").BeginArray();
  for (const auto& s : shown) {
    w.BeginObject().Member("id", s.id).Key("data").Raw(s.raw).EndObject();
  }
  w.EndArray().EndObject();
  auto json = std::move(w).Finish();
  if (!json) return base::Fail(json.error());
  // Artifacts count only when talmo recorded them: the head lists what the program writes before
  // it is written, and it is written whole or not at all (its temporary file is no artifact), so a
  // commit stopped at any of these writes leaves a session its resume certifies.
  TALMO_TRY(RecordHeadArtifact(sessionID_, kBeadsSnapshotArtifact, sha256Hex(*json)));
  TALMO_TRY(base::fs::WriteFileAtomic(layout_.Artifacts / kBeadsSnapshotArtifact, *json, 0600,
                                      base::fs::LinkPolicy::kReplaceLink, base::fs::Sync::kNone));
  // A commit that took the artifacts takes the snapshot as written, not as the file holds it later.
  return pinBytesLocked(std::string(kBeadsSnapshotArtifact), *json);
}

// ---- Torn ends -----------------------------------------------------------------------------

namespace {

constexpr const char* kBlank = " \t\r\n\f\v";

// True when the file may end inside a line: its last byte is not a line feed. A missing or
// empty file does not.
bool MayEndTorn(const stdfs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return false;
  char last = 0;
  return ::pread(fd.get(), &last, 1, st.st_size - 1) != 1 || last != '\n';
}

// Where the whole lines of `content` end: after its last line feed, or at its end when only
// blanks follow that.
size_t WholeLinesEnd(std::string_view content) {
  size_t nl = content.rfind('\n');
  size_t end = nl == std::string_view::npos ? 0 : nl + 1;
  return content.find_first_not_of(kBlank, end) == std::string_view::npos ? content.size() : end;
}

// Moves `end` back over the last lines before it for which `stale` holds (blank lines between
// them go too).
size_t DropStaleLines(std::string_view content, size_t end, const std::function<bool(std::string_view)>& stale) {
  for (;;) {
    size_t last = content.substr(0, end).find_last_not_of(kBlank);
    if (last == std::string_view::npos) return end;
    size_t start = content.rfind('\n', last);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (!stale(base::text::TrimSpace(content.substr(start, last + 1 - start)))) return end;
    end = start;
  }
}

// Cuts the file open as `fd` back to `end` bytes, the bytes cut kept in a copy beside it.
base::Result<void> CutEnd(int fd, const stdfs::path& path, std::string_view content, size_t end, base::SysTime now) {
  if (end == content.size()) return {};
  auto& ops = base::fs::DefaultFileOps();
  auto side = base::fs::SaveCutoff(ops, fd, path.string(), static_cast<int64_t>(end),
                                   static_cast<int64_t>(content.size()), now);
  if (!side) return base::Fail(base::Wrap("keep the cut-off end of " + path.string(), side.error()));
  TALMO_TRY(ops.Truncate(fd, static_cast<int64_t>(end)));
  base::log::Default().Warn("session file ended inside a line; cut off after the last whole line, the cut-off "
                            "bytes kept in a copy",
                            {{"file", path.string()}, {"copy", *side}, {"bytes", std::to_string(content.size() - end)}});
  return {};
}

// Opens an existing session file for cutting, under its exclusive lock; nullopt when it is missing.
base::Result<std::optional<base::Fd>> OpenForCut(const stdfs::path& path) {
  auto fd = base::fs::OpenLocked(path, O_RDWR, 0600, base::fs::LockMode::kExclusive);
  if (!fd) {
    if (fd.error().Is(base::ErrorKind::kNotFound)) return std::optional<base::Fd>();
    return base::Fail(fd.error());
  }
  return std::optional<base::Fd>(std::move(*fd));
}

}  // namespace

base::Result<void> cutTornEnds(const SessionDirLayout& layout, base::SysTime now) {
  const stdfs::path decisionsPath = DecisionsPath(layout);
  if (!MayEndTorn(layout.EventLog) && !MayEndTorn(layout.HashChain) && !MayEndTorn(decisionsPath)) return {};

  // The event log's exclusive lock is the one every writer of an event line and its hash-chain
  // line holds: under it no line is half-written by a live process. The decisions file has its own.
  auto log = OpenForCut(layout.EventLog);
  if (!log) return base::Fail(log.error());
  if (!*log) return {};  // the load reports the missing log
  auto content = base::fs::ReadAll((*log)->get(), layout.EventLog);
  if (!content) return base::Fail(content.error());
  const size_t logEnd = WholeLinesEnd(*content);
  // Damage before the last line is refused before anything is cut.
  auto kept = parseEventLog(std::string_view(*content).substr(0, logEnd));
  if (!kept) return base::Fail(base::Wrap(layout.EventLog.string(), kept.error()));
  TALMO_TRY(CutEnd((*log)->get(), layout.EventLog, *content, logEnd, now));
  const bool eventCut = logEnd < content->size();

  // Lines written for an event that was cut (its hash, its decision) name no event that stays:
  // they are cut with it, so the files still agree.
  std::set<std::string, std::less<>> hashes, payloads;
  for (const Event& e : *kept) {
    hashes.insert(e.Hash);
    payloads.insert(e.Payload);
  }
  auto chain = OpenForCut(layout.HashChain);
  if (!chain) return base::Fail(chain.error());
  if (*chain) {
    auto lines = base::fs::ReadAll((*chain)->get(), layout.HashChain);
    if (!lines) return base::Fail(lines.error());
    size_t end = WholeLinesEnd(*lines);
    if (eventCut) end = DropStaleLines(*lines, end, [&](std::string_view h) { return !hashes.contains(h); });
    TALMO_TRY(CutEnd((*chain)->get(), layout.HashChain, *lines, end, now));
  }

  auto decisions = OpenForCut(decisionsPath);
  if (!decisions) return base::Fail(decisions.error());
  if (*decisions) {
    auto lines = base::fs::ReadAll((*decisions)->get(), decisionsPath);
    if (!lines) return base::Fail(lines.error());
    size_t end = WholeLinesEnd(*lines);
    // A file damaged before its end is left to the load, which then holds none of its decisions.
    if (!ParseDecisions(std::string_view(*lines).substr(0, end))) return {};
    if (eventCut) {
      end = DropStaleLines(*lines, end, [&](std::string_view line) {
        auto d = DecodeDecision(line);
        return d && !payloads.contains(DecisionKey(*d));
      });
    }
    TALMO_TRY(CutEnd((*decisions)->get(), decisionsPath, *lines, end, now));
  }
  return {};
}

// ---- Appending without loading ----------------------------------------------------------------

namespace {

// Appends `e` (and `decision`'s line) to the session's files after the chain's tail, or writes
// nothing and asks for a load when the tail does not verify or the decisions file ends torn (a
// load cuts torn ends and rebuilds the chain from the whole log).
base::Result<SessionAppend> AppendAtTail(const SessionDirLayout& layout, std::string_view sessionID, Event e,
                                         const PermissionDecision* decision, base::Clock& clock,
                                         std::string_view call) {
  const stdfs::path decisionsPath = DecisionsPath(layout);
  struct stat st {};
  if (::stat(layout.EventLog.c_str(), &st) != 0) return SessionAppend::kNeedsLoad;  // the load reports it
  EventLogAppender appender(layout.EventLog, layout.HashChain);
  if (!appender.Lock()) return SessionAppend::kNeedsLoad;
  struct Unlock {
    EventLogAppender& appender;
    ~Unlock() { appender.Unlock(); }
  } unlock{appender};
  auto tail = appender.ReadTail();
  if (!tail || !(*tail)->Verified || MayEndTorn(decisionsPath)) return SessionAppend::kNeedsLoad;

  MakeValidUTF8(e.Type);
  MakeValidUTF8(e.Timestamp);
  if (e.Timestamp.empty()) e.Timestamp = base::FormatRFC3339(clock.Now());
  const ChainTail before = **tail;
  e.Index = before.NextIndex;
  std::string line;
  TALMO_TRY(LinkEvent(before.PrevHash, e, line));
  std::string intendedLine;
  if (decision != nullptr) {
    auto text = DecisionLine(*decision);
    if (!text) return base::Fail(text.error());
    intendedLine = std::move(*text);
  }
  const std::string what = decision != nullptr ? LostWhat(*decision) : EventWhat(e);
  std::function<base::Result<void>(std::string*)> writeDecision;
  if (decision != nullptr) {
    writeDecision = [&](std::string* written) { return AppendDecisionLine(layout, *decision, written); };
  }
  TALMO_TRY(AppendAnnounced(layout, sessionID, ProjectOfLayout(layout).value_or(layout.Root.parent_path()), appender,
                            before, e, line, intendedLine, what, call, clock, writeDecision, [](bool) {}));
  return SessionAppend::kRecorded;
}

// The layout and policy hash of a session whose record and policy read and decode as a load
// needs them; nullopt otherwise (the load then reports why).
std::optional<std::pair<SessionDirLayout, std::string>> SessionForAppend(const stdfs::path& sessionsDir,
                                                                        std::string_view sessionID) {
  if (!IsSessionID(sessionID)) return std::nullopt;
  SessionDirLayout layout = DefaultLayout(sessionsDir, sessionID);
  auto record = base::fs::ReadFile(layout.Session);
  if (!record || !DecodeBundle(*record)) return std::nullopt;
  auto policyText = base::fs::ReadFile(layout.Policy);
  if (!policyText) return std::nullopt;
  auto policy = DecodePolicy(*policyText);
  if (!policy) return std::nullopt;
  return std::pair(std::move(layout), std::move(policy->Hash));
}

}  // namespace

base::Result<SessionAppend> AppendSessionEvent(const stdfs::path& sessionsDir, std::string_view sessionID, Event e,
                                               base::Clock& clock, std::string_view call) {
  auto session = SessionForAppend(sessionsDir, sessionID);
  if (!session) return SessionAppend::kNeedsLoad;
  return AppendAtTail(session->first, sessionID, std::move(e), nullptr, clock, call);
}

base::Result<SessionAppend> AppendSessionDecision(const stdfs::path& sessionsDir, std::string_view sessionID,
                                                  PermissionDecision d, base::Clock& clock, std::string_view call) {
  auto session = SessionForAppend(sessionsDir, sessionID);
  if (!session) return SessionAppend::kNeedsLoad;
  auto e = DecisionEvent(d, session->second);
  if (!e) return base::Fail(e.error());
  return AppendAtTail(session->first, sessionID, std::move(*e), &d, clock, call);
}

// ---- Rebuilding from the files ----------------------------------------------------------------

base::Result<SessionBuilder> Workspace::rebuild(const Bundle& meta, std::vector<Event> events,
                                                std::vector<PermissionDecision> decisions, base::Clock& clock) {
  SessionBuilder b(meta.SessionID, meta.DVEID, meta.UserID, meta.ProjectID, clock);
  if (!meta.StartedAt.empty()) b.SetStartedAt(meta.StartedAt);
  b.SetPolicyHash(meta.PolicyHash);
  if (!meta.WorkspaceBaseHash.empty()) b.SetWorkspaceHashes(meta.WorkspaceBaseHash, meta.WorkspaceFinalHash);
  for (Event& e : events) {
    Event add;
    add.Timestamp = std::move(e.Timestamp);
    add.Type = std::move(e.Type);
    add.Payload = std::move(e.Payload);
    TALMO_TRY(b.AddEvent(std::move(add)));
  }
  // A decision's event carries the decision as recorded (no decision or event-bundle hash yet)
  // as its payload; the first such event not taken yet is that decision's.
  std::unordered_map<std::string, std::deque<size_t>> byPayload;
  for (size_t i = 0; i < decisions.size(); ++i) {
    byPayload[DecisionKey(decisions[i])].push_back(i);
    b.AddLoadedDecision(std::move(decisions[i]));
  }
  if (!byPayload.empty()) {
    for (const Event& e : b.Events()) {
      auto it = byPayload.find(e.Payload);
      if (it == byPayload.end() || it->second.empty()) continue;
      b.SetDecisionHash(it->second.front(), e.Hash);
      it->second.pop_front();
    }
  }
  for (const ArtifactRef& a : meta.Artifacts) b.AddArtifact(a);
  for (const ToolRun& t : meta.ToolRuns) b.AddToolRun(t);
  for (const MemvidRef& m : meta.MemvidRefs) b.AddMemvidRef(m);
  return b;
}

base::Result<void> Workspace::syncFromFiles() {
  auto events = readEventLog(layout_.EventLog);
  if (!events) return base::Fail(events.error());
  std::optional<base::Result<std::vector<PermissionDecision>>> decisions;
  if (!decisionsLoadError_) decisions = readDecisions(DecisionsPath(layout_));
  return syncFromContent(std::move(*events), std::move(decisions));
}

base::Result<void> Workspace::syncFromContent(std::vector<Event> events,
                                              std::optional<base::Result<std::vector<PermissionDecision>>> onDisk) {
  const Bundle& held = builder_.Bundle();
  std::vector<PermissionDecision> decisions = held.PermissionDecisions;
  // A decisions file that did not load at load time is left out (the session holds only the
  // decisions recorded since); otherwise the file's decisions, in its order, with what this
  // process minted.
  if (onDisk && *onDisk) {
    DecisionMatcher matcher(held.PermissionDecisions);
    decisions.clear();
    for (PermissionDecision& d : **onDisk) {
      if (auto i = matcher.Take(d); i && !held.PermissionDecisions[*i].EventBundleHash.empty()) {
        d.EventBundleHash = held.PermissionDecisions[*i].EventBundleHash;
      }
      decisions.push_back(std::move(d));
    }
    for (size_t i = 0; i < held.PermissionDecisions.size(); ++i) {
      if (!matcher.Used(i)) decisions.push_back(held.PermissionDecisions[i]);
    }
  }
  auto rebuilt = rebuild(held, std::move(events), std::move(decisions), *clock_);
  if (!rebuilt) return base::Fail(rebuilt.error());
  builder_ = std::move(*rebuilt);
  return {};
}

// ---- Commit --------------------------------------------------------------------------------

base::Result<SessionHead> Workspace::readHeadLocked() const {
  auto head = ReadSessionHead(sessionID_);
  if (!head) return base::Fail(head.error());
  if (!*head) {
    auto path = SessionHeadPath(sessionID_);
    return base::Fail(base::Error("session " + sessionID_ + " has no recorded head" +
                                      (path ? " (" + path->string() + ")" : std::string()) +
                                      ": it was started by an earlier version of talmo, or its head was deleted, "
                                      "and its files alone are not trusted, so it cannot be certified; " +
                                      AbandonSessionHint(projectDir_, sessionID_),
                                  base::ErrorKind::kNotFound));
  }
  return std::move(**head);
}

base::Result<void> Workspace::checkHeadLocked() {
  // What stopped recorders left is settled first: an intent taken in, or noted as a lost record
  // (as is a guard call whose process ended), which the hooks and status then say too. A failure
  // leaves it to the checks below to refuse.
  (void)SettleSessionHead(layout_, sessionID_, clock_->Now());
  // One cut: the event log's lock (no append under way) and the head's (no head change), the
  // files read under both and taken as the session's chain and decisions, then judged against
  // the head read under the same hold.
  TALMO_TRY(appender_.Lock());
  struct Unlock {
    EventLogAppender& appender;
    ~Unlock() { appender.Unlock(); }
  } unlock{appender_};
  auto headLock = LockSessionHead(sessionID_);
  if (!headLock) return base::Fail(headLock.error());
  auto files = ReadSessionFiles(layout_);
  if (!files) return base::Fail(files.error());
  std::string& decisions = files->second;
  std::optional<base::Result<std::vector<PermissionDecision>>> parsed;
  if (!decisionsLoadError_) parsed = ParseDecisions(decisions);
  TALMO_TRY(syncFromContent(std::move(files->first), std::move(parsed)));
  auto head = readHeadLocked();
  if (!head) return base::Fail(head.error());
  TALMO_TRY(RequireMatchesHead(*head, builder_.Events(), decisions, projectDir_));
  TALMO_TRY(RequireHeadDigests(*head, projectDir_, policyDigest_, recordDigest_));
  TALMO_TRY(RequireNoCallInFlight(*head));
  TALMO_TRY(RequireInputHashes(sessionID_, projectDir_, builder_.Bundle().PermissionDecisions));
  auto artifacts = artifactsLocked();
  if (!artifacts) return base::Fail(artifacts.error());
  auto recorded = ReadRecordedArtifacts(*head, projectDir_);
  if (!recorded) return base::Fail(recorded.error());
  return RequireRecordedArtifacts(*head, projectDir_, *recorded, *artifacts);
}

base::Result<void> Workspace::CheckHead() {
  std::lock_guard lock(mu_);
  return checkHeadLocked();
}

base::Result<void> Workspace::HoldForCommit(bool active) {
  {
    std::lock_guard lock(mu_);
    auto hold = HoldSessionForCommit(layout_, sessionID_, clock_->Now());
    if (!hold) return base::Fail(hold.error());
    hold_.emplace(std::move(*hold));
  }
  auto checked = active ? CheckActiveHead() : CheckHead();
  if (!checked) {
    std::lock_guard lock(mu_);
    hold_.reset();
  }
  return checked;
}

PointerVerdict JudgeSessionPointer(const stdfs::path& projectDir, const base::Result<std::string>& pointer) {
  PointerVerdict out;
  if (pointer) out.Session = *pointer;
  auto recorded = RecordedActiveSession(projectDir);
  if (!recorded) {
    out.Problem = "the user's record of this project's active session cannot be read (" + recorded.error().Text() + ")";
    return out;
  }
  // A session whose commit made its Git commit is active no more once no commit holds it, whether
  // that commit ended or was stopped before it removed the pointer and the record: nothing is
  // recorded into it past its cut, and its resume certifies what was cut.
  auto pastItsCommit = [&](const std::optional<SessionHead>& head) { return head && EndedByItsCommit(*head, projectDir); };
  if (*recorded) {
    auto head = ReadSessionHead(**recorded);
    if (head && pastItsCommit(*head)) recorded->reset();
  }
  if (!*recorded) {
    // The pointer alone names the session: only one of this project counts. One of another
    // repository is as no session here, and nothing is written into it from here.
    if (pointer) {
      auto head = ReadSessionHead(*pointer);
      if (head && pastItsCommit(*head)) out.Session.clear();
      if (head && *head && !HeadOfProject(**head, projectDir)) {
        const std::string& owner = !(*head)->ProjectDir.empty() ? (*head)->ProjectDir : (*head)->SessionDir;
        out.Session.clear();
        out.Problem = "the session pointer .talmo/active-session names session " + *pointer +
                      ", a session of another repository (its recorded head names " + owner +
                      "), not one of this repository";
      }
    }
    return out;
  }
  if (pointer && *pointer == **recorded) return out;
  out.Session = **recorded;
  const std::string& active = out.Session;
  std::string why;
  if (pointer) {
    why = "names session " + *pointer + ", not the active session " + active;
  } else if (pointer.error().Is(base::ErrorKind::kNotFound)) {
    // A commit certifying the session removes the pointer before the record: not a fault to mend.
    if (auto committing = SessionBeingCommitted(active)) {
      out.Problem = *committing + "; run the action again once the commit is done";
      return out;
    }
    why = "is missing while session " + active + " is active";
  } else {
    why = "is not valid (" + pointer.error().Text() + ") while session " + active + " is active";
  }
  out.Problem = "the session pointer .talmo/active-session " + why;
  return out;
}

base::Result<void> Workspace::CheckActiveHead() {
  // This session is the one the pointer named when it was loaded.
  PointerVerdict verdict = JudgeSessionPointer(projectDir_, sessionID_);
  if (verdict.Problem) return base::Fail(base::Error(*verdict.Problem, base::ErrorKind::kInvalid));
  return CheckHead();
}

base::Result<CommitResult> Workspace::Commit() {
  std::lock_guard lock(mu_);
  auto final = HashWorkspace(projectDir_);
  if (!final) return base::Fail(final.error());
  // What is signed is what the files hold, read as one cut with the head: they must still
  // extend the head the user's state recorded.
  TALMO_TRY(checkHeadLocked());
  builder_.SetWorkspaceHashes(baseHash_, final->Hash);

  (void)snapshotRelevantBeads(base::Context::Background());

  auto artifacts = artifactsLocked();
  if (!artifacts) return base::Fail(artifacts.error());
  // What is signed: every artifact one the program wrote (the snapshot above included).
  auto head = readHeadLocked();
  if (!head) return base::Fail(head.error());
  auto recorded = ReadRecordedArtifacts(*head, projectDir_);
  if (!recorded) return base::Fail(recorded.error());
  TALMO_TRY(RequireRecordedArtifacts(*head, projectDir_, *recorded, *artifacts));
  auto causes = artifactBeadCausalityLocked();
  const std::vector<std::string> relevant = relevantBeadIDsLocked();
  for (ArtifactRef& a : *artifacts) {
    if (a.Class == kBeadsArtifactClass) {
      a.CausedByBeadIDs = relevant;
    } else if (auto it = causes.find(a.Name); it != causes.end()) {
      a.CausedByBeadIDs = it->second;
    }
    builder_.AddArtifact(std::move(a));
  }

  if (!keyStore_) {
    base::Error cause = keyStoreError_.value_or(base::Error("no key store"));
    return base::Fail(base::Wrap("session " + sessionID_ + " has no signing key store", std::move(cause)));
  }
  TALMO_TRY(keyStore_->EnsureDefault());
  auto signer = keyStore_->DefaultSigner();
  if (!signer) return base::Fail(signer.error());
  auto finalized = builder_.Finalize(&*signer);
  if (!finalized) return base::Fail(finalized.error());

  auto bundleJSON = MarshalBundleIndent(finalized->Bundle);
  if (!bundleJSON) return base::Fail(bundleJSON.error());
  TALMO_TRY(base::fs::WriteFileNoFollow(layout_.Root / "bundle.json", *bundleJSON, 0600));
  if (const auto& sig = finalized->Bundle.Signature) {
    base::json::Writer w("  ");
    w.BeginObject().Member("algorithm", sig->Algorithm).Member("key_id", sig->KeyID).Member("value", sig->Value).EndObject();
    TALMO_TRY(base::fs::WriteFileNoFollow(layout_.Proofs / "signatures.json", w.str(), 0600));
  }

  CommitResult out;
  // Checked against the key that signed, not against the key file read again: the file lies in
  // the working tree and may have changed since.
  KeyResolver signedWith = [id = signer->KeyID(), pub = signer->Public()](std::string_view keyID) {
    return keyID == id ? std::optional<std::string>(pub) : std::nullopt;
  };
  out.Report = VerifyBundle(finalized->Bundle, signedWith, policy_ ? &*policy_ : nullptr, &finalized->Evidence,
                            *clock_);
  // Marked committed before the pointer goes: a commit killed from here on leaves a session that
  // takes no record past its cut, so its resume certifies what was cut. Held by a commit, the
  // session stays so, and active in the user's record, until that commit ends (CommitHold).
  if (hold_) {
    TALMO_TRY(hold_->Finalize(projectDir_, clock_->Now()));
  } else {
    TALMO_TRY(MarkSessionCommitted(sessionID_, projectDir_, clock_->Now()));
  }
  TALMO_TRY(clearActiveSession(projectDir_, sessionID_));
  if (!hold_) {
    TALMO_TRY(ClearRecordedActiveSession(projectDir_, sessionID_));
  }
  out.Bundle = std::move(finalized->Bundle);
  out.Evidence = std::move(finalized->Evidence);
  return out;
}

}  // namespace talmo::vuz_core
