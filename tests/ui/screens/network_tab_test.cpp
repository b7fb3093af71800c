// The NETWORK tab: probe-only switching, the custom row and the two columns.
#include <gtest/gtest.h>

#include "tuiapp/style.h"
#include "ui/screens/shell.h"
#include "shell_fixture.h"

namespace talmo::screens {
namespace {

using testing::ShellFixture;

TEST(NetworkTab, ProbeGoesToTheNormalisedEndpointAndSwitchesOnSuccess) {
  ShellFixture f;
  auto& m = *f.model;
  m.netChoice = NetworkChoices();
  // Both are shared pointers because the closure is handed to the model: the test can still read
  // the endpoints and flip the health afterwards.
  auto probed = std::make_shared<std::vector<std::string>>();
  auto healthy = std::make_shared<bool>(false);
  m.networkProbe = [probed, healthy](const base::Context& ctx, const std::string& endpoint) -> base::Result<void> {
    probed->push_back(endpoint);
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (*healthy) return {};
    return std::unexpected(base::Error("network x is not healthy (down)"));
  };

  m.netSelected = 3;  // the custom row: a hint, no probe
  EXPECT_FALSE(m.probeSelectedNetwork());
  EXPECT_EQ(m.netCheckErr, "Type the custom endpoint in the input box below, then press Enter.");

  const auto& custom = m.netChoice[3];
  auto cmd = m.probeNetworkChoice(custom.Name, custom.Description, custom.Endpoint, custom.Custom, " example.test/ ");
  // The flag is set and the earlier hint cleared when the command is made, before it runs. The
  // result message passed to Update clears the flag.
  EXPECT_TRUE(m.netChecking);
  EXPECT_TRUE(m.netCheckErr.empty());
  auto msgs = f.Run(cmd, 0);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(probed->back(), "https://example.test");
  (void)m.Update(msgs[0]);
  EXPECT_FALSE(m.netChecking);
  EXPECT_EQ(m.netCheckErr, "network x is not healthy (down)");
  EXPECT_EQ(m.networkName, "UNSELECTED") << "a failed probe keeps the network";

  *healthy = true;
  m.netSelected = 2;
  msgs = f.Run(m.probeSelectedNetwork(), 0);
  ASSERT_EQ(msgs.size(), 1u);
  m.topTab = tabNetwork;
  (void)m.Update(msgs[0]);
  EXPECT_EQ(m.networkName, m.netChoice[2].Name);
  EXPECT_EQ(m.topTab, tabSessions);
  EXPECT_EQ(m.connectionStatusLabel(), m.netChoice[2].Name + ": Connected");
}

TEST(NetworkTab, Columns) {
  ShellFixture f;
  auto& m = *f.model;
  m.netChoice = NetworkChoices();
  m.replaceSessionWorkspaces({});
  uievents::Session a, b, c;
  a.id = "a", a.name = "First";
  b.id = "b", b.name = "Second";
  c.id = "c", c.name = "Third";
  a.cwd = b.cwd = c.cwd = f.dir.path().string();  // the event store follows the active workspace's directory
  m.replaceSessionWorkspaces({a, b, c});
  // An index past the three sessions: drawing the side column puts it back to 0, so rendering
  // changes the model here.
  m.activeSession = 7;
  const auto l = m.shellLayout(false);
  const std::string side = m.renderNetworkSideColumn(l);
  EXPECT_NE(side.find("Session: First"), std::string::npos);
  EXPECT_EQ(m.activeSession, 0);

  // The error holds a terminal title sequence, whose opening bytes must not reach the drawn
  // column.
  m.netCheckErr = "bad\x1b]0;x\x07 news";
  m.netChecking = true;
  const std::string main = m.renderNetworkSelect(l);
  EXPECT_NE(main.find("Pinging network health"), std::string::npos);
  // Rows are numbered from 1, so this marks index 1, the selection as the test found it.
  EXPECT_NE(main.find("> 2. "), std::string::npos);
  EXPECT_EQ(main.find("\x1b]0;"), std::string::npos);

  auto tiny = l;
  tiny.bodyHeight = 3;
  tiny.bannerHeight = 2;
  // The lower bound is body plus banner, 3 + 2 = 5 rows; taller output passes too.
  EXPECT_GE(tuiapp::BlockHeight(m.renderNetworkSelect(tiny)), 5);
}

}  // namespace
}  // namespace talmo::screens
