#include "cmd/normalize_args.h"

#include <gtest/gtest.h>

namespace talmo::cmd {
namespace {

using Args = std::vector<std::string>;

TEST(NormalizeCommandArgsTest, Table) {
  struct Case {
    Args in, want;
  };
  const Case cases[] = {
      {{"pty", "run", "--tool", "claude"}, {"pty", "run", "--tool", "claude", "--", "claude"}},
      {{"pty", "run", "-tool", "codex", "-observe-only"},
       {"pty", "run", "--tool", "codex", "--observe-only", "--", "codex"}},
      {{"pty", "run", "--tool=opencode"}, {"pty", "run", "--tool=opencode", "--", "opencode"}},
      {{"pty", "run", "--tool="}, {"pty", "run", "--tool="}},
      {{"pty", "run", "--tool", "claude", "--", "claude", "--resume"},
       {"pty", "run", "--tool", "claude", "--", "claude", "--resume"}},
      {{"pty", "run", "--tool", "claude", "bash"}, {"pty", "run", "--tool", "claude", "bash"}},
      {{"pty", "run", "--tool", "claude", ""}, {"pty", "run", "--tool", "claude", ""}},
      {{"pty", "run", "--send", "hello", "--tool", "claude"},
       {"pty", "run", "--send", "hello", "--tool", "claude", "--", "claude"}},
      {{"pty", "run", "-send", "hi", "-answer", "y", "-auto-confirm", "-tool", "claude"},
       {"pty", "run", "--send", "hi", "--answer", "y", "--auto-confirm", "--tool", "claude", "--",
        "claude"}},
      {{"pty", "run", "--answer=y", "--send=x", "--tool", "claude"},
       {"pty", "run", "--answer=y", "--send=x", "--tool", "claude", "--", "claude"}},
      {{"pty", "run", "--tool", "claude", "--tool", "codex"},
       {"pty", "run", "--tool", "claude", "--tool", "codex", "--", "codex"}},
      {{"pty", "run", "--tool"}, {"pty", "run", "--tool"}},
      {{"run", "--tool", "claude"}, {"run", "--tool", "claude"}},
      {{"pty", "status", "--tool", "claude"}, {"pty", "status", "--tool", "claude"}},
      {{"pty", "status", "-tool", "claude"}, {"pty", "status", "-tool", "claude"}},
      {{"pty", "run", "--tool", "claude", "--", "-send"},
       {"pty", "run", "--tool", "claude", "--", "--send"}},
      // Single-dash forms with attached values and one-letter options are left alone.
      {{"pty", "run", "-tool=codex", "-x"}, {"pty", "run", "-tool=codex", "-x"}},
      // A bare trailing "--": the tool becomes the child command behind it.
      {{"pty", "run", "--tool", "claude", "--"}, {"pty", "run", "--tool", "claude", "--", "claude"}},
      {{"pty"}, {"pty"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const Args in = c.in;
    EXPECT_EQ(normalizeCommandArgs(in), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(in, c.in);  // the input is never modified
  }
}

}  // namespace
}  // namespace talmo::cmd
