// What a session must show against its head to be certified: its files compared with the head,
// the digests and artifacts it recorded, and the lost records that bar it.
#include <unordered_map>

#include "base/text.h"
#include "vuz_core/digest.h"
#include "vuz_core/session_head.h"
#include "vuz_core/session_head_internal.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace stdfs = std::filesystem;

namespace {

// The head with a rewrite's fold in place of its decisions.
SessionHead WithRewrite(SessionHead head, const DecisionsRewrite& r) {
  // The head comes in by value, so the caller's copy keeps its own decisions and its Rewriting.
  // The event fields and Pending are left as they are, so a comparison with the result judges the
  // events just as before.
  head.DecisionCount = r.DecisionCount;
  head.DecisionsHash = r.DecisionsHash;
  head.DecisionsSize = r.DecisionsSize;
  head.Rewriting.reset();
  return head;
}

// For example, 1 and "event" give "1 recorded event", and 3 gives "3 recorded events".
std::string Plural(int64_t n, std::string_view what) {
  return std::to_string(n) + " recorded " + std::string(what) + (n == 1 ? "" : "s");
}

HeadComparison CompareOnce(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions);

}  // namespace

HeadComparison CompareWithHead(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions) {
  HeadComparison out = CompareOnce(head, events, decisions);
  // A rewrite under way (or stopped between its replacing the file and the head's update): files
  // holding its content match the head as well.
  if (head.Rewriting && !out.Matches()) {
    // Only the decisions side can come out differently here, so only its three results are tested.
    // Events that are missing or replaced are still reported by the comparison returned.
    HeadComparison rewritten = CompareOnce(WithRewrite(head, *head.Rewriting), events, decisions);
    if (rewritten.DecisionsMissing == 0 && !rewritten.DecisionsReplaced && rewritten.DecisionsSurplus == 0) {
      return rewritten;
    }
  }
  // When the decisions fit neither form, the mismatch is told against the decisions the head
  // recorded, not against the rewrite.
  return out;
}

namespace {

// How a surplus decision line is named: its decision when it decodes as one.
std::string SurplusDecisionName(std::string_view line, int64_t lineNumber) {
  const std::string where = "line " + std::to_string(lineNumber) + " of the decisions file";
  // A line that does not decode is still reported, by its number alone, so a malformed line cannot
  // hide a surplus.
  auto d = DecodeDecision(line);
  if (!d) return where;
  return LostDecisionName(d->ID, d->EventType, d->Action) + ", " + where;
}

// Events and decisions are judged separately, each in the order too short, altered, too long, so a
// side gets at most one of missing, replaced and surplus. The events go first because the
// decisions part relies on PendingEvent.
HeadComparison CompareOnce(const SessionHead& head, const std::vector<Event>& events, std::string_view decisions) {
  HeadComparison out;
  // EventIndex is the index of the last recorded event, so the count is one more: with index 4 the
  // head records 5 events, and a file holding 3 is missing 2. An index of -1 gives 0, and the
  // check of the last event's hash is then skipped.
  const int64_t recorded = head.EventIndex + 1;
  const auto held = static_cast<int64_t>(events.size());
  if (held < recorded) {
    out.EventsMissing = recorded - held;
  } else if (recorded > 0 && events[static_cast<size_t>(head.EventIndex)].Hash != head.ChainHash) {
    // Only the event at the head's index is compared. Hashes are chained from event to event, so
    // this one stands for those before it, provided the caller's events carry hashes computed from
    // their content.
    out.EventsReplaced = true;
  } else if (held > recorded) {
    // What follows the head: the announced append's event first, when it is there.
    int64_t next = recorded;
    // An announced event is accepted only directly after the head and with the announced hash;
    // anything else there counts as surplus.
    if (head.Pending && head.Pending->EventIndex == recorded &&
        events[static_cast<size_t>(recorded)].Hash == head.Pending->EventHash) {
      out.PendingEvent = true;
      ++next;
    }
    if (held > next) {
      // With 5 recorded events, 7 held and the announced one at index 5, next is 6: the surplus is
      // 1 and is named as event 6. Without an announcement next stays 5 and the surplus is 2.
      out.EventsSurplus = held - next;
      const Event& e = events[static_cast<size_t>(next)];
      out.FirstSurplus = "event " + std::to_string(next) + " (" + e.Type + ")";
    }
  }

  // One pass folds the first DecisionCount lines and counts them all. Later lines stay out of the
  // fold, so appended decisions do not make the recorded ones look replaced. The fold must use the
  // same FoldDecisionLine steps by which FinishSessionAppend extends the head's hash.
  int64_t count = 0;
  std::string fold;
  // Two are enough: the first may be the announced decision line, and then the second is the first
  // surplus one.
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
    // With too few lines the fold covers less than the head's hash does, so the two are not
    // compared and only the shortfall is reported.
    out.DecisionsMissing = head.DecisionCount - count;
  } else if (fold != head.DecisionsHash) {
    out.DecisionsReplaced = true;
  } else if (count > head.DecisionCount) {
    int64_t next = head.DecisionCount;
    // PendingEvent is set only when the head has a Pending, which is why it is dereferenced
    // without a test. A decision line whose announced event is absent is not accepted and counts
    // as surplus. The digest is of the line without its line feed, as DecisionLineDigest makes it.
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
    // An intent that announced no decision line is whole once its event is there. This result
    // stands apart from the match: TakeMatchedFiles gets files that match and still counts such an
    // intent as a lost record.
    out.PendingLost = !out.PendingEvent || (!head.Pending->DecisionLineHash.empty() && !out.PendingDecision);
  }
  return out;
}

}  // namespace

// The comparison is taken by value because a rewind stored in the head replaces it. PendingLost is
// not looked at here, so a recorder can still settle an unfinished append after this passes.
base::Result<void> RequireComparedAtHead(const SessionHead& head, HeadComparison c, const stdfs::path& projectDir) {
  std::string found;
  if (head.Rewound) {
    // What was missing when the rewind was found: evidence recorded since then went into the
    // rewound files, so putting the old files back cannot make the session whole.
    const HeadRewind& r = *head.Rewound;
    // The surplus fields keep their defaults, so a rewound session is refused for what it lost and
    // not for records past its head.
    c = HeadComparison{r.EventsMissing, r.EventsReplaced, r.DecisionsMissing, r.DecisionsReplaced};
    found = " when a recording found them rewound at " + r.FoundAt;
    // A stored rewind that lists nothing missing or replaced would otherwise pass as a match;
    // marking the events replaced keeps a rewound session refused.
    if (c.Extends()) c.EventsReplaced = true;
  }
  if (c.Matches()) return {};
  if (c.Extends()) {
    // With 2 surplus events and 1 surplus line this reads "2 event(s) and 1 decision line(s)"; a
    // side without surplus is left out.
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
  // The events and the decisions can each add a part, for example "2 recorded events missing,
  // recorded decisions replaced".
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

base::Result<void> RequireMatchesHead(const SessionHead& head, const std::vector<Event>& events,
                                      std::string_view decisions, const stdfs::path& projectDir) {
  const HeadComparison c = CompareWithHead(head, events, decisions);
  // The comparison with the head has to pass first. What is left to judge after it is whether an
  // announced append was completed, which a matching set of files does not show by itself.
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
  // The head keeps details of the first loss only, beside a count of them all. Should the count
  // stand without those details, the defaults leave gaps in the text instead of failing.
  const LostRecord lost = head.FirstLost.value_or(LostRecord{});
  return "lost " + std::to_string(head.LostRecords) + " decision record(s), noted in its recorded head" +
         HeadWhere(head.SessionID) + ": the first, " + lost.What + " at " + lost.At + ", could not be recorded (" +
         lost.Cause + ") and " +
         (lost.Unanswered ? "its recorder ended before it answered, so what was done is not known"
                          : "was answered deny");
}

// What the head alone holds against certifying its session, whatever its files hold, as the
// clause that follows the session: a lost record, or no digests of its policy and record (a head
// an earlier version made). nullopt when nothing does.
std::optional<std::string> HeadBarsCertification(const SessionHead& head) {
  // Losses are reported ahead of missing digests, so a head with both is refused for the lost
  // record.
  if (head.LostRecords > 0) return LostRecordsText(head);
  // One missing digest is enough to bar the session. RequireHeadDigests asks this before it
  // compares, since an absent digest would otherwise be reported as a policy or record that
  // differs.
  if (head.PolicyDigest.empty() || head.RecordDigest.empty()) {
    return "was started by an earlier version of talmo, and its recorded head" + HeadWhere(head.SessionID) +
           " holds no digest of the session's policy and record, so neither can be checked";
  }
  return std::nullopt;
}

}  // namespace

base::Result<void> RequireHeadDigests(const SessionHead& head, const stdfs::path& projectDir,
                                      std::string_view policyDigest, std::string_view recordDigest) {
  const std::string& id = head.SessionID;
  const SessionDirLayout layout = DefaultLayout(SessionsRoot(projectDir), id);
  // Gives each refusal below the same ending and the same error kind, so the callers supply just
  // the reason.
  auto refuse = [&](const std::string& what) {
    return base::Fail(base::Error(what + "; it cannot be certified; " + AbandonSessionHint(projectDir, id),
                                  base::ErrorKind::kInvalid));
  };
  if (auto bar = HeadBarsCertification(head)) return refuse("session " + id + " " + *bar);
  // The caller computes both digests; here they are only compared with the head's. When both
  // differ, the policy file is the one named.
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
  // Names and hashes are views into `recorded`, so that list must stay unchanged while the map is
  // in use.
  std::unordered_map<std::string_view, std::string_view> hashes;
  hashes.reserve(recorded.size());
  // When a name is listed twice, try_emplace keeps the first entry, and a file matching only the
  // later hash is refused.
  for (const HeadArtifact& h : recorded) hashes.try_emplace(h.Name, h.Hash);
  // The loop runs over the artifacts given, so a recorded artifact that is absent from them is not
  // reported here. The first one that fails ends the check.
  for (const ArtifactRef& a : artifacts) {
    auto it = hashes.find(a.Name);
    const char* why = nullptr;
    if (it == hashes.end() && ProgramArtifact(a.Name)) {
      // talmo's own name, left unlisted (by a commit of an earlier version stopped between writing
      // it and listing it, or by another program): the commit writes it anew once it is gone.
      why = " has the name of talmo's own work-item snapshot but is not listed as written by it (a commit "
            "stopped while writing it, or another program, left it there; the commit writes it anew)";
    } else if (it == hashes.end()) {
      why = " was not written by talmo (artifacts count only when the program writes them, or records them as "
            "submitted with their content's digest)";
    } else if (it->second != a.Hash) {
      // This chooses the wording only; a differing hash is refused either way. The content counts
      // as talmo's own when the name is a program artifact and the head itself lists it, not just
      // the `recorded` list.
      const bool own = ProgramArtifact(a.Name) && std::any_of(head.Artifacts.begin(), head.Artifacts.end(),
                                                              [&](const HeadArtifact& h) { return h.Name == a.Name; });
      why = own ? " differs from what talmo wrote there" : " differs from the content whose digest was submitted for it";
    }
    if (why == nullptr) continue;
    // Unlike the refusals that point to abandoning the session, this one can be cured by removing
    // the file and running the command again.
    return base::Fail(base::Error("session " + head.SessionID + "'s artifact " + base::text::Quote(a.Name) + " in " +
                                      dir.string() + why + "; remove it from that directory and run the command again",
                                  base::ErrorKind::kInvalid));
  }
  return {};
}

base::Result<void> RequireInputHashes(std::string_view sessionID, const stdfs::path& projectDir,
                                      const std::vector<PermissionDecision>& decisions) {
  for (const PermissionDecision& d : decisions) {
    // The empty case is tested first so that a missing hash gets its own message. Otherwise the
    // digest is computed again from the decision's input and must equal the stored one exactly.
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

std::optional<std::string> UncertifiableSession(std::string_view sessionID, const stdfs::path& projectDir,
                                                base::Clock& clock) {
  const std::string said = "session " + std::string(sessionID) + " cannot be certified: ";
  const SessionDirLayout layout = DefaultLayout(SessionsRoot(projectDir), sessionID);
  // A failure here leaves the intent to the next recorder, which settles it too.
  (void)SettleSessionHead(layout, sessionID, clock.Now());
  // The head is read after the settling, which may have just turned an intent left behind into a
  // lost record; a head read earlier would not show it.
  auto head = ReadSessionHead(sessionID);
  // A head that cannot be read and a session without one both give nullopt, so that result means
  // no bar was found in a head, not that the session can be certified.
  if (!head || !*head) return std::nullopt;
  if (auto bar = HeadBarsCertification(**head)) return said + "it " + *bar + "; " + AbandonSessionHint(projectDir, sessionID);
  return std::nullopt;
}

base::Result<bool> NoteLostRecord(std::string_view sessionID, const stdfs::path& projectDir, LostRecord lost) {
  // ChangeHead does the read, change and write under the head's lock, so losses noted by several
  // processes are all counted. It yields false when the session has no head, and fails for a head
  // of another project.
  return ChangeHead(
      sessionID,
      [&](SessionHead& head) -> base::Result<bool> {
        // This must come before the count is raised, since a count of 0 is what marks the first
        // loss.
        if (head.LostRecords == 0) head.FirstLost = std::move(lost);
        // The count stops at kMaxHeadCount; further losses leave it there, and the session stays
        // barred.
        if (head.LostRecords < kMaxHeadCount) ++head.LostRecords;
        return true;
      },
      &projectDir);
}

base::Error NoteLostDecision(std::string_view sessionID, const stdfs::path& projectDir, std::string_view what,
                             const base::Error& cause, base::SysTime now) {
  // Whatever comes of the noting, the caller gets an error back, because the decision itself was
  // not recorded. The cause is kept in each case, and the text claims a noted loss only after the
  // head was written.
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
  // Without an announced intent the head knows nothing of this decision, so the loss is noted now.
  // With one, it is left to the finishing of the append, since noting it here as well could count
  // one decision twice.
  if (!announced) return NoteLostDecision(sessionID, projectDir, what, cause, now);
  // The head was not updated, so its intent is still there to be settled later. The message
  // carries the failure to finish, and the wrapped error says why the decision was not recorded.
  if (!finished) {
    return base::Wrap("decision not recorded, and the lost record could not be noted now (" + finished.error().Text() +
                          "); its intent stays in the session's head, where the next recording or the commit notes it",
                      cause);
  }
  return base::Wrap(std::string(kLostNoted), cause);
}

// This only words the error and writes nothing to the head, so the loss must have been noted
// before it is called.
base::Error NotedLostDecision(const base::Error& cause) { return base::Wrap(std::string(kLostNoted), cause); }
}  // namespace talmo::vuz_core
