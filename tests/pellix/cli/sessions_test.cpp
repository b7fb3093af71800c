// Session opening, resume trimming and the interactive run's session hooks: where sessions live,
// which one a run opens, what is written when, and that a failed directory change leaves the run
// and its persistence as they were.
#include "pellix/cli/sessions.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <sstream>

#include "../core/fake_client.h"
#include "base/fs.h"
#include "harness_env.h"
#include "pellix/cli/config.h"
#include "pellix/session/catalogue.h"
#include "chathistory/store.h"
#include "kvstore/db.h"

namespace pellix::cli {
namespace {

namespace base = talmo::base;
namespace stdfs = std::filesystem;
using core::testing::Assistant;
using core::testing::FakeClient;
using core::testing::Script;
using provider::Message;
using provider::TextBlock;

// Builds one scripted reply. The text appears both in the delta and in the message of the done
// event, so streamed and final text agree.
Script Says(const std::string& text) {
  return Script{std::nullopt,
                {provider::EventStart{"m", "fake"}, provider::EventTextDelta{text},
                 provider::EventUsage{{7, 1, 0, 0, 0}},
                 provider::EventDone{"end", std::nullopt, Assistant({TextBlock{text}})}}};
}

// The default argument is evaluated anew at each call, so agents made without a client share
// nothing. RunSessionsTest passes its own client, so an agent rebuilt during a test draws on the
// same queue of scripts.
std::shared_ptr<core::Agent> NewTestAgent(std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>()) {
  return std::make_shared<core::Agent>(std::move(client), "m", "sys", core::Registry{});
}

Message Msg(std::string role, std::string text, std::map<std::string, std::string> meta = {}) {
  return Message{std::move(role), {TextBlock{std::move(text)}}, {}, std::move(meta)};
}

// Joins role and text, as in "user:51", so one comparison checks both.
std::string Text(const Message& m) { return m.role + ":" + core::ExtractText(m); }

TEST(AgentSessionsRoot, ChoosesDatabaseThenRootThenHome) {
  struct Case {
    const char* name;
    std::string chat_db, session_root, agent;
    // The value "safe" is a marker, not a path: for that case the test checks the parent folder
    // and leaves the agent's folder name open.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"chat db wins over everything", "/p/.talmo/ui//chat.db", "/other", "bot", "/p/.talmo/ui/chat.db"},
      {"blank chat db is not given", "  ", "/r/./x", "", "/r/x"},
      {"blank session root means home", "", " \t", "", "/home/h"},
      {"portable agent under its safe name", "", "/r", "My Agent", "safe"},
  };
  for (const Case& c : cases) {
    Args a;
    a.ChatDB = c.chat_db;
    a.SessionRoot = c.session_root;
    a.AgentName = c.agent;
    std::string got = agentSessionsRoot("/home/h", a);
    if (c.want != "safe") {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(got.rfind("/r/sessions/agents/", 0), 0u) << c.name << ": " << got;
    }
  }
}

TEST(TrimMessagesForResume, KeepsTailSummaryAndNeverStartsWithResults) {
  // With 150 messages and a limit of 100 the first 50 go, so the tail begins at "51".
  std::vector<Message> long_list;
  for (int i = 1; i <= 150; ++i) long_list.push_back(Msg("user", std::to_string(i)));
  auto t = trimMessagesForResume(long_list, 100);
  ASSERT_EQ(t.size(), 100u);
  EXPECT_EQ(Text(t.front()), "user:51");
  EXPECT_EQ(Text(t.back()), "user:150");

  // A first message marked as compaction is kept on top of the limit: 1 summary + 100 from the
  // tail = 101.
  long_list[0] = Msg("user", "summary", {{"compaction", "true"}});
  t = trimMessagesForResume(long_list, 100);
  ASSERT_EQ(t.size(), 101u);
  EXPECT_EQ(Text(t[0]), "user:summary");
  EXPECT_EQ(Text(t[1]), "user:51");

  // Boundary case: 101 messages with a limit of 100 put just the summary before the cut. It is
  // added back, so nothing is lost and "2" follows it.
  std::vector<Message> just_over(long_list.begin(), long_list.begin() + 101);
  t = trimMessagesForResume(just_over, 100);
  ASSERT_EQ(t.size(), 101u);
  EXPECT_EQ(Text(t[0]), "user:summary");
  EXPECT_EQ(Text(t[1]), "user:2");

  // Everything after the cut is a tool result: only the summary survives.
  std::vector<Message> results = {long_list[0], Msg("user", "q")};
  // Five messages with a limit of 2 put the cut at index 3. The two results left there may not
  // lead a transcript, and "q" lies before the cut.
  for (int i = 0; i < 3; ++i) results.push_back(Message{"tool", {provider::ToolResultBlock{"c", {}, false}}, {}, {}});
  t = trimMessagesForResume(results, 2);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(Text(t[0]), "user:summary");
}

// Gives each test a fresh directory tree and the arguments that openOrCreateSession reads. Tests
// steer a run by changing `args`, so a test that opens several sessions has to reset each option
// before the next step.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary path. The tests compare paths as strings, and a
    // second spelling of the same directory would fail them.
    work = stdfs::canonical(tmp.path());
    root = (work / "root").string();
    cwd = (work / "project").string();
    stdfs::create_directories(cwd);
    args.CWD = cwd;
    args.SessionRoot = root;
    resolved.Provider = "fake";
    resolved.Model = "m";
    resolved.CWD = cwd;
  }
  // One finished session of `cwd` holding a prompt and its answer.
  std::string SavedSession(const std::string& answer) {
    // The checks here are EXPECT because ASSERT returns without a value, which does not compile in
    // a function that returns a string.
    auto s = session::NewSession(root, cwd, "fake", "m", "1.0");
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->AppendMessage(Msg("user", "q")).has_value());
    EXPECT_TRUE(s->AppendMessage(Msg("assistant", answer)).has_value());
    // Later tests look for these figures on the agent that takes the session over: 5 input tokens
    // and a cost of 0.5.
    EXPECT_TRUE(s->AppendUsage({5, 1, 0, 0, 0.5}, {5, 1, 0, 0, 0.5}).has_value());
    std::string path = s->Path();
    EXPECT_TRUE(s->Close().has_value());
    return path;
  }
  // `answer` stands in for what the user types at the prompt; the default is immediate end of
  // input. Output collects in `err` across calls within one test.
  base::Result<std::optional<session::Session>> Open(core::Agent& agent, const std::string& answer = "") {
    std::istringstream in(answer);
    return openOrCreateSession(agent, "1.0", args, resolved, (work / "home").string(), in, err);
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  clitest::HarnessEnv env;
  base::fs::TempDir tmp{"pellix-sessions"};
  stdfs::path work;
  std::string root, cwd;
  Args args;
  Resolved resolved;
  std::ostringstream err;
};

TEST_F(SessionsTest, OpeningChoosesNamedNewestPickedOrNew) {
  // --no-session: nothing.
  {
    args.NoSess = true;
    auto agent = NewTestAgent();
    auto s = Open(*agent);
    ASSERT_TRUE(s.has_value());
    // Two layers: the outer result says that opening succeeded, the inner optional that there is
    // no session.
    EXPECT_FALSE(s->has_value());
    args.NoSess = false;
  }
  // --continue with nothing there starts a new session.
  {
    args.Continue = true;
    auto agent = NewTestAgent();
    auto s = Open(*agent);
    // The error is read only if the result failed; a successful result with an empty optional has
    // no error to print.
    ASSERT_TRUE(s.has_value() && s->has_value()) << (s ? "" : s.error().Text());
    EXPECT_TRUE(agent->Messages().empty());
    (void)(*s)->Close();
    args.Continue = false;
  }
  // The checks below use the order ListSessions reports, whichever of these two it puts first.
  const std::string older = SavedSession("old");
  const std::string newer = SavedSession("new");
  // --continue: the newest, transcript and usage taken over.
  {
    args.Continue = true;
    auto agent = NewTestAgent();
    auto s = Open(*agent);
    ASSERT_TRUE(s.has_value() && s->has_value());
    EXPECT_EQ((*s)->Path(), session::ListSessions(root, cwd).front());
    ASSERT_EQ(agent->Messages().size(), 2u);
    EXPECT_EQ(agent->Cost().input_tokens, 5);
    (void)(*s)->Close();
    args.Continue = false;
  }
  // --resume: the picked one; bad answers refuse to start.
  args.Resume = true;
  const auto listed = session::ListSessions(root, cwd);
  // The session that --continue started above was closed without a message and must not be listed,
  // so two remain of three.
  ASSERT_EQ(listed.size(), 2u);
  {
    auto agent = NewTestAgent();
    auto s = Open(*agent, "2\n");
    ASSERT_TRUE(s.has_value() && s->has_value());
    // The prompt counts from 1, so answer 2 picks index 1.
    EXPECT_EQ((*s)->Path(), listed[1]);
    (void)(*s)->Close();
    // An exact match works because none of the earlier openings wrote to `err`.
    EXPECT_EQ(err.str(), "   1) " + listed[0] + "\n   2) " + listed[1] + "\npick #: ");
  }
  // Zero and 3 are the values just outside the valid range 1 to 2; the others are no number and an
  // empty line.
  for (const char* bad : {"0\n", "abc\n", "3\n", "\n"}) {
    auto agent = NewTestAgent();
    auto s = Open(*agent, bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().Text(), "invalid selection");
  }
  args.Resume = false;
  // --session naming a file that does not exist: created there, empty transcript.
  {
    // The folder "named" does not exist either, so opening has to create it along with the file.
    args.Session = (work / "named" / "s.jsonl").string();
    auto agent = NewTestAgent();
    auto s = Open(*agent);
    ASSERT_TRUE(s.has_value() && s->has_value()) << (s ? "" : s.error().Text());
    EXPECT_EQ((*s)->Path(), args.Session);
    EXPECT_TRUE(stdfs::exists(args.Session));
    (void)(*s)->Close();
  }
  (void)older;
  (void)newer;
}

// The chat database lies in the working tree, where the agent writes too: a chat whose header
// does not decode is left out with a warning instead of hiding the others, and what the list
// shows of the chats passes the sanitiser.
TEST_F(SessionsTest, ResumeListSkipsABrokenChatAndShowsNoEscapes) {
  const stdfs::path db = stdfs::path(cwd) / ".talmo" / "ui" / "chat.db";
  stdfs::create_directories(db.parent_path());
  {
    talmo::kvstore::Options o;
    o.background = false;
    auto raw = talmo::kvstore::DB::Open(db.string(), o);
    ASSERT_TRUE(raw) << raw.error().Text();
    // Goes past the chat store straight into its database. The value opens an object without a
    // quoted key, so it cannot be parsed as JSON.
    ASSERT_TRUE((*raw)->Update([](talmo::kvstore::Tx& tx) { return tx.Set("chat:v1:broken", "{not json"); }));
    ASSERT_TRUE((*raw)->Close());
  }
  {
    auto store = talmo::chathistory::NewStoreAt(db.string());
    // The id holds a terminal sequence that sets the window title: ESC, "]0;", the text, BEL. A
    // hex escape in C++ takes in every hex digit after it; here "]" and "x" end the two escapes.
    ASSERT_TRUE(store->Create(talmo::chathistory::Chat{.id = "evil\x1b]0;pwned\x07x", .kind = "pellix", .cwd = cwd}));
    ASSERT_TRUE(store->Close());
  }
  args.ChatDB = db.string();
  args.Resume = true;
  auto agent = NewTestAgent();
  // The list is printed before the answer is read, so an invalid number still leaves the output to
  // inspect.
  auto s = Open(*agent, "9\n");
  ASSERT_FALSE(s.has_value());  // only one chat listed
  const std::string shown = err.str();
  EXPECT_NE(shown.find("pellix: warning: a chat in " + db.string() + " was skipped: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("   1) chatdb:"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
}

TEST_F(SessionsTest, ResumeWithoutSessionsSaysSoAndStartsNew) {
  args.Resume = true;
  auto agent = NewTestAgent();
  auto s = Open(*agent);
  ASSERT_TRUE(s.has_value() && s->has_value());
  // The exact match also shows that no "pick #" prompt follows. With nothing to choose from, the
  // empty input does not count as an invalid selection.
  EXPECT_EQ(err.str(), "no sessions for " + cwd + "\n");
  (void)(*s)->Close();
}

// The file is saved under the session root before the chat database is set. Opening it by name
// then yields a session whose path is a database locator, with the transcript carried over.
TEST_F(SessionsTest, LegacyFileIsImportedIntoTheChatDatabase) {
  const std::string file = SavedSession("from file");
  args.ChatDB = (work / ".talmo" / "ui" / "chat.db").string();
  args.Session = file;
  auto agent = NewTestAgent();
  auto s = Open(*agent);
  ASSERT_TRUE(s.has_value() && s->has_value()) << (s ? "" : s.error().Text());
  EXPECT_TRUE(session::IsDatabaseLocator((*s)->Path())) << (*s)->Path();
  ASSERT_EQ(agent->Messages().size(), 2u);
  EXPECT_EQ(core::ExtractText(agent->Messages()[1]), "from file");
  (void)(*s)->Close();
}

// The session hooks of an interactive run, with a builder the test controls.
class RunSessionsTest : public SessionsTest {
 protected:
  // Wires RunSessions to the fixture through callbacks. The agent must exist before its hooks are
  // attached, and the session is adopted first so that the hooks have somewhere to write.
  void SetUp() override {
    SessionsTest::SetUp();
    agent = NewTestAgent(client);
    RunSessionsEnv e;
    e.version = "1.0";
    e.home = (work / "home").string();
    // RunSessions works on the fixture's own `args` and `resolved`, so tests can both set the
    // directory beforehand and read what ChangeCWD left there.
    e.args = &args;
    e.resolved = &resolved;
    e.run_mu = &run_mu;
    // Looks the agent up at each call, so a test that swaps the member changes what RunSessions
    // sees.
    e.current_agent = [this] { return agent; };
    e.build_agent = [this](const Args& a) -> base::Result<RunSessionsEnv::Built> {
      // Recorded before the error check, so failed builds count as well.
      built_for.push_back(a.CWD);
      if (!build_error.empty()) return base::Fail(build_error);
      auto next = NewTestAgent(client);
      // The new agent needs its own hooks, or turns after a directory change would not be saved as
      // they happen. `runs` is still null when this lambda is created and is read only when a
      // build is requested.
      runs->AttachPersistenceHooks(*next);
      return RunSessionsEnv::Built{next, "fake", "m2"};
    };
    e.set_agent = [this](std::shared_ptr<core::Agent> a) { agent = std::move(a); };
    e.set_active_session = [this](const std::string& id) { active.push_back(id); };
    runs = std::make_unique<RunSessions>(std::move(e));
    runs->SetWarningWriter(&warn);
    auto s = session::NewSession(root, cwd, "fake", "m", "1.0");
    ASSERT_TRUE(s.has_value());
    // The 0 is the number of agent messages already in the session; the new one is empty.
    runs->Adopt(std::move(*s), 0);
    runs->AttachPersistenceHooks(*agent);
  }
  // Adds two messages, the prompt "q" and the answer. The script is queued before the prompt that
  // uses it.
  void Turn(const std::string& answer) {
    client->scripts.push_back(Says(answer));
    ASSERT_TRUE(agent->Prompt(base::Context::Background(), "q", {}, nullptr).has_value());
  }
  // Reads back from storage by opening the session a second time, independent of what RunSessions
  // holds in memory. An open failure is reported and gives an empty list.
  std::vector<Message> Saved(const std::string& path) {
    auto o = session::OpenSession(path);
    EXPECT_TRUE(o.has_value());
    if (!o) return {};
    (void)o->session.Close();
    return o->transcript;
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<core::Agent> agent;
  std::unique_ptr<RunSessions> runs;
  std::mutex run_mu;
  std::string build_error;
  std::vector<std::string> built_for, active;
  std::ostringstream warn;
};

TEST_F(RunSessionsTest, TurnsPersistAsTheyHappen) {
  const std::string path = runs->CurrentSessionPath();
  ASSERT_FALSE(path.empty());
  Turn("a1");
  EXPECT_EQ(runs->Written(), 2u);
  auto saved = Saved(path);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(Text(saved[1]), "assistant:a1");
  // A flush right after adds no message twice.
  runs->FlushSession();
  EXPECT_EQ(Saved(path).size(), 2u);
  EXPECT_EQ(warn.str(), "");
}

TEST_F(RunSessionsTest, LoadSessionKeepsUnsavedWorkAndCountsTheFileMessages) {
  const std::string old_path = runs->CurrentSessionPath();
  // A message the hooks did not see is flushed into the old session before the switch.
  agent->on_message_appended = nullptr;
  Turn("unsaved");
  runs->AttachPersistenceHooks(*agent);
  const std::string other = SavedSession("other");
  ASSERT_TRUE(runs->LoadSession(other).has_value());
  EXPECT_EQ(Saved(old_path).size(), 2u);
  EXPECT_EQ(runs->CurrentSessionPath(), other);
  // The count comes from the loaded file. Were it 0, the flush below would append both messages
  // again and leave four.
  EXPECT_EQ(runs->Written(), 2u);
  ASSERT_EQ(agent->Messages().size(), 2u);
  EXPECT_EQ(agent->Cost().cost_usd, 0.5);
  // Adopting the session in SetUp reported nothing, so the single entry comes from LoadSession.
  ASSERT_EQ(active.size(), 1u);
  runs->FlushSession();
  EXPECT_EQ(Saved(other).size(), 2u);

  std::shared_ptr<core::Agent> none;
  // Leaves the run without an agent, as current_agent now returns null.
  std::swap(none, agent);
  auto r = runs->LoadSession(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no agent running; log in first");
  std::swap(none, agent);
}

TEST_F(RunSessionsTest, ChangeCWDMovesRunAgentAndSession) {
  const std::string old_path = runs->CurrentSessionPath();
  Turn("before");
  const stdfs::path next = work / "next";
  stdfs::create_directories(next);
  // The relative path starts from the run's directory: "project/../next" becomes "next" beside it.
  ASSERT_TRUE(runs->ChangeCWD("../next").has_value());
  EXPECT_EQ(args.CWD, next.string());
  EXPECT_EQ(resolved.CWD, next.string());
  // The builder already receives the new directory, and is called once.
  EXPECT_EQ(built_for, std::vector<std::string>{next.string()});
  const std::string new_path = runs->CurrentSessionPath();
  EXPECT_NE(new_path, old_path);
  EXPECT_EQ(session::ListSessions(root, next.string()).front(), new_path);
  // The count restarts with the empty session, though the old one had two messages. A stale 2
  // would make a later flush skip unsaved messages.
  EXPECT_EQ(runs->Written(), 0u);
  EXPECT_EQ(active.size(), 1u);
  Turn("after");
  // Just the turn after the move is here; "before" belongs to the old session.
  EXPECT_EQ(Saved(new_path).size(), 2u);
}

TEST_F(RunSessionsTest, ChangeCWDRefusesBadPathsAndChangesNothing) {
  ASSERT_TRUE(base::fs::WriteFile(work / "file.txt", "x").has_value());
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"", "empty path"},
      {"file.txt", "not a directory: " + (work / "file.txt").string()},
  };
  // Moves the run's directory through the shared `args`, so that "file.txt" resolves to the file
  // written above.
  args.CWD = work.string();
  for (const Case& c : cases) {
    auto r = runs->ChangeCWD(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_FALSE(runs->ChangeCWD("missing").has_value());
  // Paths are checked before any agent is built, so no refusal got as far as the builder.
  EXPECT_TRUE(built_for.empty());
  // "~" is the user's home.
  ASSERT_TRUE(runs->ChangeCWD("~").has_value());
  EXPECT_EQ(args.CWD, env.home().string());
}

// A rebuild that fails leaves the old directory, the old session and its persistence in place.
TEST_F(RunSessionsTest, FailedRebuildKeepsPersistingTheConversation) {
  const std::string old_path = runs->CurrentSessionPath();
  stdfs::create_directories(work / "next");
  build_error = "no credential";
  auto r = runs->ChangeCWD((work / "next").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "rebuild agent: no credential");
  EXPECT_EQ(args.CWD, cwd);
  EXPECT_EQ(resolved.CWD, cwd);
  EXPECT_EQ(runs->CurrentSessionPath(), old_path);
  // This turn runs on the old agent, and being saved shows that its hooks and session still work
  // after the failure.
  Turn("still saved");
  auto saved = Saved(old_path);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(Text(saved[1]), "assistant:still saved");
}

TEST_F(RunSessionsTest, PersistModelWritesConfigAndMetaRow) {
  ASSERT_TRUE(runs->PersistModel("openai", "gpt-x").has_value());
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Provider, "openai");
  EXPECT_EQ(cfg->Model, "gpt-x");
  // The session was created with model "m", so the new name can only come from the row that
  // PersistModel added.
  EXPECT_EQ(session::DescribeSession(runs->CurrentSessionPath()).model, "gpt-x");
}

// Saving the model is one step under the configuration lock: a settings change that holds the
// lock meanwhile is neither written over nor lost.
TEST_F(RunSessionsTest, PersistModelKeepsAConcurrentSettingsChange) {
  // Declared outside the callback on purpose. The destructor of a future from std::async waits for
  // its task; inside the callback it would wait for a save that itself waits for the lock held
  // there, and neither would end.
  std::future<base::Result<void>> persisted;
  ASSERT_TRUE(UpdateConfig([&](Config& c) {
                // The async policy forces a separate thread. A deferred task would not start until
                // get(), after the lock is released, and would test nothing.
                persisted = std::async(std::launch::async, [&] { return runs->PersistModel("openai", "gpt-x"); });
                // Unlocked, the save would land here, inside this change, and be written over.
                (void)persisted.wait_for(std::chrono::milliseconds(300));
                c.Theme = "nord";
                return true;
              }).has_value());
  // Waits for the save after UpdateConfig has returned and given up the lock.
  ASSERT_TRUE(persisted.get().has_value());
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Theme, "nord");
  EXPECT_EQ(cfg->Provider, "openai");
  EXPECT_EQ(cfg->Model, "gpt-x");
}

// Writes that fail (here: past the file size limit) warn once on the warning writer, and a
// message that was not written does not count as saved.
TEST_F(RunSessionsTest, FirstWriteFailureWarnsOnce) {
  const std::string path = runs->CurrentSessionPath();
  // The present size becomes the limit, so any write that would extend the file fails.
  const auto size = stdfs::file_size(path);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Lowers just the soft limit. An unprivileged process may raise that again up to the hard limit,
  // which the restore below depends on.
  lim.rlim_cur = static_cast<rlim_t>(size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  Turn("lost");
  Turn("lost again");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  const std::string warned = warn.str();
  EXPECT_EQ(warned.rfind("\r\n[chat-db] chat history is not being saved: ", 0), 0u) << warned;
  // Two turns bring several failed writes, yet the opening bracket of the "[chat-db]" tag appears
  // once.
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '['), 1) << warned;
  EXPECT_EQ(runs->Written(), 0u);
}

}  // namespace
}  // namespace pellix::cli
