/*
 * Checks what BruxShellModel draws for its welcome panel and its navigation view at given sizes.
 * Each test builds its own model, sets the fields it needs and calls a render method. The result
 * is searched as stripped text where words and columns matter, and as raw bytes where the styling
 * is part of the expectation. Animated parts are pinned by handing the model a clock that stands
 * still.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"
#include "pellix/tui/styled.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

namespace tui = pellix::tui;

// A clock standing at a fixed instant since its epoch.
class FixedClock : public tui::LoopClock {
 public:
  explicit FixedClock(std::chrono::milliseconds at) : at_(at) {}
  tui::LoopTime Now() override { return tui::LoopTime{} + at_; }
  // Schedules nothing: the callback is dropped and 0 comes back as the id, so code waiting for a
  // timer never runs under this clock.
  uint64_t AfterFunc(tui::LoopDuration, std::function<void()>) override { return 0; }
  bool Stop(uint64_t) override { return false; }

 private:
  std::chrono::milliseconds at_;
};

// Escapes are stripped before the split, so searches and widths on a row see drawn characters
// only.
std::vector<std::string> plainRows(const std::string& block) {
  return base::text::Split(tui::stripANSI(block), "\n");
}

bool contains(const std::string& block, const std::string& text) {
  return tui::stripANSI(block).find(text) != std::string::npos;
}

TEST(WelcomePanel, HeightDecidesHowManyLinesShow) {
  BruxShellModel m("dark", "", {}, {});
  const auto tall = m.renderWelcomePanel(50, 34);
  EXPECT_EQ(tuiapp::BlockHeight(tall), 34);
  EXPECT_EQ(tuiapp::BlockWidth(tall), 50);
  // The loop checks presence, not order. The leading blanks of some entries are part of what must
  // be found.
  for (const char* line : {"WELCOME TO THE TALMO CLI", "Your multi-agent terminal command center.",
                           "Switch top views with [TAB]", "Move in this view with [SHIFT+TAB]",
                           "Exit the supervisor with [CTRL+C] x2", "Start a session on the CURRENT view:",
                           "  talmo> vuz session start",
                           "Press any key to begin.", " WELCOME", "first run"}) {
    EXPECT_TRUE(contains(tall, line)) << line;
  }

  // Inner height 6: the header, a blank row and the first four lines only.
  const auto low = m.renderWelcomePanel(50, 8);
  EXPECT_EQ(tuiapp::BlockHeight(low), 8);
  EXPECT_TRUE(contains(low, "WELCOME TO THE TALMO CLI"));
  // The pulse row still fits at this height, while the tagline is cut off.
  EXPECT_TRUE(contains(low, "·•·•·•"));
  EXPECT_FALSE(contains(low, "Your multi-agent"));
}

TEST(WelcomePanel, AnimationFollowsTheClock) {
  BruxShellModel m("dark", "", {}, {});
  // The model is handed the clock's address, so the clock must stay alive for the render calls
  // below.
  FixedClock at1000(std::chrono::milliseconds(1000));
  m.clock = &at1000;
  EXPECT_EQ(m.welcomeSpinner(), m.styles.Subtle.Render("●"));
  const auto panel = m.renderWelcomePanel(50, 34);
  EXPECT_NE(panel.find(m.styles.Subtle.Render("●") + " WELCOME"), std::string::npos);
  std::string pulse = "  ";
  // The dots alternate, · at even i and • at odd. At 1000 ms the one at index 2 takes the primary
  // colour and the other five the subtle one. Each is rendered alone, so the expected bytes hold
  // one style run per dot.
  for (int i = 0; i < 6; ++i) {
    pulse += tuiapp::Style()
                 .Foreground(i == 2 ? m.styles.Theme.Primary : m.styles.Theme.Subtle)
                 .Render(i % 2 == 0 ? "·" : "•");
  }
  EXPECT_NE(panel.find(pulse), std::string::npos);

  // The same model gives another glyph under another clock, so the spinner is worked out at call
  // time and not kept from the earlier render.
  FixedClock at400(std::chrono::milliseconds(400));
  m.clock = &at400;
  EXPECT_EQ(m.welcomeSpinner(), m.styles.Subtle.Render("◇"));
}

// The parameters end in ref, scope but the result is filled scope first, then ref. All five are
// strings, so a swap would still compile.
agentpolicy::ScopedPolicy policy(const char* name, const char* summary, const char* contract, const char* ref,
                                 const char* scope) {
  return {name, summary, contract, scope, ref};
}

TEST(NavigationView, ColumnWidths) {
  struct Case {
    int64_t width, left, right;
  };
  // With the one-column gap the widths add up: 59 + 1 + 96 = 156 and 34 + 1 + 45 = 80. At 60 the
  // boxes stay at 34 and 30, 65 columns in all, wider than asked for.
  for (const auto& c : {Case{156, 59, 96}, Case{80, 34, 45}, Case{60, 34, 30}}) {
    SCOPED_TRACE(c.width);
    BruxShellModel m("dark", "", {}, {});
    const auto rows = plainRows(m.renderNavigationView(c.width, 20));
    ASSERT_EQ(rows.size(), 20u);
    // Two boxes and the column between them: the second box's corner sits right after the first.
    const auto& top = rows.front();
    EXPECT_EQ(tui::visibleWidth(top), c.left + 1 + c.right);
    // Starts at byte 1 to step past the first box's own corner. The result is a byte offset, so
    // the text before it is measured in columns below.
    const auto second = top.find("┌", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(tui::visibleWidth(top.substr(0, second)), c.left + 1);
  }
}

TEST(NavigationView, ListContractAndEditor) {
  BruxShellModel m("dark", "", {}, {});
  // No policies: the add row is selected and the contract box gives the hint.
  auto empty = m.renderNavigationView(156, 20);
  // The selected row is compared as styled bytes, 59 - 6 = 53 columns wide, because stripped text
  // could not show which row has the focus.
  EXPECT_NE(empty.find(m.styles.FocusIndicator(true).Width(59 - 6).MaxHeight(1).Render("+ Add Policy")),
            std::string::npos);
  EXPECT_TRUE(contains(empty, "Select Add Policy and press Enter to create a contract."));

  m.policies = {policy("Plain", "", "Do it.", "G1", "global"),
                policy("Careful", "When editing tests", "First line\x1b]0;title\x07 kept\nSecond line", "P1",
                       "project")};
  m.policySelected = 1;
  m.policyStatus = "Policy saved (project): Careful";
  const auto view = m.renderNavigationView(156, 20);
  const auto rows = plainRows(view);
  // A status row does not make the list box taller than the contract box.
  ASSERT_EQ(rows.size(), 20u);
  // Looking for └ after the first ┘ shows that both boxes close on the same last row.
  EXPECT_EQ(rows.back().find("└", rows.back().find("┘")) != std::string::npos, true) << rows.back();
  // A policy without a summary takes one list row; one with a summary two.
  int at = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find("[G1] Plain") != std::string::npos) at = static_cast<int>(i);
  }
  // Stops when the row was not found, since -1 cast to size_t would wrap to a huge index.
  ASSERT_GE(at, 0);
  EXPECT_NE(rows[static_cast<size_t>(at) + 1].find("[P1] Careful"), std::string::npos);
  EXPECT_NE(rows[static_cast<size_t>(at) + 2].find("  When editing tests"), std::string::npos);
  EXPECT_TRUE(contains(view, "Policy saved (project): Careful"));
  // The contract is drawn as plain text: the title sequence is gone.
  EXPECT_TRUE(contains(view, "First line kept"));
  EXPECT_TRUE(contains(view, "Second line"));
  // Reads the raw view, because contains() strips escapes and would pass either way.
  EXPECT_EQ(view.find("\x1b]0;"), std::string::npos);
  EXPECT_TRUE(contains(view, "Ref: P1  •  Scope: project"));

  // From here the same render method draws the form in place of the list.
  m.openPolicyEditor();
  const auto editor = m.renderNavigationView(156, 40);
  EXPECT_TRUE(contains(editor, "ADD POLICY"));
  EXPECT_TRUE(contains(editor, "› NAME"));
  EXPECT_FALSE(contains(editor, "AGENT POLICIES"));
}

}  // namespace
}  // namespace talmo::screens
