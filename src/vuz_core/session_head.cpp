#include "vuz_core/session_head.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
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
}

namespace {

// The head files are small; a larger one is not ours.
constexpr size_t kHeadFileLimit = 64 * 1024;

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

std::string Plural(int64_t n, std::string_view what) {
  return std::to_string(n) + " recorded " + std::string(what) + (n == 1 ? "" : "s");
}

base::Result<stdfs::path> ActivePath(const stdfs::path& projectDir) {
  auto abs = base::fs::AbsPath(projectDir.string());
  if (!abs) return base::Fail(abs.error());
  // The same project reached through a link is the same project.
  auto resolved = base::fs::ResolveAllLinks(*abs);
  const std::string key = resolved ? *resolved : *abs;
  auto root = StateRoot();
  if (!root) return base::Fail(root.error());
  return *root / "active" / base::encoding::HexEncode(base::crypto::Sha256Sum(key));
}

}  // namespace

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
    return base::Fail(text.error());
  }
  auto head = base::json::Decode<SessionHead>(*text);
  if (!head) return base::Fail(base::Wrap(path->string(), head.error()));
  if (head->SchemaVersion != kSessionHeadSchema || head->SessionID != sessionID) {
    return base::Fail(base::Error(path->string() + ": not the head of session " + std::string(sessionID),
                                  base::ErrorKind::kInvalid));
  }
  return std::optional<SessionHead>(std::move(*head));
}

base::Result<void> WriteSessionHead(const SessionHead& head) {
  auto path = SessionHeadPath(head.SessionID);
  if (!path) return base::Fail(path.error());
  auto text = base::json::Encode(head, "  ");
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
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
  return DigestText(base::crypto::Sha256Sum(buf));
}

HeadComparison CompareWithHead(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions) {
  HeadComparison out;
  const int64_t recorded = head.EventIndex + 1;
  const auto held = static_cast<int64_t>(events.size());
  if (held < recorded) {
    out.EventsMissing = recorded - held;
  } else if (recorded > 0 && events[static_cast<size_t>(head.EventIndex)].Hash != head.ChainHash) {
    out.EventsReplaced = true;
  }
  int64_t count = 0;
  std::string fold;
  for (std::string_view line : base::text::NonEmptyLines(decisions)) {
    if (count < head.DecisionCount) fold = FoldDecisionLine(fold, line);
    ++count;
  }
  if (count < head.DecisionCount) {
    out.DecisionsMissing = head.DecisionCount - count;
  } else if (fold != head.DecisionsHash) {
    out.DecisionsReplaced = true;
  }
  return out;
}

base::Result<void> RequireExtendsHead(const SessionHead& head, const std::vector<Event>& events,
                                      std::string_view decisions) {
  HeadComparison c = CompareWithHead(head, events, decisions);
  std::string found;
  if (head.Rewound) {
    // What was missing when the rewind was found: evidence recorded since then went into the
    // rewound files, so putting the old files back cannot make the session whole.
    const HeadRewind& r = *head.Rewound;
    c = HeadComparison{r.EventsMissing, r.EventsReplaced, r.DecisionsMissing, r.DecisionsReplaced};
    found = " when a recording found them rewound at " + r.FoundAt;
    if (c.Extends()) c.EventsReplaced = true;
  }
  if (c.Extends()) return {};
  std::string parts;
  auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
  if (c.EventsMissing > 0) add(Plural(c.EventsMissing, "event") + " missing");
  if (c.EventsReplaced) add("recorded event " + std::to_string(head.EventIndex) + " replaced");
  if (c.DecisionsMissing > 0) add(Plural(c.DecisionsMissing, "decision") + " missing");
  if (c.DecisionsReplaced) add("recorded decisions replaced");
  std::string where;
  if (auto path = SessionHeadPath(head.SessionID)) where = " (" + path->string() + ")";
  return base::Fail(base::Error("session " + head.SessionID + " does not extend its recorded head" + where +
                                    ": the session's files had " + parts + found +
                                    "; its evidence was rewound and it cannot be certified",
                                base::ErrorKind::kInvalid));
}

base::Result<void> StartSessionHead(const SessionDirLayout& layout, std::string_view sessionID, const Event& first) {
  SessionHead head;
  head.SchemaVersion = std::string(kSessionHeadSchema);
  head.SessionID = std::string(sessionID);
  auto abs = base::fs::AbsPath(layout.Root.string());
  head.SessionDir = abs ? *abs : layout.Root.string();
  head.EventIndex = first.Index;
  head.ChainHash = first.Hash;
  return WriteSessionHead(head);
}

base::Result<void> AdvanceSessionHead(const SessionDirLayout& layout, std::string_view sessionID,
                                      const ChainTail& before, const Event& added, std::string_view decisionLine,
                                      base::SysTime now) {
  auto read = ReadSessionHead(sessionID);
  if (!read) return base::Fail(read.error());
  if (!*read || (*read)->Rewound) return {};
  SessionHead& head = **read;

  const stdfs::path decisionsPath = DecisionsPath(layout);
  struct stat st {};
  int64_t decisionsNow = 0;
  if (::stat(decisionsPath.c_str(), &st) == 0) {
    decisionsNow = static_cast<int64_t>(st.st_size);
  } else if (errno != ENOENT) {
    return base::Fail(base::ErrnoError("stat " + decisionsPath.string(), errno));
  }
  const int64_t decisionsBefore = decisionsNow - static_cast<int64_t>(decisionLine.size());

  // The usual case, read from the files' last lines only: they ended where the head did.
  if (before.Verified && before.NextIndex == head.EventIndex + 1 && before.PrevHash == head.ChainHash &&
      decisionsBefore == head.DecisionsSize) {
    head.EventIndex = added.Index;
    head.ChainHash = added.Hash;
    if (!decisionLine.empty()) {
      std::string_view line = decisionLine;
      if (line.ends_with('\n')) line.remove_suffix(1);
      head.DecisionsHash = FoldDecisionLine(head.DecisionsHash, line);
      ++head.DecisionCount;
      head.DecisionsSize = decisionsNow;
    }
    return WriteSessionHead(head);
  }

  // Otherwise the whole files say whether they still extend the head (a process that stopped
  // between its append and the head's update leaves them ahead of it) or were rewound. The event
  // log's lock is held here, so the files are read without taking it again.
  auto logText = base::fs::ReadFile(layout.EventLog);
  if (!logText) return base::Fail(logText.error());
  auto events = parseEventLog(*logText);
  if (!events) return base::Fail(base::Wrap(layout.EventLog.string(), events.error()));
  for (size_t i = 0; i < events->size(); ++i) (*events)[i].Index = static_cast<int64_t>(i);
  TALMO_TRY(BuildEventLog(*events));
  auto decisionsText = base::fs::ReadFile(decisionsPath);
  std::string decisions;
  if (decisionsText) {
    decisions = std::move(*decisionsText);
  } else if (!decisionsText.error().Is(base::ErrorKind::kNotFound)) {
    return base::Fail(decisionsText.error());
  }

  // Judged as the files stood before this append.
  std::vector<Event> earlier(events->begin(), events->empty() ? events->end() : events->end() - 1);
  std::string_view earlierDecisions = decisions;
  if (!decisionLine.empty() && earlierDecisions.ends_with(decisionLine)) {
    earlierDecisions.remove_suffix(decisionLine.size());
  }
  HeadComparison c = CompareWithHead(head, earlier, earlierDecisions);
  if (c.Extends()) {
    if (!events->empty()) {
      head.EventIndex = events->back().Index;
      head.ChainHash = events->back().Hash;
    }
    SetDecisions(head, decisions);
    return WriteSessionHead(head);
  }
  head.Rewound = HeadRewind{base::FormatRFC3339(now), c.EventsMissing, c.EventsReplaced, c.DecisionsMissing,
                            c.DecisionsReplaced};
  return WriteSessionHead(head);
}

base::Result<void> RequireDecisionsExtendHead(std::string_view sessionID, std::string_view before) {
  auto head = ReadSessionHead(sessionID);
  if (!head) return base::Fail(head.error());
  if (!*head) return {};
  // The events are judged elsewhere (a load, a commit); here only the decisions about to be
  // rewritten are.
  SessionHead decisionsOnly = **head;
  if (!decisionsOnly.Rewound) decisionsOnly.EventIndex = -1;
  return RequireExtendsHead(decisionsOnly, {}, before);
}

base::Result<void> RecordRewrittenDecisions(std::string_view sessionID, std::string_view after) {
  auto head = ReadSessionHead(sessionID);
  if (!head) return base::Fail(head.error());
  if (!*head || (*head)->Rewound) return {};
  SetDecisions(**head, after);
  return WriteSessionHead(**head);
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
  auto recorded = RecordedActiveSession(projectDir);
  if (!recorded || !*recorded || **recorded != sessionID) return {};
  auto path = ActivePath(projectDir);
  if (!path) return base::Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError("remove " + path->string(), errno));
  return {};
}

}  // namespace talmo::vuz_core
