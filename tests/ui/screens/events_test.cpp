/*
 * Checks the life of supervisor events from recording to commit, and the panes that list them. A
 * recorded event is staged in a store on disk together with its attachment files. A commit pushes
 * through a hook, then marks as committed the staged events that occurred no later than the newest
 * certified transaction, so the event store and the transaction repository must share one root
 * directory. The model's lists, selection and panes all work on indices into a single event
 * vector, split by whether an event counts as committed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/time.h"
#include "panel_fakes.h"
#include "pellix/tui/styled.h"
#include "proofstate/repository.h"
#include "ui/screens/events.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

using namespace std::chrono_literals;
using testing::MessagesOf;
using testing::RunAll;

base::SysTime at(const char* text) { return base::ParseRFC3339(text).value().time; }

TEST(EventCutoff, CommittedTestTable) {
  const auto cut = at("2026-03-01T10:00:00.5Z");
  struct Case {
    const char* occurred;
    base::SysTime cutoff;
    bool covered;
  } cases[] = {
      {"2026-03-01T10:00:00.5Z", cut, true},           // exactly at the cut-off
      {"2026-03-01T10:00:00.500000001Z", cut, false},  // a nanosecond later
      {"2026-03-01T09:59:59Z", cut, true},
      {"2026-03-01T11:00:00.4+01:00", cut, true},  // the same instant read through its offset
      {"not a time", cut, false},
      {"2020-01-01T00:00:00Z", base::SysTime{}, false},  // no certified proof at all
  };
  for (const auto& c : cases) EXPECT_EQ(coveredByCertifiedProof(c.occurred, c.cutoff), c.covered) << c.occurred;

  BruxShellModel m("dark", "", {}, {});
  m.committedEventCutoff = cut;
  // A stored status outranks the cut-off: event 0 stays staged although it is older, and event 1
  // is committed although it is newer. Events 2 and 3 have no status, so their time decides, which
  // gives committed indices 1 and 2. Index 4 is past the end and counts as not committed.
  m.supervisorEvents.resize(4);
  m.supervisorEvents[0].status = "staged";
  m.supervisorEvents[0].occurred_at = "2026-01-01T00:00:00Z";
  m.supervisorEvents[1].status = "committed";
  m.supervisorEvents[1].occurred_at = "2027-01-01T00:00:00Z";
  m.supervisorEvents[2].occurred_at = "2026-01-01T00:00:00Z";
  m.supervisorEvents[3].occurred_at = "2027-01-01T00:00:00Z";
  EXPECT_EQ(m.eventIndices(true), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m.eventIndices(false), (std::vector<int64_t>{0, 3}));
  EXPECT_FALSE(m.eventIsCommitted(4));
}

class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::shared_ptr<uievents::Store>(uievents::NewStore(dir.path().string()));
    m.eventStore = store;
  }
  void saveTx(const std::string& digestByte, const std::string& status, const std::string& created) {
    proofstate::Repository repo;
    repo.Root = dir.path().string();
    proofstate::Transaction tx;
    // Repeating one letter 64 times gives a digest of full SHA-256 length, and a different letter
    // gives a different transaction.
    tx.GitRawSHA256 = "sha256:" + std::string(64, digestByte[0]);
    tx.Status = status;
    tx.CreatedAt = created;
    ASSERT_TRUE(repo.SaveTransaction(tx));
  }
  // Records an event that occurred at `occurred` and loads it into the model's list.
  std::string record(const std::string& title, const std::string& occurred) {
    uievents::Event ev;
    ev.kind = "agent_error";
    ev.title = title;
    ev.occurred_at = occurred;
    auto r = store->Record(ev, {});
    EXPECT_TRUE(r);
    // Inserted at the front, so the event recorded last has index 0 in the model, and indices of
    // earlier events move up by one.
    m.supervisorEvents.insert(m.supervisorEvents.begin(), *r);
    return r->id;
  }
  // Reads from the store and not from the model, so it shows what was really saved. Titles are the
  // keys, so events in one test need different titles.
  std::map<std::string, std::string> statuses() {
    std::map<std::string, std::string> out;
    auto listed = store->List();
    EXPECT_TRUE(listed);
    for (const auto& ev : *listed) out[ev.title] = ev.status;
    return out;
  }

  // Declared first and therefore destroyed last, after the model and the store that work on files
  // inside it.
  base::fs::TempDir dir{"talmo-events"};
  std::shared_ptr<uievents::Store> store;
  BruxShellModel m{"dark", "", {}, {}};
};

TEST_F(EventStoreTest, LatestCertifiedTransactionTime) {
  EXPECT_EQ(latestCertifiedTransactionTime(dir.path().string()), base::SysTime{});
  saveTx("a", "certified", "2026-03-01T10:00:00.25Z");
  saveTx("b", "certified", "2026-03-02T10:00:00Z");
  // Later than both certified entries, but pending, so it must not move the cut-off. The entry
  // after it is certified but has an unreadable time and is passed over too, which leaves the
  // second of March.
  saveTx("c", "pending", "2026-04-01T10:00:00Z");
  saveTx("d", "certified", "garbage");
  EXPECT_EQ(latestCertifiedTransactionTime(dir.path().string()), at("2026-03-02T10:00:00Z"));

  // A listing that fails is the zero time for the loader, and an error for the commit.
  base::fs::TempDir broken{"talmo-events-broken"};
  std::filesystem::create_directories(broken.path() / ".talmo");
  // The link's relative target resolves to the link itself, so opening the directory fails with a
  // loop error. A missing directory would not do here, since the empty root at the top of this
  // test already counts as having no transactions.
  std::filesystem::create_directory_symlink("transactions", broken.path() / ".talmo" / "transactions");
  EXPECT_EQ(latestCertifiedTransactionTime(broken.path().string()), base::SysTime{});
  EXPECT_FALSE(certifiedProofCutoff(broken.path().string()));
}

TEST_F(EventStoreTest, NewEventTimeIsUTCWithTrimmedFraction) {
  const auto ev = m.newSupervisorEvent("agent_error", "PTY 03 agent exit", "exit code 2", 1, 2);
  // The fraction is either absent or has one to nine digits ending in a non-zero one: 05.25Z
  // matches, while 05.250Z and 05.0Z do not. Id and status stay empty until the store fills them
  // in.
  EXPECT_TRUE(std::regex_match(ev.occurred_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << ev.occurred_at;
  EXPECT_EQ(ev.id, "");
  EXPECT_EQ(ev.status, "");
  EXPECT_EQ(ev.workspace, 1);
  EXPECT_EQ(ev.slot, 2);
}

TEST_F(EventStoreTest, RecordedEventCarriesItsAttachments) {
  // Returns no value when the event has no attachment of that name, so a missing file can be told
  // from an empty one.
  auto read = [](const uievents::Event& ev, const std::string& name) -> std::optional<std::string> {
    for (const auto& f : ev.files) {
      if (f.name == name) {
        std::ifstream in(f.path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return std::nullopt;
  };
  // No slot and no supervisor lines: the detail alone.
  auto bare = MessagesOf<bruxEventStoredMsg>(
      RunAll(m.storeSupervisorEvent(nullptr, m.newSupervisorEvent("agent_error", "Supervisor error", "boom", 0, 0))));
  ASSERT_EQ(bare.size(), 1u);
  ASSERT_FALSE(bare[0].err);
  EXPECT_EQ(read(bare[0].event, "details.txt"), "boom\n");
  EXPECT_FALSE(read(bare[0].event, "supervisor.log"));
  EXPECT_FALSE(read(bare[0].event, "agent-terminal.txt"));

  m.supervisorBuf = {"[INCIDENT] a (b)", "[SUPERVISOR] closed"};
  auto slot = m.sessions[0].ptySessions[0];
  slot->messages = {"[STARTED] codex"};
  slot->term = std::shared_ptr<vteterm::VirtualTerminal>(vteterm::NewVirtualTerminal(12, 2));
  slot->term->Write("hello\r\nworld");
  auto full = MessagesOf<bruxEventStoredMsg>(
      RunAll(m.storeSupervisorEvent(slot, m.newSupervisorEvent("supervisor_decision", "Supervisor decision",
                                                               "approved\nOutcome: approved", 0, 0))));
  ASSERT_EQ(full.size(), 1u);
  ASSERT_FALSE(full[0].err);
  EXPECT_EQ(full[0].event.status, "staged");
  EXPECT_EQ(read(full[0].event, "details.txt"), "approved\nOutcome: approved\n");
  EXPECT_EQ(read(full[0].event, "supervisor.log"), "[INCIDENT] a (b)\n[SUPERVISOR] closed\n");
  const auto screen = slot->term->RenderedLines();
  // The slot's messages come first and the rendered screen lines follow. The expected text is
  // built from the terminal's own lines, so the check for hello below makes sure that this screen
  // was not blank.
  std::string want = "[STARTED] codex\n";
  for (const auto& l : screen) want += l + "\n";
  EXPECT_EQ(read(full[0].event, "agent-terminal.txt"), want);
  EXPECT_NE(want.find("hello"), std::string::npos);
}

TEST_F(EventStoreTest, CommitMarksOnlyWhatACertifiedProofCovers) {
  std::vector<std::vector<std::string>> calls;
  // The hook reads this object by reference at each call, so assigning to it between commits
  // changes the outcome of the next push.
  struct Runner {
    base::Result<void> result;
    std::string output;
  } runner{{}, "Everything up-to-date"};
  auto hook = [&](const base::Context&, const std::vector<std::string>& args, const std::string& dirArg,
                  std::string* out) -> base::Result<void> {
    calls.push_back(args);
    // The directory is appended to the arguments, so a single comparison covers both the command
    // and where it ran.
    calls.back().push_back(dirArg);
    *out = runner.output;
    return runner.result;
  };

  // Nothing staged.
  EXPECT_FALSE(m.commitStagedEvents());
  EXPECT_EQ(m.eventCommitStatus, "No staged events to commit.");

  // The two times lie an hour on either side of the proof saved later for ten o'clock, which will
  // cover just this one.
  const auto older = record("older", "2026-03-01T09:00:00Z");
  record("newer", "2026-03-01T11:00:00Z");

  // No runner.
  EXPECT_FALSE(m.commitStagedEvents());
  EXPECT_EQ(m.eventCommitStatus, "Commit unavailable: TALMO command runner is not initialized.");
  EXPECT_FALSE(m.eventCommitInFlight);

  m.hooks.ExecuteCLIHook = hook;
  // Runs one complete commit and returns its message. The flag is cleared by hand because the
  // message is never handed back to the model here, and a flag left set would block the next call.
  // It must be set as soon as the command is made, before anything runs, or a second press could
  // start another push.
  auto commit = [&]() {
    m.eventCommitInFlight = false;
    auto cmd = m.commitStagedEvents();
    EXPECT_TRUE(m.eventCommitInFlight);
    EXPECT_EQ(m.eventCommitStatus, "Pushing staged events to RERUZODAROV...");
    EXPECT_FALSE(m.commitStagedEvents());  // a second press while it runs does nothing
    auto msgs = MessagesOf<bruxEventsCommittedMsg>(RunAll(cmd));
    EXPECT_EQ(msgs.size(), 1u);
    return msgs.at(0);
  };

  // The push fails: nothing is marked, the output and the error come back.
  runner = {base::Fail("pre-push: commit not certified"), "rejected"};
  auto failed = commit();
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->Text(), "pre-push: commit not certified");
  EXPECT_EQ(failed.output, "rejected");
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"git", "push", m.sessionCWD()}));
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"newer", "staged"}, {"older", "staged"}}));

  // The push works but no certified proof exists: nothing is marked, and that is a failure.
  runner = {{}, "Everything up-to-date"};
  auto uncovered = commit();
  ASSERT_TRUE(uncovered.err);
  // A successful push is not enough: without a proof the events stay staged, so the same commit
  // can be tried again, as the next step does.
  EXPECT_EQ(uncovered.err->Text(), "no certified proof covers the staged events");
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"newer", "staged"}, {"older", "staged"}}));

  // A certified proof between the two: only the older one is marked, and the count says so.
  saveTx("a", "certified", "2026-03-01T10:00:00Z");
  auto ok = commit();
  ASSERT_FALSE(ok.err) << ok.err->Text();
  EXPECT_EQ(ok.ids, (std::vector<std::string>{older}));
  EXPECT_EQ(ok.output, "Everything up-to-date");
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"newer", "staged"}, {"older", "committed"}}));
}

// The selection is an index into the whole event vector and not into one list. With indices 0 and
// 1 staged and 2 and 3 committed, moving down from 1 enters the history pane at 2, and moving up
// returns.
TEST(EventSelection, MovesBetweenTheTwoListsAtTheirEnds) {
  BruxShellModel m("dark", "", {}, {});
  m.supervisorEvents.resize(4);
  for (int i = 0; i < 4; ++i) m.supervisorEvents[static_cast<size_t>(i)].status = i < 2 ? "staged" : "committed";
  m.sessionsPane = paneStaged;
  m.eventSelected = 1;  // last staged
  m.moveEventSelection(1);
  EXPECT_EQ(m.sessionsPane, paneHistory);
  EXPECT_EQ(m.eventSelected, 2);
  m.moveEventSelection(-1);
  EXPECT_EQ(m.sessionsPane, paneStaged);
  EXPECT_EQ(m.eventSelected, 1);
  m.eventSelected = 0;
  m.moveEventSelection(-1);  // up at the first staged: nothing
  EXPECT_EQ(m.eventSelected, 0);
  m.sessionsPane = paneHistory;
  m.eventSelected = 3;
  m.moveEventSelection(1);  // down at the last history event: nothing
  EXPECT_EQ(m.sessionsPane, paneHistory);
  EXPECT_EQ(m.eventSelected, 3);

  // Clamping: a committed selection in the staged list moves to the first staged event; a file
  // index past the end comes back to the last file.
  m.sessionsPane = paneStaged;
  m.eventSelected = 3;
  m.supervisorEvents[0].files.resize(2);
  m.eventFileSelected = 5;
  m.clampEventSelections();
  EXPECT_EQ(m.eventSelected, 0);
  EXPECT_EQ(m.eventFileSelected, 1);
  // With no events left there is no bundle to show, so the pane falls back to the staged list and
  // the index to zero.
  m.supervisorEvents.clear();
  m.sessionsPane = paneBundle;
  m.clampEventSelections();
  EXPECT_EQ(m.sessionsPane, paneStaged);
  EXPECT_EQ(m.eventSelected, 0);
}

TEST(EventPanes, ByteSizes) {
  EXPECT_EQ(formatByteSize(0), "0 B");
  EXPECT_EQ(formatByteSize(1023), "1023 B");
  EXPECT_EQ(formatByteSize(1024), "1.0 KiB");
  EXPECT_EQ(formatByteSize(1572864), "1.5 MiB");
}

TEST(EventPanes, StagedListWindowKeepsTheSelectionVisible) {
  BruxShellModel m("dark", "", {}, {});
  for (int i = 1; i <= 10; ++i) {
    uievents::Event ev;
    ev.status = "staged";
    ev.kind = i == 2 ? "agent_error" : "supervisor_decision";
    ev.title = fmt::format("event-{:02d}", i);
    m.supervisorEvents.push_back(ev);
  }
  m.eventSelected = 8;  // the ninth
  const std::string pane = pellix::tui::stripANSI(m.renderEventPane(60, 12, false));
  for (int i = 1; i <= 10; ++i) {
    // The window holds four events and keeps the selected one on its last row: index 8 shows
    // indices 5 to 8, which are event-06 to event-09. With index 1 selected further down, the
    // window starts at the top of the list and event-05 falls outside it.
    const bool shown = i >= 6 && i <= 9;
    EXPECT_EQ(pane.find(fmt::format("event-{:02d}", i)) != std::string::npos, shown) << i;
  }
  EXPECT_NE(pane.find("DECISION event-09"), std::string::npos);
  EXPECT_NE(pane.find("[ COMMIT (c) ]"), std::string::npos);
  EXPECT_NE(pane.find("AWAITING RERUZODAROV COMMIT"), std::string::npos);
  const std::string history = pellix::tui::stripANSI(m.renderEventPane(60, 12, true));
  EXPECT_NE(history.find("No committed events yet."), std::string::npos);
  EXPECT_EQ(history.find("[ COMMIT (c) ]"), std::string::npos);

  m.eventSelected = 1;
  const std::string top = pellix::tui::stripANSI(m.renderEventPane(60, 12, false));
  EXPECT_NE(top.find("ERROR    event-02"), std::string::npos);
  EXPECT_EQ(top.find("event-05"), std::string::npos);
}

TEST(EventPanes, BundleListsFilesAndSanitisesStoredText) {
  BruxShellModel m("dark", "", {}, {});
  uievents::Event ev;
  ev.status = "staged";
  ev.title = "Agent incident \x1b]0;evil\x07x1";
  ev.detail = "line one\nline two";
  ev.files = {{"event.json", "/p/event.json", 300}, {"details.txt", "/p/details.txt", 2048}};
  m.supervisorEvents.push_back(ev);
  m.eventFileSelected = 1;
  const std::string raw = m.renderEventFilesPane(70, 20);
  // Checked on the raw pane, because stripping the ANSI codes first would remove the stored title
  // sequence and hide a failure to sanitise it.
  EXPECT_EQ(raw.find("\x1b]"), std::string::npos);
  const std::string pane = pellix::tui::stripANSI(raw);
  EXPECT_NE(pane.find("line one · line two"), std::string::npos);
  EXPECT_NE(pane.find(fmt::format("{:<24} {:>7}", "event.json", "300 B")), std::string::npos);
  EXPECT_NE(pane.find(fmt::format("{:<24} {:>7}", "details.txt", "2.0 KiB")), std::string::npos);
  EXPECT_NE(pane.find("/p/details.txt"), std::string::npos);
}

TEST(EventPanes, FooterAndRowFitting) {
  EXPECT_EQ(pellix::tui::stripANSI(eventPaneFooter("help", "[ B ]", 12)), "help   [ B ]");
  // The button keeps its full width and the help text gives way: of 10 cells the button takes 5
  // and a space 1, which leaves 4 for "a lo". In the wider case above, three spaces fill 12 cells.
  EXPECT_EQ(pellix::tui::stripANSI(eventPaneFooter("a long help text", "[ B ]", 10)), "a lo [ B ]");
  // The footer holds the last row whatever the height. Three rows leave two for content, so "c" is
  // dropped here, a blank row pads the next case, and a height of one leaves the footer alone.
  EXPECT_EQ(fitRowsWithFooter({"a", "b", "c"}, "f", 3), (std::vector<std::string>{"a", "b", "f"}));
  EXPECT_EQ(fitRowsWithFooter({"a"}, "f", 3), (std::vector<std::string>{"a", "", "f"}));
  EXPECT_EQ(fitRowsWithFooter({"a"}, "f", 1), (std::vector<std::string>{"f"}));
}

}  // namespace
}  // namespace talmo::screens
