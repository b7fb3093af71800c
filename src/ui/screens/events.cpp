// The shell's event log: recording supervision events with their attachments, the committed test
// against the newest certified proof, the event commit, and the selection within the staged and
// history lists.
#include "ui/screens/events.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "proofstate/repository.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

// Lines joined with line breaks and one final line break; empty for no lines.
std::string attachmentText(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

bool coveredByCertifiedProof(std::string_view occurredAt, base::SysTime cutoff) {
  // The zero time stands for "no certified proof", so it covers nothing. A time that does not
  // parse is not covered either, while one equal to the cutoff is.
  if (cutoff == base::SysTime{}) return false;
  auto at = base::ParseRFC3339(occurredAt);
  if (!at) return false;
  return at->time <= cutoff;
}

// Takes the newest creation time among certified transactions, skipping times that do not parse.
// No such transaction gives the zero time as a success; only a failed listing is an error.
base::Result<base::SysTime> certifiedProofCutoff(const std::string& root) {
  proofstate::Repository repo;
  repo.Root = root;
  auto txs = repo.ListTransactions();
  if (!txs) return base::Fail(base::Wrap("list proof transactions", std::move(txs).error()));
  base::SysTime latest{};
  for (const auto& tx : *txs) {
    if (tx.Status != "certified") continue;
    auto at = base::ParseRFC3339(tx.CreatedAt);
    if (at && at->time > latest) latest = at->time;
  }
  return latest;
}

// A failed listing looks the same as no proof here. commitStagedEvents calls certifiedProofCutoff
// directly so that it can report the failure.
base::SysTime latestCertifiedTransactionTime(const std::string& root) {
  auto t = certifiedProofCutoff(root);
  return t ? *t : base::SysTime{};
}

std::vector<std::string> eventsCoveredByProof(const std::vector<std::string>& sentIDs,
                                              const std::vector<uievents::Event>& listed, base::SysTime cutoff) {
  // Keys and pointers refer into `listed`, so the map must not outlive it. For a repeated id the
  // first event counts.
  std::unordered_map<std::string_view, const uievents::Event*> byID;
  for (const auto& ev : listed) byID.emplace(ev.id, &ev);
  std::vector<std::string> out;
  for (const auto& id : sentIDs) {
    auto it = byID.find(id);
    // An id that is not in the listing is dropped; the others keep the order of sentIDs.
    if (it != byID.end() && coveredByCertifiedProof(it->second->occurred_at, cutoff)) out.push_back(id);
  }
  return out;
}

std::string pendingDecisionKey(int64_t workspace, int64_t slot, uint64_t generation) {
  return fmt::format("{}/{}/{}", workspace, slot, generation);
}

// ---- The model's event operations ----

bool BruxShellModel::eventIsCommitted(int64_t i) const {
  if (i < 0 || i >= static_cast<int64_t>(supervisorEvents.size())) return false;
  const auto& ev = supervisorEvents[static_cast<size_t>(i)];
  // An explicit status decides first. Only an event with some other status is judged by its time
  // against the cutoff.
  if (ev.status == uievents::kStatusStaged) return false;
  if (ev.status == uievents::kStatusCommitted) return true;
  return coveredByCertifiedProof(ev.occurred_at, committedEventCutoff);
}

// Indices come out in ascending order, and each event falls into exactly one of the two lists,
// which the pane switching relies on.
std::vector<int64_t> BruxShellModel::eventIndices(bool committed) const {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < static_cast<int64_t>(supervisorEvents.size()); ++i) {
    if (eventIsCommitted(i) == committed) out.push_back(i);
  }
  return out;
}

const uievents::Event* BruxShellModel::selectedEvent() const {
  // The pointer refers into supervisorEvents and is valid only until that vector changes.
  if (eventSelected < 0 || eventSelected >= static_cast<int64_t>(supervisorEvents.size())) return nullptr;
  return &supervisorEvents[static_cast<size_t>(eventSelected)];
}

uievents::Event BruxShellModel::newSupervisorEvent(const std::string& kind, const std::string& title,
                                                   const std::string& detail, int64_t workspace, int64_t slot) {
  uievents::Event ev;
  ev.kind = kind;
  ev.title = title;
  ev.detail = detail;
  ev.occurred_at = base::FormatRFC3339Nano(base::Now());
  ev.workspace = workspace;
  ev.slot = slot;
  return ev;
}

// All attachment text is gathered now, on the model, and the command works on its own copies;
// later changes to the slot or the logs do not reach the record. details.txt is always present,
// the other files only when they have content.
tuiapp::Cmd BruxShellModel::storeSupervisorEvent(const ptySessionPtr& slot, uievents::Event ev) {
  std::map<std::string, std::string> files;
  files["details.txt"] = ev.detail + "\n";
  if (!supervisorBuf.empty()) files["supervisor.log"] = attachmentText(supervisorBuf);
  if (slot) {
    // The slot's messages come first and the terminal's current screen follows them in the same
    // file.
    std::vector<std::string> lines = slot->messages;
    if (slot->term) {
      auto screen = slot->term->RenderedLines();
      lines.insert(lines.end(), screen.begin(), screen.end());
    }
    if (!lines.empty()) files["agent-terminal.txt"] = attachmentText(lines);
  }
  return [store = eventStore, ev = std::move(ev), files = std::move(files)]() -> tuiapp::Msg {
    bruxEventStoredMsg out;
    if (!store) {
      out.err = base::Error("event store unavailable");
      return out;
    }
    auto rec = store->Record(ev, files);
    if (rec) {
      out.event = std::move(*rec);
    } else {
      out.err = std::move(rec).error();
    }
    return out;
  };
}

// Checks and status changes happen at once; the returned command then pushes, reads the proof
// cutoff, lists the stored events and marks the covered ones, stopping at the first failure.
tuiapp::Cmd BruxShellModel::commitStagedEvents() {
  if (eventCommitInFlight) return nullptr;
  std::vector<std::string> ids;
  for (int64_t i : eventIndices(false)) {
    auto id = base::text::TrimSpace(supervisorEvents[static_cast<size_t>(i)].id);
    if (!id.empty()) ids.emplace_back(id);
  }
  if (ids.empty()) {
    eventCommitStatus = "No staged events to commit.";
    return nullptr;
  }
  if (!hooks.ExecuteCLIHook) {
    eventCommitStatus = "Commit unavailable: TALMO command runner is not initialized.";
    return nullptr;
  }
  // Set only after the early returns, so a refused attempt does not leave the button showing a
  // commit in progress.
  eventCommitInFlight = true;
  eventCommitStatus = "Pushing staged events to RERUZODAROV...";
  std::string cwd = sessionCWD();
  // The push runs in cwd, but proofs are looked up under the event store's project root, with cwd
  // as the fallback.
  std::string root = eventStore ? std::string(base::text::TrimSpace(eventStore->ProjectRoot())) : "";
  if (root.empty()) root = cwd;
  return [ids = std::move(ids), cwd = std::move(cwd), root = std::move(root), store = eventStore,
          run = hooks.ExecuteCLIHook](const base::Context& ctx) -> tuiapp::Msg {
    bruxEventsCommittedMsg out;
    // A failed push reports all the ids it was meant to commit.
    out.ids = ids;
    if (auto r = run(ctx, {"git", "push"}, cwd, &out.output); !r) {
      out.err = std::move(r).error();
      return out;
    }
    // From here on `ids` reports what was marked, so the status counts real commits only.
    out.ids.clear();
    // Read after the push, so a proof certified by then counts.
    auto cutoff = certifiedProofCutoff(root);
    if (!cutoff) {
      out.err = std::move(cutoff).error();
      return out;
    }
    if (!store) {
      out.err = base::Error("event store unavailable");
      return out;
    }
    auto listed = store->List();
    if (!listed) {
      out.err = base::Wrap("list events", std::move(listed).error());
      return out;
    }
    // The stored events' own times are tested, not the model's copy. If three ids were sent and
    // the cutoff covers two, only those two are marked and reported.
    auto selected = eventsCoveredByProof(ids, *listed, *cutoff);
    if (selected.empty()) {
      out.err = base::Error("no certified proof covers the staged events");
      return out;
    }
    if (auto r = store->MarkCommitted(selected, base::Now()); !r) {
      out.err = std::move(r).error();
      return out;
    }
    out.ids = std::move(selected);
    return out;
  };
}

// Repairs the selection in order: event index, then pane, then file. Call it when supervisorEvents
// or the cutoff may have changed.
void BruxShellModel::clampEventSelections() {
  const auto n = static_cast<int64_t>(supervisorEvents.size());
  if (n == 0) {
    eventSelected = 0;
    eventFileSelected = 0;
    if (sessionsPane == paneBundle) sessionsPane = paneStaged;
    return;
  }
  if (eventSelected < 0 || eventSelected >= n) eventSelected = 0;
  if (sessionsPane == paneStaged && eventIsCommitted(eventSelected)) {
    auto staged = eventIndices(false);
    if (staged.empty()) {
      sessionsPane = paneHistory;
    } else {
      eventSelected = staged.front();
    }
  }
  // This cannot undo the staged check above: if that one moved to the history, the selected event
  // is committed and the test is false.
  if (sessionsPane == paneHistory && !eventIsCommitted(eventSelected)) {
    auto history = eventIndices(true);
    if (history.empty()) {
      sessionsPane = paneStaged;
    } else {
      eventSelected = history.front();
    }
  }
  // The file selection is bounded last, because it depends on which event the steps above settled
  // on.
  const auto files = static_cast<int64_t>(supervisorEvents[static_cast<size_t>(eventSelected)].files.size());
  if (files == 0) {
    eventFileSelected = 0;
  } else if (eventFileSelected >= files) {
    eventFileSelected = files - 1;
  }
}

void BruxShellModel::moveEventSelection(int64_t delta) {
  if (delta == 0) return;
  // Any pane other than the history is treated as the staged list.
  const bool history = sessionsPane == paneHistory;
  const auto list = eventIndices(history);
  if (list.empty()) {
    moveToOtherEventPane(history);
    return;
  }
  auto it = std::find(list.begin(), list.end(), eventSelected);
  // A selection missing from the list counts as position 0, so a delta of 1 goes to the second
  // entry.
  const int64_t pos = it == list.end() ? 0 : it - list.begin();
  const int64_t next = pos + delta;
  if (next >= 0 && next < static_cast<int64_t>(list.size())) {
    eventSelected = list[static_cast<size_t>(next)];
    eventFileSelected = 0;
    return;
  }
  // The two lists act as one column, staged above history. With three staged events and the last
  // selected, a delta of 1 gives next = 3 and crosses to the history; moving up from the first
  // staged event does nothing.
  if ((!history && delta >= 1) || (history && delta < 0)) moveToOtherEventPane(history);
}

void BruxShellModel::moveToOtherEventPane(bool fromHistory) {
  const auto other = eventIndices(fromHistory ? false : true);
  if (other.empty()) return;
  if (fromHistory) {
    sessionsPane = paneStaged;
    // Entering from below lands on the last staged event, and entering from above on the first
    // committed one, so the selection moves to the neighbouring row.
    eventSelected = other.back();
  } else {
    sessionsPane = paneHistory;
    eventSelected = other.front();
  }
  eventFileSelected = 0;
}

}  // namespace talmo::screens
