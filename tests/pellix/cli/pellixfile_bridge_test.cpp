#include "pellix/cli/pellixfile_bridge.h"

#include <gtest/gtest.h>

#include "pellix/cli/providers.h"
#include "pellix/cli/run.h"

namespace pellix::cli {
namespace {

TEST(PellixfileBridge, PortableAgentWordsReachThePackageCommands) {
  ASSERT_TRUE(RunHooks().pellixfile);
  auto r = pellix::cli::Run({"inspect", "/nonexistent/agent-package"}, "0.0.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().find("not available in this build"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(PellixfileCommand({"--print", "hi"}, "0.0.0").has_value());
}

// The package keeps its own copy of the built-in provider ids (it sits below this package).
TEST(PellixfileBridge, BuiltinProviderListsAgree) {
  EXPECT_EQ(BuiltinProviders(), pellixfile::builtinProviderIDs());
}

}  // namespace
}  // namespace pellix::cli
