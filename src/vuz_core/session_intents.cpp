// The head's side of an append: the intent a recorder writes before it appends, the head update
// after it, and the settling of what stopped recorders left; a rewrite of the decisions file.
#include "vuz_core/session_intents.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/event_log.h"
#include "vuz_core/session_head_internal.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

namespace {

DecisionsRewrite FoldDecisions(std::string_view content) {
  SessionHead h;
  SetDecisions(h, content);
  return DecisionsRewrite{h.DecisionCount, h.DecisionsHash, h.DecisionsSize};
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

base::Result<bool> AnnounceSessionAppend(const SessionDirLayout& layout, std::string_view sessionID,
                                         const ChainTail& before, const Event& added, std::string_view decisionLine,
                                         std::string_view what, std::string_view call, base::SysTime now) {
  const std::optional<stdfs::path> project = ProjectOfLayout(layout);
  bool announced = false;
  auto changed = ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        TALMO_TRY(RequireOpenToRecords(head));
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
        // Nothing appended: the call stays listed, and its guard ends it, keeping a denial the
        // engine made as a lost record in the same write (GuardCall::EndLost).
        if (!eventWritten) return true;
        if (!intent.Call.empty()) EndCall(head, intent.Call);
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
}  // namespace talmo::vuz_core
