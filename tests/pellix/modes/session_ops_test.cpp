/*
 * Runs export, import, fork and tree checkout against real session files in a scratch home
 * directory. The fixture writes a file with makeSession, and open builds an Interactive whose
 * agent holds that file's last messages and whose config callbacks work on the fixture's own
 * members. An operation is then judged by the status texts, the recorded loads and jump lists, and
 * the transcripts read back from disk. Much of it turns on one difference: a resumed agent holds
 * just the tail of a long file, so its row numbers are not the file's. The last test draws the
 * picker in a full harness session and reads the screen.
 */
#include "pellix/modes/session_ops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "harness.h"
#include "pellix/session/portable.h"
#include "pellix/session/session.h"
#include "support/scoped_env.h"

namespace pellix::modes {
namespace {

namespace stdfs = std::filesystem;
using provider::Message;
using testing::conversation;

// A file that can't be opened gives an empty transcript, the same as a session without messages.
// The session is closed again before the return, so the helper leaves nothing open.
std::vector<Message> transcriptOf(const std::string& path) {
  auto opened = session::OpenSession(path);
  if (!opened) return {};
  (void)opened->session.Close();
  return std::move(opened->transcript);
}

// Looks at the first block of the last message alone; no message, no content or a block that isn't
// text all give "".
std::string lastText(const std::vector<Message>& msgs) {
  if (msgs.empty() || msgs.back().content.empty()) return "";
  const auto* t = (*msgs.back().content.begin()).get<provider::TextBlock>();
  return t != nullptr ? t->text : "";
}

std::vector<std::string> filesIn(const stdfs::path& dir) {
  std::vector<std::string> out;
  // With the error code a missing directory yields an empty list instead of an exception. The
  // names are sorted because directory order is not specified.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

tui::Key keySessionOps(tui::KeyKind k) { return tui::Key{.Kind = k}; }

TEST(SessionPathTest, UnquoteExpandAndFriendly) {
  base::fs::TempDir home("home");
  talmo::testsupport::ScopedEnv env("HOME", home.path().string());
  const std::string h = home.path().string();

  // The blanks outside the quotes go, those inside stay, and the tilde is left for expandTilde.
  EXPECT_EQ(unquotePath("  '~/my file'  "), "~/my file");
  EXPECT_EQ(unquotePath("\"a b\""), "a b");
  EXPECT_EQ(unquotePath("'a\""), "'a\"");
  // A lone quote is both first and last character, so a pair needs a length of at least two; two
  // quotes with nothing between them give "".
  EXPECT_EQ(unquotePath("'"), "'");
  EXPECT_EQ(unquotePath("''"), "");
  EXPECT_EQ(unquotePath("a\\ b"), "a\\ b") << "nothing else is unescaped";

  EXPECT_EQ(expandTilde("~"), h);
  EXPECT_EQ(expandTilde("~/x/y"), h + "/x/y");
  // Only the user's own "~" is expanded, and only at the start of the path.
  EXPECT_EQ(expandTilde("~bob/x"), "~bob/x");
  EXPECT_EQ(expandTilde("/abs/~"), "/abs/~");

  EXPECT_EQ(friendlyPath(h + "/Downloads/f.pellixsession"), "~/Downloads/f.pellixsession");
  EXPECT_EQ(friendlyPath(h), h) << "only paths below the home directory";
  // The path begins with the same characters as the home directory but is a sibling of it, so a
  // bare prefix test would be wrong.
  EXPECT_EQ(friendlyPath(h + "x/f"), h + "x/f");

  EXPECT_EQ(defaultExportDir(), h);
  stdfs::create_directory(home.path() / "Downloads");
  EXPECT_EQ(defaultExportDir(), h + "/Downloads");
}

TEST(SessionFileIndexTest, AgentRowsMapOntoTheFile) {
  const auto u = [](std::string t) { return testing::textMessage(provider::kRoleUser, t); };
  const auto a = [](std::string t) { return testing::textMessage(provider::kRoleAssistant, t); };
  Message call;
  call.role = provider::kRoleAssistant;
  call.content = {provider::ToolCallBlock{"c1", "bash", "{}"}};
  Message answered;
  answered.role = provider::kRoleTool;
  answered.content = {provider::ToolResultBlock{"c1", {provider::TextBlock{"ok"}}, false}};
  // The file's copy of this tool message has a second result, so it no longer equals the agent's
  // copy but must still be matched with it.
  Message answeredMore = answered;
  answeredMore.content.push_back(provider::ToolResultBlock{"c2", {}, true});
  Message summary = u("summary");
  summary.meta["compaction"] = "true";

  // idx counts in shown, the agent's messages, and want in file; no value means the row has no
  // counterpart there.
  struct Case {
    const char* name;
    std::vector<Message> shown;
    std::vector<Message> file;
    size_t idx;
    std::optional<size_t> want;
  };
  // Matching from the end explains most numbers. In "resumed tail" the last three of five messages
  // line up, so row 0 is 5 - 3 = 2. The repeated "ok" also gives 2, where a search from the front
  // would stop at 0. An extra tool message in the file shifts the row after it from 2 to 3.
  const std::vector<Case> cases{
      {"same transcript", {u("a"), a("b"), u("c")}, {u("a"), a("b"), u("c")}, 2, 2},
      {"resumed tail", {u("x"), a("y"), u("z")}, {u("p"), a("q"), u("x"), a("y"), u("z")}, 0, 2},
      {"repeated text is matched from the end", {u("ok"), a("b"), u("ok")}, {u("ok"), a("b"), u("ok"), a("b"), u("ok")},
       0, 2},
      {"summary kept in front of the tail", {summary, u("x"), a("y")}, {summary, u("w"), a("v"), u("x"), a("y")}, 1, 3},
      {"file answers an aborted call", {u("a"), call, u("c")}, {u("a"), call, answered, u("c")}, 2, 3},
      {"file adds results to a tool message", {call, answered, u("c")}, {call, answeredMore, u("c")}, 1, 1},
      {"not written yet", {u("a"), a("b"), u("new")}, {u("a"), a("b")}, 0, std::nullopt},
      {"out of range", {u("a")}, {u("a")}, 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionFileIndex(c.shown, c.file, c.idx), c.want) << c.name;
}

// A harness session over a session file of a directory under a sessions root, with HOME in a
// scratch directory.
class SessionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (home.path() / ".pellix").string();
    // Used as a name to file sessions under; the fixture never creates this directory.
    cwd = "/work/project";
  }

  // A session of `n` alternating messages ("message 0" from the user first) in the root's
  // directory, or at `at` when given.
  std::string makeSession(int n, const std::string& at = "") {
    auto s = at.empty() ? session::NewSession(root, cwd, "p", "m", "v1") : session::NewSessionAtPath(at, cwd, "p", "m", "v1");
    EXPECT_TRUE(s);
    for (const Message& m : conversation(n)) EXPECT_TRUE(s->AppendMessage(m));
    std::string path = s->Path();
    EXPECT_TRUE(s->Close());
    return path;
  }

  // The session as the harness holds it: the agent has the file's last `keep` messages.
  std::unique_ptr<Interactive> open(const std::string& path, size_t keep = 100, bool withLoad = true) {
    // A later open in the same test replaces current and agent for the earlier session too, as the
    // callbacks read these members through the fixture.
    current = path;
    InteractiveConfig cfg;
    cfg.Theme = tui::DarkTheme();
    cfg.SessionsRoot = root;
    cfg.CWD = cwd;
    cfg.Version = "v1";
    // An empty path stands for running without a session: no file, and an agent with no messages.
    std::vector<Message> all = path.empty() ? std::vector<Message>{} : transcriptOf(path);
    // Drops the oldest messages: of 150 with keep at 100, the first 50 go, and agent row 10 is
    // message 60 of the file.
    if (all.size() > keep) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep));
    agent = testing::agentWith(std::move(all));
    cfg.Agent = agent;
    cfg.CurrentSessionPath = [this] { return current; };
    cfg.FlushSession = [this] { ++flushes; };
    // Without LoadSession an operation can't switch: import and fork then just name the new
    // session, and a checkout is refused.
    if (withLoad) {
      cfg.LoadSession = [this](const std::string& p) -> base::Result<void> {
        // Recorded ahead of the failure switch, so a refused load counts in loads as well.
        loads.push_back(p);
        if (failLoad) return base::Fail("locked");
        std::vector<Message> t = transcriptOf(p);
        if (t.size() > 100) t.erase(t.begin(), t.end() - 100);
        agent->SetMessages(std::move(t));
        // Moves on only after a load that worked; a refused one leaves the old session current.
        current = p;
        return {};
      };
    }
    auto s = NewInteractive(std::move(cfg));
    // Takes the place of the jump dialog and notes how many messages it was offered. The tests
    // then make the selection themselves.
    s->hooks.openJumpForFork = [this](const std::vector<Message>& t) { jumpOpenedOver.push_back(t.size()); };
    return s;
  }

  static std::string err(Interactive& s) {
    std::lock_guard lk(s.mu);
    return s.statusErr;
  }
  static std::string ok(Interactive& s) {
    std::lock_guard lk(s.mu);
    return s.statusOK;
  }
  // Stands in for a running turn; busy is shared state, so it is set under the session's mutex.
  static void setBusy(Interactive& s, bool b) {
    std::lock_guard lk(s.mu);
    s.busy = b;
  }

  // env's initializer reads home, so home has to be declared first.
  base::fs::TempDir home{"home"};
  talmo::testsupport::ScopedEnv env{"HOME", home.path().string()};
  std::string root;
  std::string cwd;
  std::string current;
  std::shared_ptr<core::Agent> agent;
  int flushes = 0;
  std::vector<std::string> loads;
  bool failLoad = false;
  std::vector<size_t> jumpOpenedOver;
};

TEST_F(SessionOpsTest, UnknownActionsAreNamed) {
  auto s = open(makeSession(2));
  // The capital letter is the point: action names are matched by exact case.
  doSessionOp(*s, "Export", "");
  EXPECT_EQ(err(*s), "unknown /session action: Export (use export, import, fork, or tree)");
}

TEST_F(SessionOpsTest, ExportFileNames) {
  const std::string path = makeSession(4);
  auto s = open(path);
  auto opened = session::OpenSession(path);
  ASSERT_TRUE(opened);
  const session::SessionMeta meta = opened->session.Meta();
  (void)opened->session.Close();
  // The expected name is built from the file's own start time and id plus its first user text, as
  // the test can't know the first two beforehand.
  const std::string generated = session::FilenameFor(meta.started, meta.id, "message 0");
  ASSERT_TRUE(generated.ends_with("-message-0.pellixsession")) << generated;

  // No destination: the home directory while there is no Downloads folder, then Downloads.
  doSessionOp(*s, "export", "");
  EXPECT_EQ(ok(*s), "exported session to ~/" + generated);
  EXPECT_TRUE(stdfs::exists(home.path() / generated));
  stdfs::create_directory(home.path() / "Downloads");
  doSessionOp(*s, "export", "");
  EXPECT_EQ(ok(*s), "exported session to ~/Downloads/" + generated);
  EXPECT_EQ(err(*s), "");
  // One flush for each export so far.
  EXPECT_EQ(flushes, 2);

  doSessionOp(*s, "export", "~/x");
  EXPECT_EQ(ok(*s), "exported session to ~/x.pellixsession");
  // An extension in capitals counts as present, so no second one is added; the quotes protect the
  // blank in the name.
  doSessionOp(*s, "export", "'~/my work.PELLIXSESSION'");
  EXPECT_EQ(ok(*s), "exported session to ~/my work.PELLIXSESSION");
  EXPECT_TRUE(stdfs::exists(home.path() / "my work.PELLIXSESSION"));

  current.clear();
  doSessionOp(*s, "export", "");
  EXPECT_EQ(err(*s), "export: no session is active (running with --no-session?)");
}

TEST_F(SessionOpsTest, ImportFileNamesAndFailures) {
  const std::string path = makeSession(4);
  auto s = open(path);
  doSessionOp(*s, "export", "~/work");
  const std::string portable = (home.path() / "work.pellixsession").string();
  ASSERT_TRUE(stdfs::exists(portable));

  doSessionOp(*s, "import", "");
  EXPECT_EQ(err(*s), "import: pass a path — e.g. /session import ~/Downloads/work.pellixsession");
  doSessionOp(*s, "import", "~/missing.pellixsession");
  EXPECT_EQ(err(*s), "import: stat " + home.path().string() + "/missing.pellixsession: no such file or directory");
  // Readable, but its first line is a message row, so it is refused for its content and not for a
  // missing file.
  ASSERT_TRUE(base::fs::WriteFileAtomic(home.path() / "bad.pellixsession", "{\"type\":\"message\"}\n", 0600));
  doSessionOp(*s, "import", "~/bad.pellixsession");
  EXPECT_EQ(err(*s), "import: import: first line is not a meta row");
  EXPECT_TRUE(loads.empty());

  // Taken before the import, to show that it gets a file name of its own and doesn't overwrite a
  // session.
  const auto before = filesIn(session::SessionsDir(root, cwd));
  // Quotes come off before the tilde is expanded; the other way round, the path would not start
  // with "~".
  doSessionOp(*s, "import", "\"~/work.pellixsession\"");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(stdfs::path(loads[0]).parent_path().string(), session::SessionsDir(root, cwd));
  EXPECT_TRUE(loads[0].ends_with(".jsonl"));
  EXPECT_EQ(std::count(before.begin(), before.end(), stdfs::path(loads[0]).filename().string()), 0);
  EXPECT_EQ(ok(*s), "imported and switched to session ~/.pellix/sessions/" +
                        stdfs::path(loads[0]).parent_path().filename().string() + "/" +
                        stdfs::path(loads[0]).filename().string());
  EXPECT_EQ(err(*s), "");
  EXPECT_EQ(transcriptOf(loads[0]).size(), 4u);

  failLoad = true;
  doSessionOp(*s, "import", portable);
  EXPECT_EQ(err(*s), "import: load failed: locked");

  // failLoad is still set but has no effect here, as this session has no load callback to fail.
  auto noLoad = open(path, 100, false);
  doSessionOp(*noLoad, "import", portable);
  EXPECT_TRUE(ok(*noLoad).starts_with("imported session at ~/.pellix/sessions/")) << ok(*noLoad);
  EXPECT_TRUE(ok(*noLoad).ends_with(".jsonl (run /sessions to resume it)")) << ok(*noLoad);
}

TEST_F(SessionOpsTest, ForkAtAUserMessage) {
  const std::string path = makeSession(10);
  auto s = open(path, 100, false);
  doSessionOp(*s, "fork", "ignored words");
  ASSERT_EQ(jumpOpenedOver, std::vector<size_t>{10});
  // The index starts at 0 and the status text at 1: index 6 is "message 7", and the branch keeps
  // messages 0 to 6, seven in all.
  s->hooks.applyForkSelection(6);
  EXPECT_EQ(ok(*s), "forked at message 7 (run /sessions to resume)");
  EXPECT_EQ(flushes, 1);
  // The new, visible session holds messages 0 to 6.
  const auto list = session::DescribeSessions(root, cwd);
  ASSERT_EQ(list.size(), 2u);
  // Picks out the branch by its path, so the test doesn't depend on the order of the list.
  const auto& branch = list[0].path == path ? list[1] : list[0];
  const auto t = transcriptOf(branch.path);
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(lastText(t), "message 6");
}

TEST_F(SessionOpsTest, ForkRefusals) {
  auto empty = open(makeSession(0, (home.path() / "e.jsonl").string()));
  doSessionFork(*empty);
  EXPECT_EQ(err(*empty), "fork: transcript is empty; nothing to fork from");
  EXPECT_TRUE(jumpOpenedOver.empty());

  auto s = open(makeSession(4));
  // The agent still has its four messages, so the refusal comes from the missing session and not
  // from an empty transcript.
  current.clear();
  doSessionFork(*s);
  EXPECT_EQ(err(*s), "fork: no session is active (running with --no-session?)");
  // Called directly, past the dialog: the selection step checks for a session on its own.
  applyForkSelection(*s, 0);
  EXPECT_EQ(err(*s), "fork: no session is active");
  EXPECT_TRUE(jumpOpenedOver.empty());
}

// The done-when case: a long session resumed with only its last 100 messages in the agent.
TEST_F(SessionOpsTest, ForkOfAResumedLongSessionCutsAtTheChosenMessage) {
  const std::string path = makeSession(150);
  auto s = open(path);
  ASSERT_EQ(agent->Messages().size(), 100u);
  doSessionFork(*s);
  // The jump list is offered the agent's 100 messages, not the file's 150, so the chosen row has
  // to be mapped back.
  ASSERT_EQ(jumpOpenedOver, std::vector<size_t>{100});
  // Row 10 of the agent's transcript is message 60 of the file.
  applyForkSelection(*s, 10);
  // A fork keeps the chosen message: rows start at file message 50, so row 10 is message 60 and
  // the branch holds 0 to 60, which is 61.
  ASSERT_EQ(loads.size(), 1u) << err(*s);
  EXPECT_EQ(ok(*s), "forked and switched to new branch at " + friendlyPath(loads[0]));
  const auto t = transcriptOf(loads[0]);
  EXPECT_EQ(t.size(), 61u);
  EXPECT_EQ(lastText(t), "message 60");
}

TEST_F(SessionOpsTest, CheckoutOfAResumedLongSessionFromThePlainList) {
  // Outside the sessions root the session has no family: the tree lists the agent's transcript.
  const std::string path = makeSession(150, (home.path() / "elsewhere" / "s.jsonl").string());
  auto s = open(path);
  doSessionOp(*s, "tree", "");
  sessionsPiece* p = sessionsOf(*s);
  ASSERT_TRUE(p->tree.Active());
  ASSERT_EQ(p->tree.items.size(), 100u);
  ASSERT_EQ(p->tree.items[10].label, "you: message 60");

  p->tree.cursor = 10;
  EXPECT_FALSE(s->handleKey(keySessionOps(tui::KeyEnter)));
  ASSERT_EQ(loads.size(), 1u) << err(*s);
  auto t = transcriptOf(loads[0]);
  // Messages 0 to 59 stay in the branch, and the text of message 60 goes to the editor to be
  // changed and sent again.
  EXPECT_EQ(t.size(), 60u) << "a user message is checked out as the state before it";
  EXPECT_EQ(lastText(t), "message 59");
  EXPECT_EQ(s->ed.Value(), "message 60");
  // Turns are counted in the listed rows: user messages sit at rows 0, 2, 4, 6, 8 and 10, so row
  // 10 is turn 6, although it is the 31st user message of the file.
  EXPECT_EQ(ok(*s), "checked out before turn 6; edit and send to branch");
  // The branch is hidden from the picker.
  EXPECT_TRUE(session::DescribeSessions(root, cwd).empty());

  // An assistant row of the same list keeps its reply.
  current = path;
  // Row 11 is message 61 of the file, and an assistant message is kept, so the branch has 62. The
  // row still counts in the list the tree showed, not in the 60 messages the agent holds since the
  // first checkout. current had to be put back for the same reason: that checkout had switched it.
  applySessionTreeMessageSelection(*s, "", 11, 6, "assistant", "message 61");
  ASSERT_EQ(loads.size(), 2u) << err(*s);
  t = transcriptOf(loads[1]);
  EXPECT_EQ(t.size(), 62u);
  EXPECT_EQ(lastText(t), "message 61");
  EXPECT_EQ(ok(*s), "checked out turn 6 into a new branch");
}

TEST_F(SessionOpsTest, CheckoutFromTheFamilyUsesTheFilesOwnIndex) {
  const std::string path = makeSession(6);
  auto s = open(path);
  // Below the sessions root the tree is built from the family's files, and a row carries the path
  // of the file it came from.
  doSessionTree(*s);
  sessionsPiece* p = sessionsOf(*s);
  ASSERT_EQ(p->tree.items.size(), 6u);
  EXPECT_EQ(p->tree.cursor, 5) << "on the current session's last message";
  EXPECT_EQ(p->tree.items[5].path, path);
  // Message 3 is an assistant reply, so the branch keeps it and has four messages. Its turn is 2,
  // as user messages 0 and 2 come before it.
  p->tree.cursor = 3;
  s->handleKey(keySessionOps(tui::KeyEnter));
  ASSERT_EQ(loads.size(), 1u) << err(*s);
  EXPECT_EQ(transcriptOf(loads[0]).size(), 4u);
  EXPECT_EQ(ok(*s), "checked out turn 2 into a new branch");
}

TEST_F(SessionOpsTest, TreeAndCheckoutFailures) {
  auto s = open("");
  doSessionTree(*s);
  EXPECT_EQ(err(*s), "tree: no messages in this session yet");
  // An empty path means the current session, and here there is none.
  applySessionTreeMessageSelection(*s, "", 0, 1, "user", "");
  EXPECT_EQ(err(*s), "tree: no session is active");

  auto noLoad = open(makeSession(2), 100, false);
  applySessionTreeMessageSelection(*noLoad, "", 0, 1, "user", "");
  EXPECT_EQ(err(*noLoad), "tree: session branching is not available in this build");

  auto gone = open(makeSession(2));
  // The row names a file that doesn't exist, so the branch fails on opening its parent; the
  // session's own file is not used instead.
  applySessionTreeMessageSelection(*gone, "/nowhere/x.jsonl", 0, 1, "user", "");
  EXPECT_TRUE(err(*gone).starts_with("tree: branch: open parent")) << err(*gone);
}

// Import, fork and checkout switch the transcript a turn is writing to: they are refused while
// one runs, and nothing is created.
TEST_F(SessionOpsTest, SwitchingOperationsAreRefusedWhileATurnRuns) {
  const std::string path = makeSession(6);
  auto s = open(path);
  // Done before the turn starts, so the import below has a valid file and can be refused for the
  // running turn alone.
  doSessionOp(*s, "export", "~/work");
  setBusy(*s, true);
  const size_t before = filesIn(session::SessionsDir(root, cwd)).size();

  doSessionOp(*s, "import", "~/work.pellixsession");
  EXPECT_EQ(err(*s), "import: a turn is running; wait for it to finish or press esc to cancel it");
  doSessionOp(*s, "fork", "");
  EXPECT_EQ(err(*s), "fork: a turn is running; wait for it to finish or press esc to cancel it");
  EXPECT_TRUE(jumpOpenedOver.empty());
  // The selection step is tried by itself, since a dialog could have been opened before the turn
  // began.
  applyForkSelection(*s, 0);
  EXPECT_EQ(err(*s), "fork: a turn is running; wait for it to finish or press esc to cancel it");
  applySessionTreeMessageSelection(*s, path, 0, 1, "user", "message 0");
  EXPECT_EQ(err(*s), "tree: a turn is running; wait for it to finish or press esc to cancel it");
  EXPECT_EQ(filesIn(session::SessionsDir(root, cwd)).size(), before);
  EXPECT_TRUE(loads.empty());

  // The same checkout now goes through, which shows that the running turn was all that stopped it.
  setBusy(*s, false);
  applySessionTreeMessageSelection(*s, path, 0, 1, "user", "message 0");
  EXPECT_EQ(loads.size(), 1u);
}

TEST_F(SessionOpsTest, MenuAndPickerThroughTheKeyDispatch) {
  const std::string older = makeSession(2);
  const std::string path = makeSession(4);
  auto s = open(path);

  s->hooks.openSessionOps();
  // One Down moves from "export" to "import". The menu has no path to pass on, so the usage text
  // is what comes back.
  s->handleKey(keySessionOps(tui::KeyDown));
  s->handleKey(keySessionOps(tui::KeyEnter));
  EXPECT_EQ(err(*s), "import: pass a path — e.g. /session import ~/Downloads/work.pellixsession");
  s->hooks.openSessionOps();
  s->handleKey(keySessionOps(tui::KeyCtrlC));
  EXPECT_EQ(s->openDialog(), nullptr);

  // A meta-only session is not listed.
  const std::string meta = base::fs::ReadFile(path)->substr(0, base::fs::ReadFile(path)->find('\n') + 1);
  // The content is the first line of a real session, up to and including its line break. The
  // directory then has three files, and the picker lists two.
  ASSERT_TRUE(base::fs::WriteFileAtomic(stdfs::path(session::SessionsDir(root, cwd)) / "empty.jsonl", meta, 0600));
  std::vector<std::string> resumed;
  // Replaces the resume step with a recorder, so Enter in the picker loads nothing.
  s->hooks.applySessionSelection = [&](const std::string& p) { resumed.push_back(p); };
  s->hooks.openSessions(root, cwd);
  sessionsPiece* p = sessionsOf(*s);
  ASSERT_EQ(p->picker.sessions.size(), 2u);
  EXPECT_EQ(s->openDialog(), &p->picker);

  // A rename the store refuses is reported and the row keeps its title.
  const std::string selected = p->picker.sessions[0].path;
  const std::string title = p->picker.sessions[0].title;
  // Removing the file behind the open picker makes the store fail on its next access, which is the
  // rename below.
  stdfs::remove(selected);
  s->handleKey(tui::Key{.Kind = tui::KeyRune, .Rune = U'r'});
  s->handleKey(tui::Key{.Kind = tui::KeyRune, .Rune = U'x'});
  s->handleKey(keySessionOps(tui::KeyEnter));
  EXPECT_TRUE(err(*s).starts_with("rename: open " + selected)) << err(*s);
  EXPECT_EQ(p->picker.sessions[0].title, title);
  EXPECT_TRUE(p->picker.Active());

  // The picker stayed open after the failed rename. The second row is taken because its file still
  // exists.
  s->handleKey(keySessionOps(tui::KeyDown));
  s->handleKey(keySessionOps(tui::KeyEnter));
  EXPECT_EQ(resumed, std::vector<std::string>{p->picker.sessions[1].path});
  EXPECT_FALSE(p->picker.Active());
  (void)older;
}

}  // namespace
}  // namespace pellix::modes

namespace pellix::modes {
namespace {

// The picker drawn by the running session fits its list to the screen: 24 rows leave 12 for it.
TEST(SessionPickerScreenTest, DrawnOverTheChatWithRowsForTheScreen) {
  base::fs::TempDir dir("picker");
  const std::string root = dir.path().string();
  for (int i = 0; i < 20; ++i) {
    auto s = session::NewSession(root, "/w", "prov", "mod", "v1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AppendMessage(testing::textMessage(provider::kRoleUser, "task " + std::to_string(i))));
    ASSERT_TRUE(s->Close());
  }
  testing::Session h(testing::loggedIn(2), 100, 24);
  // Opened before Start, so the picker is already up when the screen is first read.
  h.s->hooks.openSessions(root, "/w");
  h.Start();
  const std::string screen = h.ScreenText();
  EXPECT_NE(screen.find("── sessions ─"), std::string::npos) << screen;
  EXPECT_NE(screen.find("pick a session (↑/↓, pgup/pgdn, enter resume, r rename, esc cancel)"), std::string::npos);
  // The task number is left out, so the check doesn't depend on how sessions created moments apart
  // are ordered.
  EXPECT_NE(screen.find("just now        prov/mod  1 msgs  $0.0000  task"), std::string::npos) << screen;
  // Twenty sessions less the twelve rows in view leave eight.
  EXPECT_NE(screen.find("↓ 8 more below"), std::string::npos) << screen;
  h.Keys("\x03");  // Ctrl+C closes the picker
  h.Advance(std::chrono::milliseconds(50));
  EXPECT_EQ(h.ScreenText().find("── sessions ─"), std::string::npos);
  h.Stop();
}

}  // namespace
}  // namespace pellix::modes
