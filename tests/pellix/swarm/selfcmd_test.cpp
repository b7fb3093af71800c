/*
 * Checks how the command line of a child process is put together. PushPrefix adds a word list to a
 * shared stack and returns a function that removes it; Prefix gives the newest list, or the one in
 * PELLIX_SELF_PREFIX_ARGS when the stack is empty. defaultChildArgs then places that prefix
 * between the executable and the agent's flags. The stack outlives a test, so each test pops what
 * it pushed.
 */
#include "pellix/selfcmd/selfcmd.h"

#include <gtest/gtest.h>

#include "pellix/swarm/runner.h"
#include "support/scoped_env.h"

namespace pellix::selfcmd {
namespace {

using Strings = std::vector<std::string>;

TEST(SelfCmd, PopsTheirOwnEntryInAnyOrderAndOnlyOnce) {
  talmo::testsupport::ScopedEnv env("PELLIX_SELF_PREFIX_ARGS", std::nullopt);
  auto popA = PushPrefix({"a"});
  auto popB = PushPrefix({"b"});
  auto popC = PushPrefix({"c"});
  popC();
  EXPECT_EQ(Prefix(), Strings{"b"});
  // Removes an entry from below the top, so the visible prefix stays "b".
  popA();
  EXPECT_EQ(Prefix(), Strings{"b"});
  auto popD = PushPrefix({"d"});
  // The first call removes B from under D. The second finds its entry gone, whereas a plain pop of
  // the top would take D.
  popB();
  popB();  // a second call must not take D away
  EXPECT_EQ(Prefix(), Strings{"d"});
  popD();
  EXPECT_EQ(Prefix(), Strings{});
  EXPECT_EQ(Args({"x"}), Strings{"x"});
}

TEST(SelfCmd, PushedListIsCopied) {
  Strings words = {"supervisor", "pellix"};
  auto pop = PushPrefix(words);
  words[0] = "changed";
  EXPECT_EQ(Args({"--x"}), (Strings{"supervisor", "pellix", "--x"}));
  pop();
}

TEST(SelfCmd, EnvironmentPrefixWhenStackIsEmpty) {
  struct Case {
    std::optional<std::string> env;
    Strings want;
  };
  // The variable must hold a JSON array of strings. Empty strings are dropped one by one, but a
  // single element of another type, as in ["a", 1], discards the whole list.
  const Case cases[] = {
      {R"(["supervisor","pellix"])", {"supervisor", "pellix"}},
      {R"(["", "pellix", ""])", {"pellix"}},
      {R"(["", ""])", {}},
      {R"({"a":"b"})", {}},
      {R"(["a", 1])", {}},
      {"not json", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    talmo::testsupport::ScopedEnv env("PELLIX_SELF_PREFIX_ARGS", c.env);
    EXPECT_EQ(Prefix(), c.want) << c.env.value_or("(unset)");
  }
  talmo::testsupport::ScopedEnv env("PELLIX_SELF_PREFIX_ARGS", R"(["from-env"])");
  auto pop = PushPrefix({"pushed"});
  EXPECT_EQ(Prefix(), Strings{"pushed"});
  pop();
}

TEST(ChildArgs, FlagsPrefixAndTask) {
  talmo::testsupport::ScopedEnv env("PELLIX_SELF_PREFIX_ARGS", R"(["supervisor","pellix"])");
  swarm::Agent a;
  a.Task = "do it";
  a.Dir = "/work";
  EXPECT_EQ(swarm::defaultChildArgs("/bin/talmo", a, "/s/session.json", "/s/in.sock"),
            (Strings{"/bin/talmo", "supervisor", "pellix", "--swarm-agent", "/s/in.sock", "--session",
                     "/s/session.json", "--cwd", "/work", "do it"}));
  // A resumed child gets no task argument, so "do it" is missing from the end of this list.
  a.Model = "m1";
  a.Provider = "p1";
  a.Resuming = true;
  EXPECT_EQ(swarm::defaultChildArgs("/bin/talmo", a, "/s/session.json", "/s/in.sock"),
            (Strings{"/bin/talmo", "supervisor", "pellix", "--swarm-agent", "/s/in.sock", "--session",
                     "/s/session.json", "--cwd", "/work", "--model", "m1", "--provider", "p1"}));

  // What the session hands down: its model and provider where the agent names none, and its flags.
  swarm::ChildInherit from{.Provider = "anthropic", .Model = "claude-x", .Flags = {"--base-url", "http://127.0.0.1:9", "--no-yolo"}};
  a.Resuming = false;
  a.Model.clear();
  a.Provider.clear();
  EXPECT_EQ(swarm::defaultChildArgs("/bin/talmo", a, "/s/session.json", "/s/in.sock", from),
            (Strings{"/bin/talmo", "supervisor", "pellix", "--swarm-agent", "/s/in.sock", "--session", "/s/session.json",
                     "--cwd", "/work", "--model", "claude-x", "--provider", "anthropic", "--base-url",
                     "http://127.0.0.1:9", "--no-yolo", "do it"}));
  // Model and provider are chosen separately: m1 from the agent wins, while the unset provider
  // still comes from the session.
  a.Model = "m1";  // the agent's own model, with the session's provider
  EXPECT_EQ(swarm::defaultChildArgs("/bin/talmo", a, "/s/session.json", "/s/in.sock", swarm::ChildInherit{.Provider = "anthropic", .Model = "claude-x"}),
            (Strings{"/bin/talmo", "supervisor", "pellix", "--swarm-agent", "/s/in.sock", "--session", "/s/session.json",
                     "--cwd", "/work", "--model", "m1", "--provider", "anthropic", "do it"}));
}

}  // namespace
}  // namespace pellix::selfcmd
