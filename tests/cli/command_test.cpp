/*
 * Runs small Command trees and checks how a list of words becomes hook calls, handler calls, help
 * or an error. Fixture builds the tree; its hooks and handlers append to one trace, so a test
 * checks call order by comparing a vector. Exec stores the words on the root and executes it, with
 * normal and error output going to two string streams. Tests then read the returned result, the
 * trace and both streams, and the golden strings pin usage and help text to the byte.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace talmo::cli {
namespace {

// prog ─ group (no handler) ─ leaf (ExactArgs(1), own pre-run when asked)
//      └ top (handler, no check)
struct Fixture {
  Command root{"prog", "short text", "Long text of prog."};
  Command* group = nullptr;
  Command* leaf = nullptr;
  Command* top = nullptr;
  // The lambdas below write here through a captured this, so a Fixture has to stay at the address
  // where it was built.
  std::vector<std::string> trace;
  std::ostringstream out, err;

  explicit Fixture(bool leaf_prerun = false) {
    root.OnInitialize([this] { trace.push_back("init"); });
    // The hook belongs to the root but receives the command about to run, so the trace shows
    // "root-prerun:leaf" rather than the root's own name.
    root.persistent_pre_run = [this](Command& c, const std::vector<std::string>&) {
      trace.push_back("root-prerun:" + c.Name());
    };
    root.PersistentFlags().Bool(nullptr, "verbose", false, "enable verbose logging");
    group = &root.AddCommand(std::make_unique<Command>("group", "A group of things"));
    // Only the first word is the name typed on the command line; " <name>" shows up in the usage
    // line alone.
    auto l = std::make_unique<Command>("leaf <name>", "Leaf command", "Does leafy things.");
    // This check runs before the handler, so a.at(0) there has an element to read.
    l->args = ExactArgs(1);
    l->Flags().String(nullptr, "color", "green", "leaf color", "c");
    l->handler = [this](Command&, const std::vector<std::string>& a) -> base::Result<void> {
      trace.push_back("leaf:" + a.at(0));
      return {};
    };
    if (leaf_prerun)
      l->persistent_pre_run = [this](Command&, const std::vector<std::string>&) {
        trace.push_back("leaf-prerun");
      };
    // The tree takes ownership and l is empty from here on; the returned reference is the way to
    // reach the command later.
    leaf = &group->AddCommand(std::move(l));
    auto t = std::make_unique<Command>("top", "Top command");
    t->handler = [this](Command&, const std::vector<std::string>&) -> base::Result<void> {
      trace.push_back("top");
      return base::Fail("top failed");
    };
    top = &root.AddCommand(std::move(t));
    // Setting the streams on the root is enough: what a subcommand writes through Out() lands here
    // too.
    root.SetOut(&out);
    root.SetErr(&err);
  }
  // May be called again on the same fixture, but neither the trace nor the streams are cleared in
  // between.
  base::Result<void> Exec(std::vector<std::string> args) {
    root.SetArgs(std::move(args));
    return root.Execute();
  }
};

TEST(CommandTest, InitialisersKnowTheCommandAboutToRun) {
  Fixture f;
  const Command* seen = nullptr;
  // By the time initialisers run the words are already resolved, so Running() gives the leaf and
  // not the root on which the callback is registered.
  f.root.OnInitialize([&] { seen = f.root.Running(); });
  ASSERT_TRUE(f.Exec({"--verbose", "group", "leaf", "x"}));
  EXPECT_EQ(seen, f.leaf);
}

TEST(CommandTest, RunsInitialiserArgCheckPreRunHandlerInOrder) {
  Fixture f;
  ASSERT_TRUE(f.Exec({"group", "leaf", "x"}));
  EXPECT_EQ(f.trace, (std::vector<std::string>{"init", "root-prerun:leaf", "leaf:x"}));

  Fixture g(/*leaf_prerun=*/true);
  ASSERT_TRUE(g.Exec({"--verbose", "group", "leaf", "y"}));
  // The nearest persistent pre-run replaces the root's.
  EXPECT_EQ(g.trace, (std::vector<std::string>{"init", "leaf-prerun", "leaf:y"}));
}

// Help is asked for by flag, or is the fallback for a command without a handler. With "group leaf
// -h" it also wins over ExactArgs(1), which zero arguments would fail.
TEST(CommandTest, HelpAndNonRunnableSkipTheInitialiser) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--help"}, {}, {"group"}, {"group", "leaf", "-h"}, {"--verbose"}}) {
    Fixture f;
    ASSERT_TRUE(f.Exec(args)) << testing::PrintToString(args);
    EXPECT_TRUE(f.trace.empty()) << testing::PrintToString(args);
    EXPECT_NE(f.out.str().find("Usage:"), std::string::npos) << testing::PrintToString(args);
    EXPECT_EQ(f.err.str(), "");
  }
}

// The count is checked between the initialiser and the pre-run, hence a trace of "init" alone.
TEST(CommandTest, ArgumentErrorComesAfterTheInitialiser) {
  Fixture f;
  auto r = f.Exec({"group", "leaf", "a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(f.trace, std::vector<std::string>{"init"});
  // Sixty characters cover the error line (36 with its newline), "Usage:" (7) and the first 17 of
  // the usage line, so the comparison ends right after "prog group leaf".
  EXPECT_EQ(f.err.str().substr(0, 60),
            std::string("Error: accepts 1 arg(s), received 2\nUsage:\n  prog group leaf <name> [flags]\n")
                .substr(0, 60));
}

TEST(CommandTest, HandlerErrorIsPrintedWithUsageOnErrorStream) {
  Fixture f;
  auto r = f.Exec({"top"});
  ASSERT_FALSE(r);
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(),
            "Error: top failed\n"
            "Usage:\n"
            "  prog top [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for top\n"
            "\n"
            "Global Flags:\n"
            "      --verbose   enable verbose logging\n"
            "\n");
  f.top->silence_errors = true;
  f.top->silence_usage = true;
  // The stream still holds the first run's text; without this reset the check for silence would
  // fail.
  f.err.str("");
  ASSERT_FALSE(f.Exec({"top"}));
  EXPECT_EQ(f.err.str(), "");
}

TEST(CommandTest, QuietExitAddsNothingToWhatTheHandlerPrinted) {
  Fixture f;
  f.top->handler = [](Command& c, const std::vector<std::string>&) -> base::Result<void> {
    c.Out() << "own report\n";
    return std::unexpected(QuietExit(3));
  };
  auto r = f.Exec({"top"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsQuietExit(r.error()));
  EXPECT_EQ(r.error().exit_status(), 3);
  EXPECT_EQ(f.out.str(), "own report\n");
  EXPECT_EQ(f.err.str(), "");
  // An exit status alone does not make an error quiet; QuietExit sets a mark of its own.
  EXPECT_FALSE(IsQuietExit(base::Error("exit status 1").WithExitStatus(1)));
}

TEST(CommandTest, UnknownCommandAtRootWithSuggestions) {
  Fixture f;
  auto r = f.Exec({"xyz"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown command \"xyz\" for \"prog\"");
  EXPECT_EQ(f.err.str().rfind("Error: unknown command \"xyz\" for \"prog\"\nUsage:\n  prog [command]\n", 0), 0u);
  // An unknown command is refused before the initialiser gets to run.
  EXPECT_TRUE(f.trace.empty());

  Fixture g;
  auto s = g.Exec({"--verbose", "grop"});
  ASSERT_FALSE(s);
  // "group" is one edit away from "grop" and "top" is two, while "xyz" above is three from "top"
  // and gets no suggestion.
  EXPECT_EQ(s.error().Text(), "unknown command \"grop\" for \"prog\"\n\nDid you mean this?\n\tgroup\n\ttop\n");

  // Prefixes match without regard to case; words of non-ASCII text are compared byte by byte.
  Fixture h;
  EXPECT_EQ(h.Exec({"GR"}).error().Text(),
            "unknown command \"GR\" for \"prog\"\n\nDid you mean this?\n\tgroup\n");
  Fixture k;
  EXPECT_EQ(k.Exec({"\xc3\xa9t\xc3\xa9", "--verbose"}).error().Text(),
            "unknown command \"\xc3\xa9t\xc3\xa9\" for \"prog\"");
}

// The checks are called directly, without executing anything; the command only lends its name to
// the NoArgs message.
TEST(CommandTest, ArgumentChecks) {
  struct Case {
    PositionalArgs check;
    int n;
    std::string error;  // "" = accepted
  };
  Command c("cmd", "");
  const Case cases[] = {
      {NoArgs(), 0, ""},
      {NoArgs(), 1, "unknown command \"a0\" for \"cmd\""},
      {ExactArgs(2), 2, ""},
      {ExactArgs(1), 2, "accepts 1 arg(s), received 2"},
      {MaximumNArgs(1), 1, ""},
      {MaximumNArgs(1), 3, "accepts at most 1 arg(s), received 3"},
      {MinimumNArgs(1), 0, "requires at least 1 arg(s), only received 0"},
      {MinimumNArgs(1), 4, ""},
      {RangeArgs(1, 2), 2, ""},
      {RangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
      {ArbitraryArgs(), 9, ""},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args;
    // Arguments are named a0, a1 and so on, which is why NoArgs complains about "a0".
    for (int i = 0; i < k.n; ++i) args.push_back("a" + std::to_string(i));
    auto r = k.check(c, args);
    EXPECT_EQ(r ? "" : r.error().Text(), k.error);
  }
}

TEST(CommandTest, HelpTextGolden) {
  Fixture f;
  ASSERT_TRUE(f.Exec({"--help"}));
  // The fixture never adds "completion" or "help"; the tree supplies both, and the list comes out
  // sorted by name.
  EXPECT_EQ(f.out.str(),
            "Long text of prog.\n"
            "\n"
            "Usage:\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  group       A group of things\n"
            "  help        Help about any command\n"
            "  top         Top command\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for prog\n"
            "      --verbose   enable verbose logging\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");

  Fixture g;
  ASSERT_TRUE(g.Exec({"help", "group", "leaf"}));
  EXPECT_EQ(g.out.str(),
            "Does leafy things.\n"
            "\n"
            "Usage:\n"
            "  prog group leaf <name> [flags]\n"
            "\n"
            "Flags:\n"
            "  -c, --color string   leaf color (default \"green\")\n"
            "  -h, --help           help for leaf\n"
            "\n"
            "Global Flags:\n"
            "      --verbose   enable verbose logging\n");
  // `help` is an ordinary runnable command: the initialiser runs for it.
  EXPECT_EQ(g.trace, (std::vector<std::string>{"init", "root-prerun:help"}));
}

TEST(CommandTest, HelpForUnknownTopic) {
  Fixture f;
  // An unknown topic is not a failure: Execute succeeds and the notice goes to normal output.
  ASSERT_TRUE(f.Exec({"help", "nope"}));
  EXPECT_EQ(f.out.str().rfind("Unknown help topic [`nope`]\nUsage:\n  prog [command]\n", 0), 0u)
      << f.out.str();
}

}  // namespace
}  // namespace talmo::cli
