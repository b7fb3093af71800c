/*
 * Checks what a shell model holds right after construction, with and without a session sync hook,
 * and how it takes a network change and a window size. The first two cases build the model
 * directly with an empty registry path, while the last one takes it from the shared fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "registry/store.h"
#include "shell_fixture.h"
#include "support/scoped_env.h"
#include "ui/screens/shell.h"

namespace talmo::screens {
namespace {

TEST(ShellModel, LocalWorkspacesWithoutSyncHook) {
  BruxShellModel m("dark", "", {}, {});
  // An ASSERT, since the lines below index up to sessions[3] and would read past the end of a
  // shorter list.
  ASSERT_EQ(m.sessions.size(), 4u);
  EXPECT_EQ(m.sessions[3].name, "D");
  EXPECT_EQ(m.sessions[2].ptySessions[5]->gfxImageID, 1017);
  EXPECT_TRUE(m.vuzSessionsLoaded);
}

TEST(ShellModel, SyncedModeStartsWithSixBareSlots) {
  // The registry's default path serves when none is given: here the one the environment names.
  const std::string registry = "/nonexistent/talmo-test/agents.yaml";
  // Set before the model is built: its registry path argument is empty, and the store must already
  // hold this path after construction.
  testsupport::ScopedEnv env(registry::kRegistryEnv, registry);
  ShellHookSet hooks;
  hooks.SyncVUZSessionsHook = [](const base::Context&) -> base::Result<ShellSessionSync> { return ShellSessionSync{}; };
  BruxShellModel m("no-such-theme", "", {}, hooks);
  EXPECT_TRUE(m.sessions.empty());
  EXPECT_FALSE(m.vuzSessionsLoaded);
  ASSERT_EQ(m.ptySessions.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(m.ptySessions[static_cast<size_t>(i)]->gfxImageID, 900 + i);
    EXPECT_EQ(m.ptySessions[static_cast<size_t>(i)]->status, "IDLE");
  }
  EXPECT_EQ(m.store.Path(), registry);
}

TEST(ShellModel, StartStateAndNetworkLine) {
  testing::ShellFixture f;
  auto& m = *f.model;
  EXPECT_EQ(m.store.Path(), (f.dir.path() / "registry.yaml").string());
  EXPECT_TRUE(std::filesystem::path(m.launchCWD).is_absolute());
  EXPECT_EQ(m.input.Prompt, "talmo> ");
  EXPECT_TRUE(m.input.Focused());
  EXPECT_FALSE(m.policyInput.Focused());
  EXPECT_EQ(m.policyInput.Placeholder, "Enter policy name");

  // The start may have left lines in both buffers, so the sizes are taken first and exactly one
  // more line is asked for in each.
  const size_t console = m.terminalBuf.size(), log = m.logBuf.size();
  m.SetNetwork("Testnet", "https://gw.test:8443");
  EXPECT_EQ(m.networkName, "Testnet");
  EXPECT_EQ(m.networkEndpoint, "https://gw.test:8443");
  ASSERT_EQ(m.terminalBuf.size(), console + 1);
  ASSERT_EQ(m.logBuf.size(), log + 1);
  EXPECT_EQ(m.terminalBuf.back(), "[NETWORK] Testnet healthy at https://gw.test:8443");
  EXPECT_EQ(m.logBuf.back(), m.terminalBuf.back());

  m.Update(tuiapp::WindowSizeMsg{168, 52});
  EXPECT_EQ(m.width, 168);
  EXPECT_EQ(m.height, 52);
}

}  // namespace
}  // namespace talmo::screens
