// The recorded prompts of the real coding CLIs are what the adapters are judged against, so a
// fixture that does not show its prompt, or says a CLI did what it did not, would judge wrongly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/fs.h"
#include "base/proc.h"
#include "base/sync.h"
#include "base/term.h"
#include "support/cli_prompt_fixture.h"
#include "support/coding_clis.h"
#include "support/tree_paths.h"
#include "vteterm/terminal.h"

namespace talmo::testsupport {
namespace {

std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool OnScreen(const std::vector<std::string>& rows, std::string_view text) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// Every pinned CLI has recordings of the release it pins, and the install script pins the same.
TEST(CliPromptFixtures, CoverThePinnedReleases) {
  auto script = base::fs::ReadFile(SourceDir() / "scripts" / "install-deps.sh");
  ASSERT_TRUE(script) << script.error().message();
  for (const auto& cli : PinnedCodingClis()) {
    SCOPED_TRACE(std::string(cli.name));
    EXPECT_NE(script->find("\"" + std::string(cli.package) + "@" + std::string(cli.version) + "\""), std::string::npos);
    auto fixtures = LoadCliPromptFixtures(cli.name);
    ASSERT_TRUE(fixtures) << fixtures.error().message();
    ASSERT_FALSE(fixtures->empty());
    bool shell = false, edit = false;
    for (const auto& f : *fixtures) {
      EXPECT_EQ(f.version, cli.version) << f.name;
      shell |= f.action == "shell";
      edit |= f.action == "edit";
    }
    EXPECT_TRUE(shell && edit);
  }
}

// The CLIs the tests run are the releases the recordings were made from (and, under CI=true,
// are installed at all).
TEST(CodingClis, AreThePinnedReleases) {
  for (const auto& cli : PinnedCodingClis()) {
    SCOPED_TRACE(std::string(cli.name));
    TALMO_REQUIRE_CODING_CLI(exe, std::string(cli.name));
    base::fs::TempDir home;
    base::proc::Command c;
    c.argv = {exe.string(), "--version"};
    c.env = std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
    c.dir = home.path();
    auto r = base::proc::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)), c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->out.find(std::string(cli.version)), std::string::npos) << r->out;
  }
}

// Each recording shows its prompt waiting, replays to the same rows in our terminal emulator, and
// says for each answer what the CLI did: the prompt left the screen and only "yes" acted.
TEST(CliPromptFixtures, AreWellFormed) {
  for (const auto& cli : CliPromptFixtureClis()) {
    auto fixtures = LoadCliPromptFixtures(cli);
    ASSERT_TRUE(fixtures) << fixtures.error().message();
    for (const auto& f : *fixtures) {
      SCOPED_TRACE(cli + "/" + f.name);
      ASSERT_GT(f.cols, 0);
      ASSERT_EQ(static_cast<int>(f.screen.size()), f.rows);
      for (const auto& row : f.screen) EXPECT_LE(base::term::StringWidth(row), f.cols) << row;
      EXPECT_GE(f.cursor_x, 0);
      EXPECT_LE(f.cursor_x, f.cols);
      EXPECT_GE(f.cursor_y, 0);
      EXPECT_LT(f.cursor_y, f.rows);
      EXPECT_TRUE(OnScreen(f.screen, f.question)) << f.question;
      EXPECT_TRUE(OnScreen(f.screen, f.command)) << f.command;
      EXPECT_FALSE(f.raw.empty());
      EXPECT_LE(f.raw.size(), 96u * 1024) << "keep recordings small";

      vteterm::VirtualTerminal vt(f.cols, f.rows);
      vt.Write(f.raw);
      auto replayed = vt.Screen();
      replayed.resize(static_cast<size_t>(f.rows));
      for (int y = 0; y < f.rows; ++y) {
        EXPECT_EQ(RightTrimmed(replayed[static_cast<size_t>(y)]), RightTrimmed(f.screen[static_cast<size_t>(y)]))
            << "row " << y;
      }

      ASSERT_EQ(f.answers.size(), 2u);
      for (const auto& a : f.answers) {
        SCOPED_TRACE(a.keys.empty() ? std::string("no keys") : a.keys.front());
        ASSERT_FALSE(a.keys.empty());
        for (const auto& k : a.keys) EXPECT_FALSE(KeyBytes(k).empty()) << k;
        EXPECT_GE(a.prompt_gone_ms, 0) << "the prompt stayed";
        EXPECT_FALSE(OnScreen(a.screen_after, f.question));
        EXPECT_FALSE(a.told_model.empty());
      }
      const auto& no = f.answers[0];
      const auto& yes = f.answers[1];
      EXPECT_EQ(no.outcome, f.action == "shell" ? "rejected" : "not-written");
      EXPECT_EQ(yes.outcome, f.action == "shell" ? "ran" : "written");
      EXPECT_FALSE(yes.told_model_is_error);
    }
  }
}

}  // namespace
}  // namespace talmo::testsupport
