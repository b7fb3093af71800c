// The slash command dispatcher: word splitting, the commands it carries out itself, the hooks it
// hands the others to, and the /study prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "harness.h"
#include "pellix/modes/prompt_input.h"
#include "pellix/tools/sandbox.h"

namespace pellix::modes {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

struct Calls {
  std::vector<std::string> log;
  void add(std::string s) { log.push_back(std::move(s)); }
};

// The brackets make word boundaries visible, so "[fix][the]" differs from "[fix the]". An empty
// list gives an empty string, hence the expected "swarm " with nothing after it.
std::string words(const std::vector<std::string>& w) {
  std::string out;
  for (const auto& s : w) out += "[" + s + "]";
  return out;
}

// Every hook the dispatcher reaches, recording how it was called.
void recordHooks(Interactive& s, Calls& c) {
  auto& h = s.hooks;
  h.openLogin = [&c](const std::string& home) { c.add("login " + home); };
  h.openLogout = [&c] { c.add("logout dialog"); };
  h.doLogout = [&c](const std::string& p) { c.add("logout " + p); };
  h.openModel = [&c](const std::string& preselect) { c.add("model dialog" + preselect); };
  // The provider is put in brackets so that an empty one, as "/model gpt-x" passes, still shows in
  // the log.
  h.swapModel = [&c](const std::string& p, const std::string& m, bool rescue) {
    c.add("swap [" + p + "] " + m + (rescue ? " rescue" : ""));
    return true;
  };
  h.openSessions = [&c](const std::string& root, const std::string& cwd) { c.add("sessions " + root + " " + cwd); };
  h.openSessionOps = [&c] { c.add("session ops"); };
  h.doSessionOp = [&c](const base::Context&, const std::string& a, const std::string& arg) {
    c.add("session " + a + " [" + arg + "]");
  };
  h.openJump = [&c](const std::vector<std::string>& w) { c.add("jump " + words(w)); };
  h.openBtw = [&c](const std::vector<std::string>& w) { c.add("btw " + words(w)); };
  h.openSkills = [&c] { c.add("skills"); };
  h.runSwarm = [&c](const base::Context&, const std::vector<std::string>& w) { c.add("swarm " + words(w)); };
  h.openTelegram = [&c] { c.add("telegram dialog"); };
  h.doTelegram = [&c](const std::string& a) { c.add("telegram " + a); };
  h.openSettings = [&c] { c.add("settings"); };
}

struct Rig {
  // Declared before the session because the hooks keep a reference to it: members are destroyed in
  // reverse order, so the log outlives the session.
  Calls calls;
  std::unique_ptr<Session> t;
  explicit Rig(std::function<void(InteractiveConfig&)> tweak = {}) {
    InteractiveConfig cfg = loggedIn();
    cfg.CWD = "/work/proj";
    cfg.PellixHome = "/home/u/.pellix";
    // Runs before the session is built, as the configuration is moved into it on the next line.
    if (tweak) tweak(cfg);
    t = std::make_unique<Session>(std::move(cfg));
    recordHooks(*t->s, calls);
  }
  Interactive& s() { return *t->s; }
  // Passes on the dispatcher's result, which is true for /exit and false for the other commands
  // tried here.
  bool run(const std::string& line) { return s().runSlash(base::Context::Background(), line); }
  // Takes the session's lock itself, so the tests call it outside the blocks where they hold that
  // lock.
  std::string err() {
    std::lock_guard lk(s().mu);
    return s().statusErr;
  }
  std::string ok() {
    std::lock_guard lk(s().mu);
    return s().statusOK;
  }
};

TEST(SlashDispatch, HandsCommandsToTheirPieces) {
  // A root made only of blanks counts as unset, so /sessions falls back to the home directory.
  Rig r([](InteractiveConfig& c) { c.SessionsRoot = "  "; });
  struct Case {
    std::string line;
    std::string call;
  };
  // Commands differ in what they do with their words: /logout and /model use only the first,
  // /skills ignores them, /session joins the rest with single spaces, and /jump, /btw and /swarm
  // pass on the whole list.
  for (const Case& c : std::vector<Case>{
           {"/login", "login /home/u/.pellix"},
           {"/logout", "logout dialog"},
           {"/logout anthropic extra", "logout anthropic"},
           {"/model", "model dialog"},
           {"/model  gpt-x   second", "swap [] gpt-x"},
           {"/sessions", "sessions /home/u/.pellix /work/proj"},
           {"/session", "session ops"},
           {"/session fork", "session fork []"},
           {"/session  export   a  b ", "session export [a b]"},
           {"/jump  fix the   bug", "jump [fix][the][bug]"},
           {"/btw why?", "btw [why?]"},
           {"/skills now", "skills"},
           {"/swarm spawn  x", "swarm [spawn][x]"},
           {"/swarm", "swarm "},
           {"/telegram", "telegram dialog"},
           {"/tg status", "telegram status"},
           {"/telegram connect", "telegram connect"},
           {"/settings", "settings"},
       }) {
    // Emptied for each case, so the comparison also proves that exactly one hook ran.
    r.calls.log.clear();
    EXPECT_FALSE(r.run(c.line)) << c.line;
    EXPECT_EQ(r.calls.log, std::vector<std::string>{c.call}) << c.line;
  }
  EXPECT_TRUE(r.run("/exit"));
  EXPECT_TRUE(r.run("/exit now please"));
  r.calls.log.clear();
  // A blank line neither runs a hook nor ends the session.
  EXPECT_FALSE(r.run("   "));
  EXPECT_TRUE(r.calls.log.empty());
}

TEST(SlashDispatch, SessionsRootWhenSet) {
  Rig r([](InteractiveConfig& c) { c.SessionsRoot = "/srv/sessions"; });
  r.run("/sessions");
  EXPECT_EQ(r.calls.log, std::vector<std::string>{"sessions /srv/sessions /work/proj"});
}

TEST(SlashDispatch, MissingPiecesAreReported) {
  Rig r;
  // Replaces the recording hooks with unset ones; the dispatcher has to notice that and report it
  // rather than call them.
  r.s().hooks = InteractiveHooks{};
  for (const auto& [line, msg] : std::vector<std::pair<std::string, std::string>>{
           {"/swarm", "/swarm is not available"},
           {"/model x", "/model is not available"},
           {"/session fork", "/session is not available"},
           {"/tg", "/tg is not available"},
           {"/login", "/login is not available"},
       }) {
    EXPECT_FALSE(r.run(line));
    // The message repeats the word as typed, so the short form gives "/tg" and not "/telegram".
    EXPECT_EQ(r.err(), msg) << line;
  }
  r.run("/reload-ext");
  EXPECT_EQ(r.err(), "no extension manager in this build");
}

TEST(SlashDispatch, UnknownWordsGoToExtensions) {
  Rig r;
  std::vector<std::string> invoked;
  std::mutex mu;
  // Extension names are looked up without the leading slash.
  r.s().hooks.extensionHasCommand = [](const std::string& n) { return n == "deploy"; };
  r.s().hooks.invokeExtensionCommand = [&](const base::Context&, const std::string& n, const std::string& a) {
    // Extension commands run as background tasks, so the record is locked here and read only after
    // WaitTasks. The two may finish in either order, which is why the list is sorted before it is
    // compared.
    std::lock_guard lk(mu);
    invoked.push_back(n + "|" + a);
  };
  r.run("/deploy   a  b    c  ");
  r.run("/deploy");
  r.s().WaitTasks();
  std::sort(invoked.begin(), invoked.end());
  EXPECT_EQ(invoked, (std::vector<std::string>{"deploy|", "deploy|a b c"}));
  // Letter case counts: the word in capitals is no built-in and no extension command.
  r.run("/HELP me");
  // Only the command word is reported, not the words after it.
  EXPECT_EQ(r.err(), "unknown command: /HELP");
  r.run("/");
  EXPECT_EQ(r.err(), "unknown command: /");
}

TEST(SlashDispatch, ChangeDirectory) {
  std::vector<std::string> asked;
  // The callback needs the rig, which does not exist yet while its configuration is being filled
  // in. The pointer is set right after construction, before any command can call the callback.
  Rig* rp = nullptr;
  Rig r([&](InteractiveConfig& c) {
    c.ChangeCWD = [&](const std::string& dir) -> base::Result<void> {
      asked.push_back(dir);
      if (dir == "bad") return base::Fail("not a directory: bad");
      // The callback takes the session's lock, so the dispatcher must not be holding it when it
      // calls.
      std::lock_guard lk(rp->s().mu);
      rp->s().cfg.CWD = "/work/" + dir;
      return {};
    };
  });
  rp = &r;
  {
    std::lock_guard lk(r.s().mu);
    // State that belongs to the old view, planted here so the test can see a successful change
    // clear it.
    r.s().toolOrder = {"call1"};
    r.s().helpBlock = {"help"};
    r.s().parkedTurn = 3;
  }
  r.run("/cd    my dir  ");
  // The path is the rest of the line, trimmed at both ends, and not just its first word, so a
  // directory name may contain a space.
  EXPECT_EQ(asked, std::vector<std::string>{"my dir"});
  // The status shows the directory the callback stored in the configuration, not the text that was
  // typed.
  EXPECT_EQ(r.ok(), "cwd /work/my dir");
  EXPECT_EQ(r.err(), "");
  {
    std::lock_guard lk(r.s().mu);
    EXPECT_TRUE(r.s().toolOrder.empty());
    EXPECT_TRUE(r.s().helpBlock.empty());
    EXPECT_EQ(r.s().parkedTurn, 0);
  }
  // File suggestions have to follow the move, or they would go on listing the old directory.
  EXPECT_EQ(r.s().promptInput_->fileSuggest.CWD(), "/work/my dir");
  // Leading blanks before the command word do not leak into the path.
  r.run("  /cd sub");
  EXPECT_EQ(asked.back(), "sub");
  r.run("/cd bad");
  EXPECT_EQ(r.err(), "/cd: not a directory: bad");
  // A failure also removes the success message left by the command before, so the two never show
  // together.
  EXPECT_EQ(r.ok(), "");
  r.run("/cd   ");
  EXPECT_EQ(r.err(), "/cd: missing path");
  r.s().cfg.ChangeCWD = nullptr;
  r.run("/cd x");
  EXPECT_EQ(r.err(), "/cd unavailable: host did not wire ChangeCWD");
}

TEST(SlashDispatch, JailHelpAndClear) {
  Rig r([](InteractiveConfig& c) { c.Sandbox = std::make_shared<tools::Sandbox>("/work/proj"); });
  r.run("/jail");
  EXPECT_TRUE(r.s().cfg.Sandbox->Locked());
  EXPECT_EQ(r.ok(), "jailed to /work/proj (tools cannot touch paths outside this directory)");
  r.run("/unjail");
  EXPECT_FALSE(r.s().cfg.Sandbox->Locked());
  EXPECT_EQ(r.ok(), "unjailed");

  {
    std::lock_guard lk(r.s().mu);
    // An old scroll position and an old error, to show that /help resets both.
    r.s().scrollOffset = 7;
    r.s().statusErr = "old";
  }
  r.run("/help");
  {
    std::lock_guard lk(r.s().mu);
    // The same total as in the help block's layout test; a new command or key binding changes
    // both.
    EXPECT_EQ(r.s().helpBlock.size(), 40u);
    EXPECT_EQ(r.s().scrollOffset, 0);
    EXPECT_EQ(r.s().statusErr, "");
    EXPECT_EQ(r.s().statusOK, "");
  }
  r.s().Agent()->SetMessages(conversation(4));
  r.run("/clear");
  EXPECT_TRUE(r.s().Agent()->Messages().empty());
  {
    std::lock_guard lk(r.s().mu);
    // The help block opened by /help above goes away along with the conversation.
    EXPECT_TRUE(r.s().helpBlock.empty());
  }

  // This rig is given no sandbox, so the command can only report that.
  Rig bare;
  bare.run("/unjail");
  EXPECT_EQ(bare.err(), "sandbox not available in this build");
}

TEST(SlashDispatch, StudyWhileBusyIsQueued) {
  Rig r;
  {
    std::lock_guard lk(r.s().mu);
    // Set by hand, with no turn actually running, which is enough to send the prompt to the queue
    // instead of starting one.
    r.s().busy = true;
  }
  r.run("/study   ./src  ");
  EXPECT_EQ(r.s().Agent()->PendingQueuedMessages(),
            std::vector<std::string>{"Read and understand everything in the directory src."});
  // Declared after the rig, so the lock is released before the rig is destroyed; by then the
  // session is idle again.
  std::lock_guard lk(r.s().mu);
  r.s().busy = false;
}

TEST(StudyPrompt, Cases) {
  talmo::base::fs::TempDir tmp{"study"};
  const std::string cwd = tmp.path().string();
  stdfs::create_directories(tmp.path() / "sub/inner");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // prompts are built.
  std::ofstream((tmp.path() / "main.go").string()) << "package main";
  struct Case {
    std::string arg, want;
  };
  // The disk decides the wording: an existing file is named as a file, and a path that does not
  // exist counts as a directory. Paths under the working directory are shown relative to it, even
  // when given in full, while those outside stay as written.
  for (const Case& c : std::vector<Case>{
           {"", "Read and understand everything in the current directory."},
           {"   ", "Read and understand everything in the current directory."},
           {"./sub", "Read and understand everything in the directory sub."},
           {" sub/inner/ ", "Read and understand everything in the directory sub/inner."},
           {"main.go", "Read and understand the file main.go."},
           {cwd + "/main.go", "Read and understand the file main.go."},
           {"nope", "Read and understand everything in the directory nope."},
           {"/etc", "Read and understand everything in the directory /etc."},
           {"../elsewhere", "Read and understand everything in the directory ../elsewhere."},
       }) {
    EXPECT_EQ(buildStudyPrompt(c.arg, cwd), c.want) << c.arg;
  }
}

}  // namespace
}  // namespace pellix::modes
