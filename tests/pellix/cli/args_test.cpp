/*
 * Checks the way from command-line words to a running mode: parsing into Args, handing settings on
 * to child processes, choosing the mode, and reading piped input. The parsing tests mostly compare
 * results with tables. Child settings go by two routes, flags that ParseArgs has to read back and
 * environment variables for the API key and the permission bounds. The dispatch tests share a
 * fixture that swaps the program-wide hooks for recorders, so a test sees which mode would have
 * run and with which Args; the fixture puts the old hooks back afterwards.
 */
#include "pellix/cli/args.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "harness_env.h"
#include "pellix/cli/run.h"
#include "pellix/tui/terminal.h"

namespace pellix::cli {
namespace {

using Words = std::vector<std::string>;

TEST(ParseArgs, Defaults) {
  auto a = ParseArgs({});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Mode, "interactive");
  EXPECT_EQ(a->Prompt, "");
  EXPECT_EQ(a->CWD, std::filesystem::current_path().string());
  EXPECT_TRUE(a->WithSkills);
  EXPECT_FALSE(a->Temperature.has_value());
  // Zero stands for "not set"; it cannot be confused with a user's value because --max-steps
  // rejects 0.
  EXPECT_EQ(a->MaxSteps, 0);
}

TEST(ParseArgs, Words) {
  struct Case {
    Words words;
    std::string mode, prompt, model, swarm;
  };
  // -p wins over an earlier --json. A flag that needs a value takes the next word whatever it
  // looks like, so "-x" becomes the model. A lone "-" is prompt text, and a repeated --model keeps
  // the last value.
  const Case cases[] = {
      {{"hello", "rpc"}, "interactive", "hello rpc", "", ""},
      {{"--json", "-p", "hi"}, "print", "hi", "", ""},
      {{"--swarm-agent", "p1", "--json", "hi"}, "json", "hi", "", "p1"},
      {{"--model", "-x"}, "interactive", "", "-x", ""},
      {{"-", "a", "--model", "m", "b"}, "interactive", "- a b", "m", ""},
      {{"--model", "a", "--model", "b"}, "interactive", "", "b", ""},
      {{"--experimental-oauth", "x"}, "interactive", "x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto a = ParseArgs(c.words);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    EXPECT_EQ(a->Mode, c.mode);
    EXPECT_EQ(a->Prompt, c.prompt);
    EXPECT_EQ(a->Model, c.model);
    EXPECT_EQ(a->SwarmAgent, c.swarm);
  }
}

TEST(ParseArgs, Errors) {
  // Values cannot be attached with "=", nor short flags bundled as in "-cr". "nan" needs care:
  // every comparison with it is false, so a test for below 0 or above 2 would let it pass.
  const std::pair<Words, std::string> cases[] = {
      {{"--model"}, "--model requires a value"},
      {{"hi", "-e"}, "-e requires a value"},
      {{"--"}, "unknown flag \"--\""},
      {{"-x"}, "unknown flag \"-x\""},
      {{"--cwd=/tmp"}, "unknown flag \"--cwd=/tmp\""},
      {{"-cr"}, "unknown flag \"-cr\""},
      {{"--reasoning", "extreme"}, "--reasoning must be off|minimum|low|medium|high|xhigh|max"},
      {{"--reasoning"}, "--reasoning requires a value"},
      {{"--temperature", "2.01"}, "--temperature must be a number between 0 and 2"},
      {{"--temperature", "-0.1"}, "--temperature must be a number between 0 and 2"},
      {{"--temperature", "warm"}, "--temperature must be a number between 0 and 2"},
      {{"--temperature", "nan"}, "--temperature must be a number between 0 and 2"},
      {{"--max-steps", "0"}, "--max-steps must be a positive integer"},
      {{"--max-steps", "abc"}, "--max-steps must be a positive integer"},
      {{"--max-steps", "-3"}, "--max-steps must be a positive integer"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto a = ParseArgs(words);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Text(), message);
  }
}

TEST(ParseArgs, Values) {
  // The step count is read leniently: " +5x" gives 5, with the blank, the sign and the trailing
  // letter ignored. Tool lists are split at commas, trimmed and stripped of empty entries, and a
  // second --tools adds to the first.
  auto a = ParseArgs({"--reasoning", "HIGH", "--temperature", "2", "--max-steps", " +5x", "--tools", " read , bash,,",
                      "--tools", "grep", "-e", "x", "--ext", "y", "--append-system-prompt", "one",
                      "--append-system-prompt", "two", "-c", "-r", "--no-session", "--insecure", "--cwd", "/w"});
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Reasoning, "high");
  EXPECT_EQ(a->Temperature, 2.0f);
  EXPECT_EQ(a->MaxSteps, 5);
  EXPECT_EQ(a->Tools, (Words{"read", "bash", "grep"}));
  // -e and --ext fill the same list, in the order given.
  EXPECT_EQ(a->Exts, (Words{"x", "y"}));
  EXPECT_EQ(a->AppendSystemPrompt, (Words{"one", "two"}));
  EXPECT_TRUE(a->Continue && a->Resume && a->NoSess && a->InsecureTLS);
  EXPECT_EQ(a->CWD, "/w");

  // An empty level is accepted and leaves the reasoning unset. A temperature of 0 is a real value,
  // held in the optional, and differs from giving none.
  auto empty_level = ParseArgs({"--reasoning", "", "--temperature", "0"});
  ASSERT_TRUE(empty_level.has_value());
  EXPECT_EQ(empty_level->Reasoning, "");
  EXPECT_EQ(empty_level->Temperature, 0.0f);
}

TEST(ChildLaunch, KeyMovesFromWordsToEnvironment) {
  // The --api-key after --system-prompt is that flag's value and has to stay where it is, so the
  // words must be walked flag by flag and not searched. Of the two real keys the last wins.
  ChildLaunch c = ChildLaunchFor({"run", "--api-key", "sk-1", "--model", "m", "--system-prompt", "--api-key",
                                  "--api-key", "sk-2", "hi"});
  EXPECT_EQ(c.args, (Words{"run", "--model", "m", "--system-prompt", "--api-key", "hi"}));
  EXPECT_EQ(c.env, (Words{"PELLIX_API_KEY=sk-2"}));

  ChildLaunch none = ChildLaunchFor({"--model", "m"});
  EXPECT_EQ(none.args, (Words{"--model", "m"}));
  // Without a key the variable is not passed at all, not even empty.
  EXPECT_TRUE(none.env.empty());
}

// A child started with ChildFlags reads back every setting that bounds or configures its parent,
// whatever bytes its texts hold (flag-like words, line breaks, controls, any script).
TEST(ChildFlags, ReadBackAsTheParentsSettings) {
  std::string every_byte;
  // Starts at 1 because a zero byte would end an argument string. The bytes from 128 up are not
  // valid UTF-8 in this order, so the text has to pass through as raw bytes.
  for (int b = 1; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const Args none = *ParseArgs({});
  Args a = none;
  a.InsecureTLS = true;
  a.NoExt = true;
  // The second entry looks like a flag, so it must come back as an extension and not switch the
  // setting on.
  a.Exts = {"/abs/ext", "--no-yolo"};
  a.NoSkill = true;
  a.Tools = {"read", "bash"};
  a.Reasoning = "high";
  // 0.7 has no exact float form, and the values are compared for equality below, so the flag has
  // to be written with enough digits to give the same float again.
  a.Temperature = 0.7f;
  a.SystemPrompt = "--api-key\nAGENT.md \u00e9\u4e2d\U0001F600" + every_byte;
  // The empty text in the middle has to survive as an element of its own.
  a.AppendSystemPrompt = {"-p", "", "second\r\nline"};
  // The largest 32-bit signed value, which has to come back without overflow.
  a.MaxSteps = 2147483647;
  a.NoYolo = true;
  std::vector<Args> cases = {none, a};
  Args no_tools = none;
  no_tools.NoTools = true;
  no_tools.Temperature = 2.0f;
  no_tools.Exts = {"relative/ext"};
  cases.push_back(no_tools);
  for (const Args& want : cases) {
    auto got = ParseArgs(ChildFlags(want));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->InsecureTLS, want.InsecureTLS);
    EXPECT_EQ(got->NoExt, want.NoExt);
    ASSERT_EQ(got->Exts.size(), want.Exts.size());
    for (size_t i = 0; i < want.Exts.size(); ++i) {
      // Extension paths come back absolute, so "relative/ext" still means the same place in a
      // child that runs in another directory.
      EXPECT_EQ(got->Exts[i], std::filesystem::absolute(want.Exts[i]).string());
    }
    EXPECT_EQ(got->NoSkill, want.NoSkill);
    EXPECT_EQ(got->NoTools, want.NoTools);
    EXPECT_EQ(got->Tools, want.Tools);
    EXPECT_EQ(got->Reasoning, want.Reasoning);
    EXPECT_EQ(got->Temperature, want.Temperature);
    EXPECT_EQ(got->SystemPrompt, want.SystemPrompt);
    EXPECT_EQ(got->AppendSystemPrompt, want.AppendSystemPrompt);
    EXPECT_EQ(got->MaxSteps, want.MaxSteps);
    EXPECT_EQ(got->NoYolo, want.NoYolo);
    // Catches a value that was taken for a plain word and so ended up in the prompt.
    EXPECT_EQ(got->Prompt, "");
  }
}

TEST(SpawnToolAllowed, OnlyWhenTheToolsAreNotLimited) {
  // A tool list permits spawning only if it names swarm_spawn itself, and a sub-agent, the last
  // case, may not spawn at all.
  const std::pair<Words, bool> cases[] = {
      {{}, true},
      {{"--no-tools"}, false},
      {{"--tools", "read"}, false},
      {{"--tools", "read,swarm_spawn"}, true},
      {{"--swarm-agent", "p"}, false},
  };
  for (const auto& [words, allowed] : cases) EXPECT_EQ(SpawnToolAllowed(*ParseArgs(words)), allowed) << words.size();
}

// Dispatch through the entry with every mode replaced by a recorder.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = RunHooks();
    Hooks& h = RunHooks();
    // Clears every hook first, so one that gets no recorder below is empty and cannot run a real
    // mode.
    h = Hooks{};
    h.prepare_catalog = [this] { ++prepared_; };
    auto record = [this](std::string name) {
      // The name is captured by value because record's parameter is gone by the time the recorder
      // is called.
      return [this, name](const talmo::base::Context&, std::string_view, const Args& a) -> talmo::base::Result<void> {
        ran_ = name;
        args_ = a;
        return {};
      };
    };
    h.rpc = record("rpc");
    h.json = record("json");
    h.print = record("print");
    h.swarm_agent = record("swarm-agent");
    h.interactive = [this](const talmo::base::Context&, std::string_view, pellix::tui::Terminal*, const OnReady&,
                           const Args& a) -> talmo::base::Result<void> {
      ran_ = "interactive";
      args_ = a;
      return {};
    };
  }
  void TearDown() override { RunHooks() = saved_; }

  Hooks saved_;
  clitest::HarnessEnv env_;
  int prepared_ = 0;
  std::string ran_;
  Args args_;
};

TEST_F(Dispatch, ModesAndRPCWord) {
  // "rpc" selects its mode only as the first word; later it is prompt text. With both
  // --swarm-agent and --json, JSON mode runs.
  const std::pair<Words, std::string> cases[] = {
      {{}, "interactive"},
      {{"rpc", "--model", "x"}, "rpc"},
      {{"hello", "rpc"}, "interactive"},
      {{"--json", "-p", "hi"}, "print"},
      {{"--swarm-agent", "p1", "--json", "hi"}, "json"},
      {{"--swarm-agent", "p1"}, "swarm-agent"},
  };
  for (const auto& [words, mode] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // Cleared so that a case that starts nothing cannot pass on the name left by the one before.
    ran_.clear();
    ASSERT_TRUE(runWithArgsRaw(words, "0.0.0").has_value());
    EXPECT_EQ(ran_, mode);
  }
  // The catalogue is prepared once for each of the six runs.
  EXPECT_EQ(prepared_, 6);
}

TEST_F(Dispatch, HelpVersionListModelsWinOverModes) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // --version wins although a listing and a print run are asked for too, and its one line is all
  // that is written.
  ASSERT_TRUE(runWithArgsRaw({"--version", "--list-models", "-p", "x"}, "0.0.0").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "pellix 0.0.0\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runWithArgsRaw({"--help", "--version"}, "0.0.0").has_value());
  // Asked-for help is the output, on standard output (so it pages).
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("version: 0.0.0"), std::string::npos);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  // Words that cannot be parsed give both: the help screen on standard error and the error itself
  // for the caller.
  auto bad = runWithArgsRaw({"--model"}, "0.0.0");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "--model requires a value");
  EXPECT_NE(err.find("pellix. yet another coding agent harness."), std::string::npos);
  EXPECT_TRUE(ran_.empty());
  // None of the three calls got as far as preparing the catalogue.
  EXPECT_EQ(prepared_, 0);
}

TEST_F(Dispatch, SubcommandFamiliesComeFirst) {
  Words seen;
  RunHooks().ext = [&](const Words& w, std::string_view) -> SubcommandResult {
    // nullopt says the words belong to someone else and lets the next handler look at them.
    if (w.empty() || w[0] != "ext") return std::nullopt;
    seen = w;
    // The explicit Result makes the optional hold a failure, so the word counts as claimed and the
    // error reaches the caller instead of the words going on to a mode.
    return talmo::base::Result<void>(talmo::base::Fail("ext failed"));
  };
  auto r = pellix::cli::Run({"ext", "list"}, "0.0.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ext failed");
  EXPECT_EQ(seen, (Words{"ext", "list"}));
  EXPECT_TRUE(ran_.empty());

  // A family this build lacks still owns its word; other words reach the modes.
  auto bot = pellix::cli::Run({"tg", "status"}, "0.0.0");
  ASSERT_FALSE(bot.has_value());
  EXPECT_EQ(bot.error().Text(), "pellix tg is not available in this build");
  // "list" meant something only after "ext"; as the first word it belongs to no family and becomes
  // the prompt.
  ASSERT_TRUE(pellix::cli::Run({"list", "things"}, "0.0.0").has_value());
  EXPECT_EQ(ran_, "interactive");
  EXPECT_EQ(args_.Prompt, "list things");
}

TEST_F(Dispatch, InheritedAPIKeyFillsOnlyAnEmptyFlag) {
  env_.env().Set("PELLIX_API_KEY", "from-parent");
  ASSERT_TRUE(runWithArgsRaw({"-p", "x"}, "0.0.0").has_value());
  EXPECT_EQ(args_.APIKey, "from-parent");
  // The variable is still set here, so this shows the flag taking precedence over it.
  ASSERT_TRUE(runWithArgsRaw({"-p", "x", "--api-key", "own"}, "0.0.0").has_value());
  EXPECT_EQ(args_.APIKey, "own");
}

// A sub-agent takes its parent's permission set and jail from the environment; bounds it cannot
// read stop it rather than let it run unbound, and outside swarm-agent mode they are not applied.
TEST_F(Dispatch, ASubAgentTakesItsBoundsFromTheEnvironment) {
  Args parent = *ParseArgs({});
  pellix::tools::PermissionSet set;
  set.bash.mode = "allowlist";
  set.bash.allow = {"env", "git status"};
  set.fs.read = {"/work/\u00e9"};
  parent.PermissionSet = set;
  // The second argument is the jail setting, which has to come back in the child's Args below.
  env_.env().Set(std::string(kChildBoundsEnv), ChildBoundsValue(parent, true));
  ASSERT_TRUE(runWithArgsRaw({"--swarm-agent", "p1"}, "0.0.0").has_value());
  ASSERT_TRUE(args_.PermissionSet.has_value());
  // Compared in encoded form, which covers the whole set at once, including the non-ASCII path.
  EXPECT_EQ(pellix::tools::EncodePermissionSet(*args_.PermissionSet), pellix::tools::EncodePermissionSet(set));
  EXPECT_TRUE(args_.Jail);

  // The variable is still set, so the missing permission set is due to the mode alone.
  ASSERT_TRUE(runWithArgsRaw({"-p", "x"}, "0.0.0").has_value());
  EXPECT_FALSE(args_.PermissionSet.has_value());

  // The list covers text that is no complete JSON, a wrong outer type, and fields of the wrong
  // type. Each has to fail before the mode starts, which the empty `ran_` confirms.
  for (const char* bad : {"", "{", "[]", R"({"jail":"yes"})", R"({"permissions":{"bash":7}})"}) {
    env_.env().Set(std::string(kChildBoundsEnv), bad);
    ran_.clear();
    auto r = runWithArgsRaw({"--swarm-agent", "p1"}, "0.0.0");
    EXPECT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(ran_.empty()) << bad;
  }
}

TEST_F(Dispatch, EmbeddedTerminalTakesOnlyInteractive) {
  // A missing terminal is reported before any mode is looked at.
  auto no_term = RunWithTerminalOptions(std::nullopt, {}, "0.0.0", nullptr, OnReady());
  ASSERT_FALSE(no_term.has_value());
  EXPECT_EQ(no_term.error().Text(), "embedded terminal is nil");
  pellix::tui::ProcTerm term(-1, -1);  // never used by the recorder
  pellix::tui::Terminal* fake = &term;
  // Print, help and the model listing are refused because they would write to the process's own
  // streams and not to the terminal given.
  for (const Words& w : {Words{"-p", "x"}, Words{"--help"}, Words{"--list-models"}}) {
    auto r = RunWithTerminalOptions(std::nullopt, w, "0.0.0", fake, OnReady());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "embedded terminal supports Pellix interactive mode only");
  }
  ::testing::internal::CaptureStderr();
  auto bad = RunWithTerminalOptions(std::nullopt, {"--bogus"}, "0.0.0", fake, OnReady());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no help screen here
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(RunWithTerminalOptions(std::nullopt, {"hi"}, "0.0.0", fake, OnReady()).has_value());
  EXPECT_EQ(ran_, "interactive");
}

}  // namespace
}  // namespace pellix::cli

namespace pellix::cli {
namespace {

// Standard input that is a pipe is read to its end.
TEST(ReadAllStdin, ReadsAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The text is 17 bytes: 8, a line break, and 8 more. That fits in the pipe's buffer, so the
  // write does not wait for a reader. The write end is then closed, without which the read would
  // never meet the end of input.
  ASSERT_EQ(::write(fds[1], "line one\nline two", 17), 17);
  ::close(fds[1]);
  // Keeps the real standard input on a second descriptor, so it can be put back once the pipe has
  // been read.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  // Only the call happens here; its result is checked after standard input is restored, because a
  // failed ASSERT leaves the test at once.
  auto text = readAllStdin();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "line one\nline two");
}

}  // namespace
}  // namespace pellix::cli
