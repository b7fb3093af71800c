// Session workspaces: building, replacing and adding them, moving the active workspace and the
// selection, the slot size, and where the event store is rooted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ui/screens/shell.h"
#include "uievents/store.h"

namespace talmo::screens {
namespace {

namespace fs = std::filesystem;

// Sets just these three members. A blank cwd stands for a session without a directory of its own,
// which the event store test relies on.
uievents::Session row(std::string id, std::string name, std::string cwd = "") {
  uievents::Session s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.cwd = std::move(cwd);
  return s;
}

// Reads through each pointer, so the slots must not be null.
std::vector<int64_t> imageIDs(const std::vector<ptySessionPtr>& slots) {
  std::vector<int64_t> out;
  for (const auto& s : slots) out.push_back(s->gfxImageID);
  return out;
}

TEST(Workspaces, ImageIDsAndTitles) {
  BruxShellModel m("dark", "", {}, {});
  struct Case {
    const char* what;
    std::vector<ptySessionPtr> slots;
    std::vector<int64_t> want;
  } cases[] = {
      {"workspace 0", m.newSessionWorkspaces(4, 6, 35, 10)[0].ptySessions, {1000, 1001, 1002, 1003, 1004, 1005}},
      {"workspace 2", m.newSessionWorkspaces(4, 6, 35, 10)[2].ptySessions, {1012, 1013, 1014, 1015, 1016, 1017}},
      {"bound row 2", m.newSessionWorkspace(6, 35, 10, 2, row("x", "")).ptySessions,
       {1012, 1013, 1014, 1015, 1016, 1017}},
      {"loose set", m.newPTYSessions(6, 35, 10, kLooseImageBase), {900, 901, 902, 903, 904, 905}},
  };
  // A workspace's ids start at 1000 + 6 * index, so index 2 starts at 1000 + 12 = 1012, whether it
  // is built in a batch or alone from a row. The loose set counts from its own base and ends at
  // 905, below the first workspace, so the two ranges never share an id here.
  for (const auto& c : cases) EXPECT_EQ(imageIDs(c.slots), c.want) << c.what;
  auto loose = m.newPTYSessions(2, 0, -3, kLooseImageBase);
  // Titles count from 1 with two digits, so index 1 is PTY 02.
  EXPECT_EQ(loose[1]->title, "PTY 02");
  EXPECT_EQ(loose[1]->status, "IDLE");
  EXPECT_EQ(loose[1]->term->Width(), 1) << "a size below 1 becomes 1";
  EXPECT_EQ(loose[1]->term->Height(), 1);
}

TEST(Workspaces, SlotSizeFollowsTheCanonicalLayout) {
  BruxShellModel m("dark", "", {}, {});
  struct Case {
    int64_t width, height;
  } cases[] = {{156, 53}, {240, 80}, {90, 30}, {12, 8}, {1, 1}};
  for (const auto& c : cases) {
    // The size goes on the model before the layout is asked for, because neither call below takes
    // the terminal's width or height.
    m.width = c.width;
    m.height = c.height;
    const auto l = m.canonicalShellLayout();
    const int64_t h = std::max<int64_t>(1, l.bodyHeight - l.bannerHeight);
    // The expected size is derived from the layout: five columns off the left width, and two rows
    // off the height twice. Each max keeps a tiny terminal at 1: with h = 3 the inner step gives
    // 1, the outer one -1, which becomes 1.
    const std::pair<int64_t, int64_t> want{std::max<int64_t>(1, l.leftWidth - 5),
                                           std::max<int64_t>(1, std::max<int64_t>(1, h - 2) - 2)};
    EXPECT_EQ(m.ptySlotSize(0), want) << c.width << "x" << c.height;
    EXPECT_EQ(m.ptySlotSize(5), want) << "the index does not matter";
    EXPECT_GE(want.first, 1);
    EXPECT_GE(want.second, 1);
  }
}

TEST(Workspaces, ReplaceKeepsTheActiveRowOrTakesTheFirst) {
  BruxShellModel m("dark", "", {}, {});
  m.replaceSessionWorkspaces({row("a", "Alpha"), row("b", "  "), row("c", "Gamma")});
  ASSERT_EQ(m.sessions.size(), 3u);
  EXPECT_EQ(m.sessions[1].name, "b") << "a blank name falls back to the id";
  // Makes c the active row, so that the next replace has an id to look for.
  m.setActiveSession(2);
  m.setSelectedSession(4);
  // currentSelection runs one ahead of the slot index, because position 0 is the console: slot 4
  // is position 5.
  EXPECT_EQ(m.currentSelection, 5);

  // The active id is listed twice: the last row wins; the new workspace starts fresh.
  m.replaceSessionWorkspaces({row("c", "one"), row("x", "two"), row("c", "three")});
  EXPECT_EQ(m.activeSession, 2);
  EXPECT_EQ(m.sessionListSelected, 2);
  EXPECT_EQ(m.sessions[2].name, "three");
  EXPECT_EQ(m.selectedSession, 0);
  // ptySessions mirrors the active workspace, so both must hold the same slot pointers and not
  // equal copies.
  EXPECT_EQ(m.ptySessions, m.sessions[2].ptySessions);

  m.replaceSessionWorkspaces({row("y", "other"), row("z", "more")});
  EXPECT_EQ(m.activeSession, 0) << "an unlisted id activates the first row";
}

TEST(Workspaces, EmptyRowListKeepsTheActiveSlotsAsTheLooseSet) {
  BruxShellModel m("dark", "", {}, {});
  // Copied first, because the replace empties m.sessions and this workspace goes with it.
  const auto aSlots = m.sessions[0].ptySessions;
  m.setSelectedSession(3);
  m.replaceSessionWorkspaces({});
  EXPECT_TRUE(m.sessions.empty());
  EXPECT_EQ(m.ptySessions, aSlots);
  EXPECT_EQ(m.selectedSession, 3) << "the kept slots keep their selection";
  EXPECT_EQ(m.currentSelection, 4);
  EXPECT_EQ(m.ptySessionAtWorkspace(0, 2), aSlots[2]) << "workspace 0 names the loose set";
  EXPECT_EQ(m.ptySessionAtWorkspace(1, 2), nullptr);
  // Slot 6 is one past the last of the six, and gives null like an unknown workspace does.
  EXPECT_EQ(m.ptySessionAtWorkspace(0, 6), nullptr);
}

TEST(Workspaces, AddUpdatesAnExistingRowInPlace) {
  BruxShellModel m("dark", "", {}, {});
  m.replaceSessionWorkspaces({row("a", "Alpha"), row("b", "Beta")});
  const auto slots = m.sessions[1].ptySessions;
  // The result is the row's index, 1 for the known id b and 2 for c, which is appended below.
  EXPECT_EQ(m.addSessionWorkspace(row("b", "")), 1);
  EXPECT_EQ(m.sessions[1].name, "") << "the name is taken unchanged";
  // The update must keep the slots already there, so the pointers are compared with those taken
  // before the call.
  EXPECT_EQ(m.sessions[1].ptySessions, slots);
  EXPECT_EQ(m.sessionListSelected, 1);

  EXPECT_EQ(m.addSessionWorkspace(row("c", " Gamma ")), 2);
  // A new row has its name trimmed, unlike the update above, which stores the name as given.
  EXPECT_EQ(m.sessions[2].name, "Gamma");
  EXPECT_EQ(m.sessions[2].ptySessions[0]->gfxImageID, 1012);
  EXPECT_EQ(m.sessionListSelected, 1) << "the caller selects a new row";
}

TEST(Workspaces, ActiveWorkspaceSelectionAndFocus) {
  BruxShellModel m("dark", "", {}, {});
  // An index of -1 wraps round to workspace 3.
  m.setActiveSession(-1);
  EXPECT_EQ(m.activeSession, 3);
  EXPECT_EQ(m.sessionListSelected, 3);
  m.setSelectedSession(2);
  m.setActiveSession(0);
  EXPECT_EQ(m.sessions[3].selectedPTY, 2) << "the workspace left keeps its selection";
  m.setActiveSession(3);
  EXPECT_EQ(m.selectedSession, 2);
  // ptyTerm has to follow the restored slot, or it would still point at a terminal of the
  // workspace just left.
  EXPECT_EQ(m.ptyTerm, m.ptySessions[2]->term);

  EXPECT_EQ(m.focus, focusPTY);
  m.currentSelection = 0;
  // Positions are 0 for the console, 1 to 6 for the slots and 7 for the harness panel, so one step
  // back from 0 wraps to 7.
  m.cycleCurrentSelection(-1);
  EXPECT_EQ(m.currentSelection, 7) << "from the console back to the harness panel";
  EXPECT_EQ(m.focus, focusPTY) << "the focus waits for the commit";
  EXPECT_TRUE(m.commitCurrentSelection());
  EXPECT_EQ(m.focus, focusSupervisor);
  // Nothing has moved since the last commit, so this one reports no change.
  EXPECT_FALSE(m.commitCurrentSelection());
  // 7 - 2 = 5, which is slot 4. The commit then moves focus, slot and grid scroll together.
  m.cycleCurrentSelection(-2);
  EXPECT_TRUE(m.commitCurrentSelection());
  EXPECT_EQ(m.focus, focusPTY);
  EXPECT_EQ(m.selectedSession, 4);
  EXPECT_EQ(m.ptyGridScroll, 4);
}

TEST(Workspaces, EventStoreFollowsTheActiveWorkspaceDirectory) {
  const fs::path base = fs::temp_directory_path() / ("ws-reroot-" + std::to_string(::getpid()));
  fs::create_directories(base / "one");
  BruxShellModel m("dark", "", {}, {});
  m.replaceSessionWorkspaces({row("a", "A", (base / "one").string()), row("b", "B")});
  // A placeholder event, so that the emptying of the list on a new root can be seen.
  m.supervisorEvents.push_back({});
  m.setActiveSession(0);
  ASSERT_NE(m.eventStore, nullptr);
  EXPECT_EQ(m.eventStore->ProjectRoot(), (base / "one").string());
  EXPECT_TRUE(m.supervisorEvents.empty());
  EXPECT_EQ(m.sessionCWD(), (base / "one").string());
  EXPECT_EQ(m.sessionCWDAt(1), (base / "one").string()) << "a blank directory falls back";
  auto store = m.eventStore;
  // Another spelling of the same directory: the trailing dot must not count as a new root.
  m.rerootEventStore((base / "one" / ".").string());
  EXPECT_EQ(m.eventStore, store) << "the same directory keeps the store";
  m.setActiveSession(1);
  EXPECT_EQ(m.eventStore, store) << "a blank directory keeps the store";
  // With the blank workspace itself active, the launch directory is used, although the store stays
  // rooted at the first workspace's directory.
  EXPECT_EQ(m.sessionCWD(), m.launchCWD);

  // A directory that cannot be resolved drops the closed store instead of keeping the old root.
  const auto saved = fs::current_path();
  fs::create_directories(base / "gone");
  fs::current_path(base / "gone");
  // On Linux the current path can't be read once its directory is removed, so a relative path has
  // nothing to be joined to.
  fs::remove(base / "gone");
  m.rerootEventStore("relative");
  // Restored before the assertions, because a failed ASSERT would otherwise leave later tests in a
  // removed directory.
  fs::current_path(saved);
  EXPECT_EQ(m.eventStore, nullptr);
  ASSERT_FALSE(m.logBuf.empty());
  // rfind from position 0 can only match at the start, so this tests the prefix and leaves the
  // system's error text open.
  EXPECT_EQ(m.logBuf.back().rfind("[EVENTS] cannot re-root event store to relative: ", 0), 0u) << m.logBuf.back();
  // The loads that follow (the SESSIONS tab, a commit) report the missing store instead of reading it.
  const tuiapp::Msg events = loadBruxEvents(m.eventStore, m.launchCWD)(base::Context::Background());
  ASSERT_NE(events.App<bruxEventsLoadedMsg>(), nullptr);
  (void)m.Update(events);
  EXPECT_EQ(m.policyStatus, "Event load failed: event store unavailable");
  const tuiapp::Msg rows = loadBruxVUZSessions(m.eventStore, nullptr)(base::Context::Background());
  ASSERT_NE(rows.App<bruxVUZSessionsLoadedMsg>(), nullptr);
  EXPECT_EQ(rows.App<bruxVUZSessionsLoadedMsg>()->err->Text(), "event store unavailable");
  fs::remove_all(base);
}

}  // namespace
}  // namespace talmo::screens
