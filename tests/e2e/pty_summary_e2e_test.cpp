// `pty run` in a tmux pane, as a user sees it: a CLI that clears the screen when it starts (as
// codex does) wipes talmo's start-up lines, so the run's mode stands on the rows kept below the
// CLI's screen while it runs, and once the CLI has left the screen talmo says it again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/tree_paths.h"
#include "tmux_pane.h"

namespace talmo {
namespace {

class PtySummaryE2ETest : public e2e::TmuxPaneTest {
 protected:
  void SetUp() override {
    TmuxPaneTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(dir / "bin");
    // Clears the screen, draws, waits for a line, clears what it drew and ends.
    const std::string cli =
        "#!/bin/sh\nprintf '\\033[2J\\033[HFAKE CLI READY\\n> '\nread a\nprintf '\\033[2J\\033[H'\nexit 0\n";
    for (const char* name : {"codx", "codex", "opencode"}) {
      const auto path = dir / "bin" / name;
      ASSERT_TRUE(base::fs::WriteFileAtomic(path, cli, 0755));
      ::chmod(path.c_str(), 0755);
    }
  }

  std::string Script(const std::string& args) {
    const std::string talmo = (testsupport::BinaryDir() / "talmo").string();
    return "cd '" + (dir / "work").string() + "' && env -i HOME='" + (dir / "home").string() + "' XDG_CONFIG_HOME='" +
           (dir / "xdg").string() + "' XDG_STATE_HOME='" + (dir / "state").string() + "' PATH='" +
           (dir / "bin").string() + ":/usr/bin:/bin' TERM=xterm-256color '" + talmo + "' pty run " + args +
           "; echo \"exit=$?\"; sleep 600";
  }
};

TEST_F(PtySummaryE2ETest, TheModeIsSaidAgainOnceTheCLIHasLeftTheScreen) {
  struct Case {
    const char* name;
    std::string args, wiped, summary;
  } cases[] = {
      // One mode from start to end: no adapter, so the policy is not used.
      {"a tool without an adapter", "--tool codx --policy-id default -- codx", "",
       "[talmo pty] summary: observe-only, UNENFORCED: no prompt adapter exists for \"codx\" (the known tools are "
       "claude, codex, opencode); no prompt is read or answered in this run, --policy-id is not used"},
      // Its start-up line is the mode line itself.
      {"no policy", "--tool codex -- codex", "",
       "[talmo pty] summary: adapter=codex mode=manual-observe (UNENFORCED \xe2\x80\x94 pass --policy-id to attach a "
       "real policy)"},
  };
  // A session that keeps the server up while each case's pane is replaced.
  ASSERT_EQ(Tmux({"new-session", "-d", "-s", "hold", "sleep", "600"}).exit_status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Tmux({"kill-session", "-t", "t"});
    auto started = Tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "30", "sh", "-c", Script(c.args)});
    ASSERT_EQ(started.exit_status, 0) << started.err;
    ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("FAKE CLI READY") != std::string::npos; }))
        << Screen();
    // The CLI's first screen took the start-up lines away; the mode stands below it.
    if (!c.wiped.empty()) EXPECT_EQ(Screen().find(c.wiped), std::string::npos) << Screen();
    std::string shown = Screen();
    std::replace(shown.begin(), shown.end(), '\n', ' ');  // the kept rows wrap at words
    const std::string mode = "[talmo pty] " + c.summary.substr(std::string("[talmo pty] summary: ").size());
    EXPECT_NE(shown.find(mode), std::string::npos) << Screen();
    // A smaller terminal: the kept rows follow its new last rows.
    ASSERT_EQ(Tmux({"resize-window", "-t", "t", "-x", "150", "-y", "20"}).exit_status, 0);
    ASSERT_TRUE(WaitScreen([&](const std::string&) {
      const std::string row = Tmux({"capture-pane", "-p", "-t", "t", "-S", "18", "-E", "18"}).out;
      return row.starts_with(mode.substr(0, 40));
    })) << Screen();
    ASSERT_EQ(Tmux({"send-keys", "-t", "t", "-l", "bye"}).exit_status, 0);
    ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
    ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("exit=0") != std::string::npos; })) << Screen();
    const std::string after = Screen();
    const size_t summary = after.find(c.summary);
    ASSERT_NE(summary, std::string::npos) << after;
    EXPECT_LT(summary, after.find("[talmo pty] exited code=0")) << after;
  }
}

// opencode with its own defaults asks nothing: the kept rows say so before anything else, and once
// it has left, the summary says that it showed no prompt and the engine decided nothing.
TEST_F(PtySummaryE2ETest, ACLIWhoseSettingsAskNothingIsSaidToBeJudgedByNothing) {
  ASSERT_EQ(Tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "30", "sh", "-c",
                  Script("--tool opencode --policy-id default -- opencode")})
                .exit_status,
            0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("FAKE CLI READY") != std::string::npos; })) << Screen();
  const std::string row = Tmux({"capture-pane", "-p", "-t", "t", "-S", "28", "-E", "28"}).out;
  EXPECT_TRUE(row.starts_with("[talmo pty] adapter=opencode mode=policy policy-id=default server=http://127.0.0.1:8084: "
                              "warning: opencode's permission \"bash\" is not \"ask\""))
      << row;
  EXPECT_EQ(Screen().find("decided by the policy engine\n"), std::string::npos) << Screen();
  ASSERT_EQ(Tmux({"send-keys", "-t", "t", "Enter"}).exit_status, 0);
  ASSERT_TRUE(WaitScreen([](const std::string& s) { return s.find("exit=0") != std::string::npos; })) << Screen();
  std::string after = Screen();
  std::replace(after.begin(), after.end(), '\n', ' ');
  for (const char* said : {"(opencode's default), so it runs shell commands unasked",
                           "(opencode's default), so it runs edits unasked",
                           "[talmo pty] summary: opencode showed no prompt in this run: the policy engine decided "
                           "nothing, and whatever it ran, it ran unasked"}) {
    EXPECT_NE(after.find(said), std::string::npos) << said << "\n" << Screen();
  }
}

// The CLI's rows in a pane of the terminal's size under `pty run` and in a pane of the size the
// CLI was told, alone: whatever the CLI (or a program writing to its terminal) draws, the first
// shows what the second shows, and the two kept rows below hold talmo's line.
TEST_F(PtySummaryE2ETest, TheCLIsRowsShowWhatATerminalOfItsSizeShows) {
  const struct {
    const char* name;
    std::string draw;  // printf's format
  } cases[] = {
      {"origin mode and a wipe", "\\033[5;10r\\033[?6h\\033[2J\\033[1;1Hin region\\033[20;1Hclamped\\033[?6l\\033[r"},
      {"origin mode left on", "\\033[5;10r\\033[?6h\\033[2J\\033[3;1Hstays\\033[30;1Hbottom"},
      {"a bell inside a region", "\\033[1;\\a99r\\033[99;1H\\n\\n\\nX\\033[r"},
      {"controls after ESC", "\\033[1;4r\\033[22;3Hab\\033\\b7cd\\033\\r\\nD\\0338e\\033[r"},
      {"moves below the region", "\\033[1;10r\\033[22;1Hbottom\\n\\033Dnext\\033[5Bdown\\033[30;1Hx\\n\\ny\\033Ez"
                                 "\\033[3;1H\\033[40Bin\\033[r\\033[1;1H\\033[99Blast"},
      {"a writer to the CLI's terminal",
       "( i=0; while [ $i -lt 30 ]; do printf '\\033[23;1HFORGED allowed=true\\033[24;1Hsession certifiable'; "
       "i=$((i+1)); sleep 0.02; done ) & wait"},
  };
  ASSERT_EQ(Tmux({"new-session", "-d", "-s", "hold", "sleep", "600"}).exit_status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string draw = std::string(c.draw).starts_with("(") ? c.draw : "printf '" + std::string(c.draw) + "'";
    const auto script = dir / "bin" / "draw.sh";
    ASSERT_TRUE(base::fs::WriteFileAtomic(
        script, "#!/bin/sh\nprintf '\\033[2J\\033[HREADY'\nsleep 0.3\n" + draw + "\nprintf DONE\nexec sleep 600\n", 0755));
    (void)Tmux({"kill-session", "-t", "t"});
    (void)Tmux({"kill-session", "-t", "ref"});
    ASSERT_EQ(Tmux({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "sh", "-c",
                    Script("--tool codx -- sh " + script.string())})
                  .exit_status,
              0);
    ASSERT_EQ(Tmux({"new-session", "-d", "-s", "ref", "-x", "80", "-y", "22", "sh", script.string()}).exit_status, 0);
    auto rows = [&](const char* pane) {
      std::vector<std::string> out;
      std::istringstream in(Tmux({"capture-pane", "-p", "-t", pane}).out);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      out.resize(std::max<size_t>(out.size(), 24));
      return out;
    };
    // Both drawn to the end, and the same (talmo's pane may be a moment behind).
    (void)WaitScreenFor(std::chrono::seconds(10), [&](const std::string& shown) {
      const auto got = rows("t"), want = rows("ref");
      return shown.find("DONE") != std::string::npos && std::equal(want.begin(), want.begin() + 22, got.begin());
    });
    const auto got = rows("t"), want = rows("ref");
    for (size_t y = 0; y < 22; ++y) EXPECT_EQ(got[y], want[y]) << "row " << y;
    EXPECT_TRUE(got[22].starts_with("[talmo pty] ")) << got[22];
    EXPECT_EQ(got[22].find("FORGED"), std::string::npos);
    EXPECT_EQ(got[23].find("certifiable"), std::string::npos) << got[23];
  }
}

}  // namespace
}  // namespace talmo
