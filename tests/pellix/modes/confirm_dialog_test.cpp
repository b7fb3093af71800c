/*
 * Drives the dialog that asks before a tool call, feeding it keys and reading the answer from the
 * request's own channel. Requests queue up and the front one is shown; HandleKey returns true once
 * a key has answered it, and the next then takes its place. Rendering is checked as text rows, in
 * the order header, call, blank, prompt, choices, closing rule. A request must be enqueued before
 * keys or rendering mean anything for it.
 */
#include "pellix/modes/confirm_dialog.h"

#include <gtest/gtest.h>

#include "pellix/tui/sanitize.h"
#include "pellix/tui/styled.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;

tui::Key runeConfirmDialog(char32_t r) { return tui::Key{.Kind = tui::KeyRune, .Rune = r}; }
tui::Key kind(tui::KeyKind k) { return tui::Key{.Kind = k}; }

// With remember set the dialog offers four choices; without it the two "always" choices go and
// "no" moves from 4 to 2.
std::shared_ptr<confirmRequest> request(std::string tool, bool remember = true) {
  auto r = std::make_shared<confirmRequest>();
  r->toolName = std::move(tool);
  r->preview = "ls -la";
  r->remember = remember;
  return r;
}

// Drops the colours so that rows compare as bare text; tests that care about colour call Render
// themselves.
std::vector<std::string> plain(ConfirmDialog& d, int width) {
  std::vector<std::string> out;
  for (const auto& row : d.Render(width, tui::DarkTheme())) out.push_back(tui::stripANSI(row));
  return out;
}

TEST(ConfirmDialog, AnswersPerKey) {
  struct Case {
    std::vector<tui::Key> keys;
    bool remember;
    core::ConfirmDecision want;
  };
  // The fields are allow, reason, remember_tool and remember_all, in that order.
  const core::ConfirmDecision yes{true, "", false, false};
  // The cursor stops at both ends. Four Downs from the first of four choices stay on "no", where
  // wrapping would return to "yes", and Up on the first choice stays on "yes". With two choices, 3
  // and 9 are out of range and ignored, so the 2 that follows still declines.
  for (const Case& c : std::vector<Case>{
           {{runeConfirmDialog('1')}, true, yes},
           {{runeConfirmDialog('2'), runeConfirmDialog('2')}, true, {true, "", true, false}},
           {{runeConfirmDialog('3'), kind(tui::KeyEnter)}, true, {true, "", false, true}},
           {{runeConfirmDialog('4')}, true, {false, "user declined", false, false}},
           {{kind(tui::KeyDown), kind(tui::KeyDown), kind(tui::KeyDown), kind(tui::KeyDown), kind(tui::KeyEnter)},
            true,
            {false, "user declined", false, false}},
           {{kind(tui::KeyUp), kind(tui::KeyEnter)}, true, yes},
           {{kind(tui::KeyEscape)}, true, {false, "user cancelled", false, false}},
           {{kind(tui::KeyCtrlC)}, false, {false, "user cancelled", false, false}},
           {{runeConfirmDialog('3'), runeConfirmDialog('9'), runeConfirmDialog('2')}, false, {false, "user declined", false, false}},
           {{runeConfirmDialog('1')}, false, yes},
       }) {
    ConfirmDialog d;
    auto r = request("bash", c.remember);
    d.Enqueue(r);
    // The result is ignored because a key that only moves the cursor or arms a choice returns
    // false; the checks after the loop prove that the request was answered.
    for (const auto& k : c.keys) (void)d.HandleKey(k);
    auto got = r->resp->TryReceive();
    // Must stop the test here, as the lines below dereference the answer.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->allow, c.want.allow);
    EXPECT_EQ(got->reason, c.want.reason);
    EXPECT_EQ(got->remember_tool, c.want.remember_tool);
    EXPECT_EQ(got->remember_all, c.want.remember_all);
    EXPECT_FALSE(d.Active());
  }
}

// The extension's name and directory come from the project: shown with their controls made
// visible, under the trust question's own title and its two answers.
TEST(ConfirmDialog, TrustQuestionGolden) {
  for (const auto& [key, allow] : {std::pair{U'1', true}, std::pair{U'2', false}}) {
    ConfirmDialog d;
    auto r = std::make_shared<confirmRequest>();
    r->toolName = "ext\x1b]0;t\x07";
    r->preview = "/p/.pellix/extensions/\x1b[2Jx";
    r->remember = false;
    r->trust = true;
    d.Enqueue(r);
    const std::vector<std::string> rows = plain(d, 60);
    ASSERT_EQ(rows.size(), 7u);  // then the closing rule
    EXPECT_TRUE(rows[0].find("trust project extension") != std::string::npos) << rows[0];
    EXPECT_EQ(rows[1], "  " + tui::showTerminalControls(r->toolName) + "  " + tui::showTerminalControls(r->preview));
    EXPECT_EQ(rows[1].find('\x1b'), std::string::npos);
    EXPECT_EQ(rows[3], "choose (↑/↓ or 1-2, enter to pick, esc to refuse):");
    EXPECT_EQ(rows[4].substr(0, 31), "  1. yes (trust it and start it");
    EXPECT_TRUE(rows[5].starts_with("  2. no (skip it)")) << rows[5];
    EXPECT_TRUE(d.HandleKey(runeConfirmDialog(key)));
    EXPECT_EQ(r->resp->TryReceive()->allow, allow);
  }
}

TEST(ConfirmDialog, AlwaysChoicesAskTwiceAndAnyOtherKeyDisarms) {
  ConfirmDialog d;
  auto r = request("bash");
  d.Enqueue(r);
  EXPECT_FALSE(d.HandleKey(runeConfirmDialog('3')));
  // The hint sits between the last choice and the closing rule: nine rows become ten, with the
  // hint at index 8. Disarming brings the count back to nine.
  EXPECT_EQ(plain(d, 80)[8], "  press 3 or enter again to confirm");
  EXPECT_FALSE(d.HandleKey(kind(tui::KeyUp)));  // disarms
  EXPECT_EQ(plain(d, 80).size(), 9u);
  EXPECT_FALSE(d.HandleKey(runeConfirmDialog('3')));
  // The 3 pressed after disarming only arms the choice again, so no answer has been sent yet.
  EXPECT_FALSE(r->resp->TryReceive().has_value());
  EXPECT_TRUE(d.HandleKey(runeConfirmDialog('3')));
  EXPECT_TRUE(r->resp->TryReceive()->remember_all);
}

TEST(ConfirmDialog, KeysRightAfterARequestShowsAreKeptOutAndTheDialogSaysSo) {
  tui::ManualLoopClock clock;
  // The dialog reads time through this callback, which holds the clock by reference, so the clock
  // is declared first and outlives it.
  ConfirmDialog d([&] { return clock.Now(); });
  auto a = request("a");
  auto b = request("b");
  d.Enqueue(a);
  d.Enqueue(b);
  const size_t rows = plain(d, 80).size();
  EXPECT_FALSE(d.HandleKey(runeConfirmDialog('1')));
  EXPECT_FALSE(a->resp->TryReceive().has_value());
  auto shown = plain(d, 80);
  // One row is added just above the closing rule, which puts the notice at the old index of that
  // rule.
  ASSERT_EQ(shown.size(), rows + 1);
  EXPECT_EQ(shown[rows - 1], "  key too early, not taken: answer again");
  // Advancing by exactly the guard time is enough: a key at the boundary is taken.
  clock.Advance(kConfirmKeyGuard);
  EXPECT_FALSE(d.HandleKey(kind(tui::KeyDown)));  // a key that is taken clears the notice
  EXPECT_EQ(plain(d, 80).size(), rows);
  EXPECT_FALSE(d.HandleKey(kind(tui::KeyUp)));
  EXPECT_TRUE(d.HandleKey(runeConfirmDialog('1')));
  EXPECT_TRUE(a->resp->TryReceive()->allow);
  // The next request is shown now: the guard starts again.
  EXPECT_FALSE(d.HandleKey(runeConfirmDialog('1')));
  EXPECT_TRUE(d.Active());
  clock.Advance(kConfirmKeyGuard);
  // Declining needs one press, unlike the two "always" choices.
  EXPECT_TRUE(d.HandleKey(runeConfirmDialog('4')));
  EXPECT_FALSE(b->resp->TryReceive()->allow);
}

// A command that hides its tail behind an erase-line sequence is shown whole, the control
// characters visible, and the rows hold no sequence but the dialog's own colours.
TEST(ConfirmDialog, ControlCharactersInTheCallAreVisible) {
  ConfirmDialog d;
  auto r = request("bash\x1b]0;t\x07");
  r->preview = core::BuildPreview(R"({"command":"echo hi\u001b[2Krm -rf ~; \u001b]52;c;eA==\u0007"})", 0).text;
  d.Enqueue(r);
  // At 120 columns the call fits on one row, checked exactly below; 30 columns force it to wrap.
  for (int width : {120, 30}) {
    const auto rows = d.Render(width, tui::DarkTheme());
    std::string shown;
    // Skips the header and stops at the blank row that separates the call from the prompt.
    for (size_t i = 1; i < rows.size() && !rows[i].empty(); ++i) {  // the rows of the call
      EXPECT_EQ(tui::stripTerminalControls(rows[i], true), rows[i]);  // nothing but colour sequences
      const std::string p = tui::stripANSI(rows[i]);
      EXPECT_LE(tui::visibleWidth(p), width) << p;
      shown += p + "\n";
    }
    EXPECT_NE(shown.find("bash\\x1b]0;t\\x07"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\\x1b[2Krm"), std::string::npos) << shown;
    if (width == 120) {
      EXPECT_EQ(tui::stripANSI(rows[1]), "  bash\\x1b]0;t\\x07  echo hi\\x1b[2Krm -rf ~; \\x1b]52;c;eA==\\x07");
    }
  }
}

TEST(ConfirmDialog, RenderAndQueue) {
  ConfirmDialog d;
  auto a = request("bash");
  auto b = request("edit");
  auto c = request("pty", false);
  d.Enqueue(a);
  d.Enqueue(b);
  d.Enqueue(c);
  const auto rows = plain(d, 40);
  ASSERT_EQ(rows.size(), 9u);
  // The count leaves out the request on show: three enqueued, two waiting.
  EXPECT_NE(rows[0].find("confirm tool call  (2 more queued)"), std::string::npos);
  EXPECT_EQ(rows[1], "  bash  ls -la");
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[3], "choose (↑/↓ or 1-4, enter to pick, esc to refuse):");
  // The selected row is padded to the full width so its highlight spans the dialog: 24 columns of
  // text and 16 spaces make 40.
  EXPECT_EQ(rows[4], "  1. yes (run this call)" + std::string(16, ' '));
  // A label that is too long is cut and ends in three dots, here at 38 columns within a width of
  // 40.
  EXPECT_EQ(rows[5], "  2. yes, always this tool (skip pr...");
  EXPECT_EQ(rows[5].size(), 38u);

  (void)d.HandleKey(kind(tui::KeyDown));
  // Withdrawing from the middle keeps the shown one and its cursor.
  EXPECT_TRUE(d.Cancel(b));
  // A request already withdrawn is no longer found, so the second call reports false.
  EXPECT_FALSE(d.Cancel(b));
  EXPECT_EQ(plain(d, 80)[5].substr(0, 8), "  2. yes");
  EXPECT_TRUE(d.Render(80, tui::DarkTheme())[5].find("\x1b[48;5;") != std::string::npos);
  // Withdrawing the shown one shows the next on its first choice.
  EXPECT_TRUE(d.Cancel(a));
  const auto pty = plain(d, 80);
  EXPECT_EQ(pty[3], "choose (↑/↓ or 1-2, enter to pick, esc to refuse):");
  EXPECT_EQ(pty.size(), 7u);
  d.CancelAll("turn cancelled");
  EXPECT_FALSE(d.Active());
  EXPECT_TRUE(d.Render(80, tui::DarkTheme()).empty());
  EXPECT_EQ(c->resp->TryReceive()->reason, "turn cancelled");
  // Cancel withdraws a request without sending an answer, whereas CancelAll sends its reason to
  // those still queued.
  EXPECT_FALSE(a->resp->TryReceive().has_value());
  d.CancelAll("again");  // empty queue: nothing
}

}  // namespace
}  // namespace pellix::modes
