// The SESSIONS tab: pane sizes, pane navigation, the workspace list and the new-session flow.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ui/screens/sessions_tab.h"
#include "ui/screens/shell.h"
#include "shell_fixture.h"

namespace talmo::screens {
namespace {

using testing::ShellFixture;

uievents::Session sessionRow(std::string id, std::string name, std::string cwd) {
  uievents::Session s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.cwd = std::move(cwd);
  s.status = "active";
  return s;
}

uievents::Event event(std::string id, std::string status) {
  uievents::Event e;
  e.id = std::move(id);
  e.status = std::move(status);
  e.title = "t";
  return e;
}

TEST(SessionsTab, PaneSizes) {
  struct Case {
    int64_t w, h;
    // In each row the first three numbers add up to the width less 2 and the last two to the
    // height: 27+36+35 is 98 for a width of 100, and 4+5 is 9.
    sessionsPaneSizes want;
  } cases[] = {
      {100, 9, {27, 36, 35, 4, 5}},
      {80, 6, {24, 30, 24, 2, 4}},
      {156, 34, {42, 56, 56, 17, 17}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionsEventPaneSizes(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
  // The label is trimmed and lower-cased, and a status of blanks alone becomes "inactive" instead
  // of an empty label.
  EXPECT_EQ(sessionStatusLabel("  Active "), "active");
  EXPECT_EQ(sessionStatusLabel(" "), "inactive");
}

TEST(SessionsTab, PaneNavigation) {
  struct Case {
    const char* name;
    std::vector<uievents::Event> events;
    int64_t pane, selected;
    std::vector<char> moves;  // 'r' enter, 'l' leave
    int64_t wantPane, wantSelected;
  } cases[] = {
      {"no events: staged list, nothing opens", {}, paneWorkspaces, 0, {'r', 'r'}, paneStaged, 0},
      {"staged first", {event("a", "committed"), event("b", "staged")}, paneWorkspaces, 0, {'r'}, paneStaged, 1},
      {"history when nothing staged", {event("a", "committed")}, paneWorkspaces, 0, {'r'}, paneHistory, 0},
      {"into the bundle", {event("a", "staged")}, paneWorkspaces, 0, {'r', 'r', 'r'}, paneBundle, 0},
      {"bundle back to history", {event("a", "committed")}, paneBundle, 0, {'l'}, paneHistory, 0},
      {"bundle back to staged", {event("a", "staged")}, paneBundle, 0, {'l'}, paneStaged, 0},
      {"list back to workspaces", {event("a", "staged")}, paneStaged, 0, {'l', 'l'}, paneWorkspaces, 0},
  };
  for (const auto& c : cases) {
    ShellFixture f;
    auto& m = *f.model;
    // Events, pane and selection are written straight into a fresh model, so a case starts from
    // exactly its own row and no load command has to run first.
    m.supervisorEvents = c.events;
    m.sessionsPane = c.pane;
    m.eventSelected = c.selected;
    for (char k : c.moves) k == 'r' ? m.enterSessionsPane() : m.leaveSessionsPane();
    EXPECT_EQ(m.sessionsPane, c.wantPane) << c.name;
    // The selection is an index into the whole event list, not into the staged ones: with "a"
    // committed and "b" staged, entering moves it from 0 to 1.
    EXPECT_EQ(m.eventSelected, c.wantSelected) << c.name;
  }
}

TEST(SessionsTab, WorkspaceListWrapsOverTheNewSessionRow) {
  ShellFixture f;
  auto& m = *f.model;
  m.replaceSessionWorkspaces({sessionRow("a", "Alpha", f.dir.path().string()), sessionRow("b", "Beta", f.dir.path().string())});
  m.setActiveSession(1);
  // Two workspaces give three rows, 0 and 1 for them and 2 for the new-session row. Starting on 1,
  // two steps forward give 2 and then 0.
  m.sessionListSelected = 1;
  m.moveSessionsSelection(1);
  EXPECT_EQ(m.sessionListSelected, 2);
  EXPECT_EQ(m.activeSession, 1) << "the new-session row activates nothing";
  m.moveSessionsSelection(1);
  EXPECT_EQ(m.sessionListSelected, 0);
  EXPECT_EQ(m.activeSession, 0);

  // moveSelectionBackward acts on the tab in topTab, so the tab has to be set first. Going back
  // from 0 passes over the new-session row; a stop on row 2 would have left activeSession at 0.
  m.topTab = tabSessions;
  m.moveSelectionBackward();
  EXPECT_EQ(m.activeSession, 1) << "Shift+Tab wraps to the last workspace";
}

TEST(SessionsTab, ServerTextsAreCleanedInTheList) {
  ShellFixture f;
  auto& m = *f.model;
  m.replaceSessionWorkspaces({sessionRow("a", "Evil\x1b]0;title\x07Name", f.dir.path().string()), sessionRow("b", "B", f.dir.path().string())});
  // The status is put on the stored row after replaceSessionWorkspaces has run, so its cleaning
  // has to happen while the pane is rendered.
  m.sessions[0].session.status = "\x1b[2JACTIVE";
  const std::string pane = m.renderWorkspacePane(60, 20);
  // The search is for the two injected sequences, not for any escape byte, so styling added by the
  // pane itself would not fail the check.
  EXPECT_EQ(pane.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(pane.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(pane.find("[active]"), std::string::npos);
  EXPECT_NE(pane.find("+ New VUZ Session"), std::string::npos);
}

TEST(SessionsTab, NewSessionDirectoryIsValidated) {
  // The hook is supplied so that a refusal comes from the directory and not from a missing hook,
  // which the bare fixture at the end covers.
  ShellFixture f({.InitializeVUZSessionHook = [](const base::Context&, const std::string&)
                      -> base::Result<uievents::Session> { return uievents::Session{}; }});
  auto& m = *f.model;
  const auto file = f.dir.path() / "plain.txt";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before its path is tried.
  std::ofstream(file) << "x";
  struct Case {
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {file.string(), "Invalid CWD: path is not a directory."},
      {(f.dir.path() / "missing").string(), "Invalid CWD: "},
  };
  for (const auto& c : cases) {
    // In the second case the prompt is still open from the refusal before it; beginning again puts
    // the opening text back over the error.
    m.beginNewVUZSession();
    EXPECT_TRUE(m.vuzSessionStatus.starts_with("Enter a local CWD below, or press Enter to use "));
    EXPECT_FALSE(m.initializeNewVUZSession(c.text)) << c.text;
    EXPECT_TRUE(m.vuzSessionStatus.starts_with(c.wantPrefix)) << m.vuzSessionStatus;
    EXPECT_TRUE(m.vuzCWDPromptOpen) << "a rejected directory keeps the prompt";
    EXPECT_FALSE(m.vuzSessionInFlight);
  }
  m.cancelNewVUZSession();
  EXPECT_FALSE(m.vuzCWDPromptOpen);
  EXPECT_EQ(m.vuzSessionStatus, "New VUZ session cancelled.");

  ShellFixture bare;
  bare.model->beginNewVUZSession();
  EXPECT_FALSE(bare.model->initializeNewVUZSession(""));
  EXPECT_EQ(bare.model->vuzSessionStatus, "VUZ initialization is unavailable.");
}

TEST(SessionsTab, NewSessionFlowAgainstTheHook) {
  base::fs::TempDir project{"newsession"};
  struct Seen {
    std::string dir;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // Both objects are shared with the hook: the test reads what the last call saw and swaps in the
  // next answer without building a new fixture.
  auto seen = std::make_shared<Seen>();
  auto result = std::make_shared<base::Result<uievents::Session>>();
  ShellFixture f({.InitializeVUZSessionHook = [seen, result](const base::Context& ctx, const std::string& dir) {
    seen->dir = dir;
    seen->deadline = ctx.Deadline();
    return *result;
  }});
  auto& m = *f.model;
  // Taken before the first case, because a successful creation makes eventStore point at another
  // store.
  auto previous = m.eventStore;
  const size_t workspacesBefore = m.sessions.size();

  struct Case {
    const char* name;
    base::Result<uievents::Session> hook;
    std::string wantStatus;
  } cases[] = {
      {"failure", std::unexpected(base::Error("server said no")), "VUZ initialization failed: server said no"},
      {"time-out", std::unexpected(base::Error("context deadline exceeded", base::ErrorKind::kDeadline)),
       "VUZ initialization failed: context deadline exceeded"},
      {"success", sessionRow("vuz-1", "Fresh", project.path().string()), "Created vuz-1 on RERUZODAROV."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    *result = c.hook;
    m.beginNewVUZSession();
    auto cmd = m.initializeNewVUZSession(project.path().string());
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(m.vuzSessionInFlight);
    EXPECT_FALSE(m.vuzCWDPromptOpen);
    EXPECT_FALSE(m.initializeNewVUZSession(project.path().string())) << "one at a time";
    const auto before = std::chrono::steady_clock::now();
    // The command runs here on the test's own thread, so the hook has filled seen by the time it
    // returns. The background context has no deadline, so the 45 seconds must come from the
    // command.
    const std::vector<tuiapp::Msg> msgs{cmd(base::Context::Background())};
    EXPECT_EQ(seen->dir, project.path().string());
    ASSERT_TRUE(seen->deadline.has_value());
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(*seen->deadline, before + std::chrono::seconds(45));
    EXPECT_LE(*seen->deadline, after + std::chrono::seconds(45));
    // ReceivesOf also delivers the message to the shell, so the checks below on the in-flight flag
    // and the status depend on this line.
    EXPECT_EQ(f.ReceivesOf(msgs[0]), 0) << "a command result does not re-arm the queue";
    EXPECT_FALSE(m.vuzSessionInFlight);
    EXPECT_EQ(m.vuzSessionStatus, c.wantStatus);
  }
  ASSERT_EQ(m.sessions.size(), workspacesBefore + 1) << "only the success adds a workspace";
  EXPECT_EQ(m.sessions[static_cast<size_t>(m.activeSession)].session.id, "vuz-1");
  // The row is cached in the new workspace's store only, not in the store shown before.
  auto prevRows = previous->ListSessions();
  ASSERT_TRUE(prevRows.has_value());
  EXPECT_TRUE(prevRows->empty());
  auto rows = m.eventStore->ListSessions();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "vuz-1");
}

TEST(SessionsTab, ShiftTabOnEveryTab) {
  ShellFixture f;
  auto& m = *f.model;
  m.topTab = tabPolicies;
  m.policies.resize(2);
  m.policySelected = 0;
  m.moveSelectionBackward();
  EXPECT_EQ(m.policySelected, 2) << "wraps to the add row";
  m.topTab = tabNetwork;
  m.netChoice = NetworkChoices();
  m.netSelected = 0;
  m.netCheckErr = "old";
  m.moveSelectionBackward();
  EXPECT_EQ(m.netSelected, 3);
  EXPECT_TRUE(m.netCheckErr.empty());
  m.topTab = tabSessions;
  m.sessions.clear();
  // With no workspaces there is nothing to wrap over, and a stale selection of 4 has to come back
  // to 0.
  m.sessionListSelected = 4;
  m.moveSelectionBackward();
  EXPECT_EQ(m.sessionListSelected, 0);
}

}  // namespace
}  // namespace talmo::screens
