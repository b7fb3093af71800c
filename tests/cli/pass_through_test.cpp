// A command with flag parsing off receives every word after the command words unchanged.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"

namespace talmo::cli {
namespace {

TEST(PassThroughTest, EveryWordReachesTheHandlerUnchanged) {
  Command root{"prog", "short"};
  root.PersistentFlags().Bool(nullptr, "verbose", false, "enable verbose logging");
  std::vector<std::string> got;
  auto c = std::make_unique<Command>("commit [git commit arguments]", "Commit");
  // With parsing off, "--help" prints no help, "--" ends nothing and the root's own --verbose is
  // not taken out.
  c->disable_flag_parsing = true;
  c->handler = [&](Command&, const std::vector<std::string>& a) -> base::Result<void> {
    // Copied, because the test reads the words only after Execute has returned.
    got = a;
    return {};
  };
  root.AddCommand(std::move(c));
  std::ostringstream out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  // Mixes a shorthand, a flag the root knows, the terminator and a help request, each of which
  // normal parsing would treat specially.
  root.SetArgs({"commit", "-m", "msg", "--amend", "--verbose", "--", "x", "--help"});
  ASSERT_TRUE(root.Execute()) << err.str();
  EXPECT_EQ(got, (std::vector<std::string>{"-m", "msg", "--amend", "--verbose", "--", "x", "--help"}));
}

}  // namespace
}  // namespace talmo::cli
