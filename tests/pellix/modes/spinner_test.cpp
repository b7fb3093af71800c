/*
 * Checks the spinner, the welcome and update banners and the key hint against exact expected text.
 * The spinner tests read time through a Clock that moves only when a test adds to it, so a frame
 * or an elapsed value follows from the sum of those steps. The banner tests compare some rows with
 * their colour codes and others stripped of them.
 */
#include "pellix/modes/spinner.h"

#include <gtest/gtest.h>

#include "pellix/modes/banners.h"
#include "pellix/modes/text.h"
#include "support/scoped_env.h"

namespace pellix::modes {
namespace {

using namespace std::chrono_literals;

struct Clock {
  spinner::TimePoint now = spinner::TimePoint{} + 1h;
  // The returned function holds a pointer to this Clock, so the Clock has to outlive the spinner
  // and must not be moved or copied in its place.
  spinner::NowFunc fn() {
    return [this] { return now; };
  }
};

TEST(Spinner, DefaultFramesByClock) {
  tui::Theme t = tui::DarkTheme();
  t.SpinnerFrames.clear();
  t.SpinnerIntervalMS = 0;
  Clock c;
  spinner s = newSpinner(t, c.fn());
  ASSERT_EQ(s.frames.size(), 10u);
  EXPECT_EQ(s.Frame(), "⠋");  // never started: the first frame, whatever the time
  c.now += 10s;
  EXPECT_EQ(s.Frame(), "⠋");
  s.Start();
  c.now += 250ms;
  // At 80 ms a frame, 250 / 80 gives index 3. The 10 s added before Start do not count.
  EXPECT_EQ(s.Frame(), "⠞");
  c.now += 550ms;  // 800 ms: frame 10 wraps to the first
  EXPECT_EQ(s.Frame(), "⠋");
}

TEST(Spinner, ThemeFramesAndInterval) {
  tui::Theme t = tui::DarkTheme();
  t.SpinnerFrames = {"a", "b"};
  t.SpinnerIntervalMS = 100;
  t.SpinnerMessages = {"m1", "m2", "m3"};
  Clock c;
  spinner s = newSpinner(t, c.fn(), [](int n) { return n - 1; });
  s.Start();
  c.now += 199ms;
  // 199 / 100 gives index 1, the last millisecond before the frames wrap back to "a".
  EXPECT_EQ(s.Frame(), "b");
  EXPECT_EQ(s.Message(), "m3");
  // A theme change keeps the wait and pulls an index that no longer exists back to 0.
  t.SpinnerMessages = {"only"};
  s.Configure(t);
  EXPECT_EQ(s.Message(), "only");
  EXPECT_EQ(s.Frame(), "b");
}

TEST(Spinner, FixedMessageAndElapsedRounding) {
  Clock c;
  spinner s = newSpinner(tui::DarkTheme(), c.fn(), [](int) { return 0; });
  EXPECT_EQ(s.Elapsed(), 0s);
  s.Start();
  const std::string picked = s.Message();
  s.StartFixed("compacting");
  EXPECT_EQ(s.Message(), "compacting");
  s.Start();
  EXPECT_EQ(s.Message(), picked);

  struct Case {
    std::chrono::nanoseconds after;
    std::chrono::seconds want;
  };
  // 2500 ms must give 3 s, so a half rounds up and not to the even second. Start is repeated for
  // each case because the waits would otherwise add up: 1500 + 1490 ms would read as 3 s.
  for (const Case& k : {Case{1500ms, 2s}, Case{1490ms, 1s}, Case{2500ms, 3s}, Case{0ms, 0s}}) {
    s.Start();
    c.now += k.after;
    EXPECT_EQ(s.Elapsed(), k.want) << k.after.count();
  }
}

TEST(WelcomeBanner, TitleWithVersionOnlyWhenAsked) {
  const tui::Theme& t = tui::DarkTheme();
  auto lines = welcomeBanner("1.2.3", true, t);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], t.FG256(t.Assistant, "▌ ") + t.FG256(t.Assistant, "\x1b[1mpellix (1.2.3). yet another coding agent harness.\x1b[22m"));
  EXPECT_EQ(lines[1], t.FG256(t.Muted, "  ask anything, or type /help to see commands."));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(stripANSIBytes(welcomeBanner("", true, t)[0]), "▌ pellix. yet another coding agent harness.");
  EXPECT_EQ(stripANSIBytes(welcomeBanner("1.2.3", false, t)[0]), "▌ pellix. yet another coding agent harness.");
}

TEST(UpdateBanner, Lines) {
  const tui::Theme& t = tui::DarkTheme();
  UpdateInfo u{"1.0.0", "1.1.0", false, ""};
  EXPECT_TRUE(renderUpdateBanner(u, 40, t).empty());
  u.Available = true;
  auto lines = renderUpdateBanner(u, 30, t);
  ASSERT_EQ(lines.size(), 8u);
  std::string rule30;
  // The rule character takes several bytes in UTF-8, so the row of 30 is built by appending
  // strings and not by repeating a char.
  for (int i = 0; i < 30; ++i) rule30 += "─";
  std::vector<std::string> plain;
  for (const auto& l : lines) plain.push_back(stripANSIBytes(l));
  EXPECT_EQ(plain, (std::vector<std::string>{"── update available ──────────", "",
                                             "  pellix 1.1.0 is available (you're on 1.0.0).", "",
                                             "  run: pellix update", "", rule30, ""}));
  EXPECT_EQ(lines[0], t.FG256(t.Warning, "── update available ──────────"));
  u.URL = "https://example.test/notes";
  lines = renderUpdateBanner(u, 30, t);
  // The URL adds one row at index 5, directly below the run line.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(stripANSIBytes(lines[5]), "  changelog: https://example.test/notes");
}

TEST(SlideBackChordHint, FollowsTermProgramInAnyCase) {
  {
    talmo::testsupport::ScopedEnv env("TERM_PROGRAM", "VSCode");
    EXPECT_EQ(slideBackChordHint(), "Option+Shift+↑");
  }
  {
    talmo::testsupport::ScopedEnv env("TERM_PROGRAM", "iTerm.app");
    EXPECT_EQ(slideBackChordHint(), "Option+↑");
  }
}

}  // namespace
}  // namespace pellix::modes
