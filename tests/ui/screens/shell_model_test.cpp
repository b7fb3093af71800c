#include <gtest/gtest.h>

#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

TEST(ShellModel, LocalWorkspacesWithoutSyncHook) {
  BruxShellModel m("dark", "", {}, {});
  ASSERT_EQ(m.sessions.size(), 4u);
  EXPECT_EQ(m.sessions[3].name, "D");
  EXPECT_EQ(m.sessions[2].ptySessions[5]->gfxImageID, 1017);
  EXPECT_TRUE(m.vuzSessionsLoaded);
}

}  // namespace
}  // namespace talmo::screens
