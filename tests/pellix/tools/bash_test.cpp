/*
 * Runs real shell commands through the bash tool and checks the transcript, the details and the
 * progress stream that come back. The fixture makes a tool in a temporary directory for each test,
 * and Exec gathers what one call gives into an Outcome. Tests set the tool's fields, such as
 * log_dir, kill_grace, sandbox or cwd, before the call they are meant to affect. The cases go from
 * plain transcripts to the output caps and the full log, early ends by cancel and time-out, the
 * environment a command sees, and calls refused before a shell starts.
 */
#include "pellix/tools/bash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "support/scoped_env.h"

namespace pellix::tools {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;
namespace json = talmo::base::json;
using namespace std::chrono_literals;

struct Outcome {
  core::ToolResult result;
  std::string text;
  json::Value details;
  // The progress pieces joined in the order they came. Unlike the text, this is not cut at the
  // output caps.
  std::string progress;
};

class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The `pwd` case compares the shell's own answer with this path, so symbolic links have to be
    // resolved first.
    dir = stdfs::canonical(tmp.path());
    stdfs::create_directories(dir / "logs");
    tool = std::make_unique<BashTool>(dir.string(), nullptr);
    tool->log_dir = (dir / "logs").string();
  }
  Outcome Exec(const std::string& args, const base::Context& ctx = base::Context::Background(),
           std::function<void(const std::string&)> on_progress = nullptr) {
    Outcome run;
    auto r = tool->Execute(ctx, args, [&](const std::string& piece) {
      run.progress += piece;
      // Runs while Execute is still busy, so a callback can cancel the context in the middle of a
      // command. The piece has already been added to run.progress by then.
      if (on_progress) on_progress(piece);
    });
    // A command that exits with an error still gives a result, with is_error set. An error from
    // Execute itself means the command was refused or could not start, and the Outcome then comes
    // back empty.
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return run;
    run.result = *r;
    run.text = r->content.at(0).get<provider::TextBlock>()->text;
    run.details = std::any_cast<json::Value>(r->details);
    return run;
  }
  static std::string Args(const std::string& command, int timeout = 0) {
    json::Value v = json::Value::object();
    v["command"] = command;
    // A time-out of 0 leaves the member out, so these calls also cover arguments without one.
    if (timeout != 0) v["timeout"] = timeout;
    return json::Marshal(v);
  }
  // The transcript without its time, which varies.
  static std::string Untimed(const std::string& text) {
    // The search runs from the end because a command's output could hold the same words. The 7 is
    // the length of "  Took ".
    const size_t at = text.rfind("  Took ");
    const std::string t = at == std::string::npos ? "" : text.substr(at + 7);
    // Accepts digits and dots followed by a single "s", as in "0.0s". A run of a minute or more
    // would read like "1m30s" and fail here, so commands checked this way must be short.
    EXPECT_TRUE(t.size() >= 2 && t.back() == 's' && t.find_first_not_of("0123456789.") == t.size() - 1) << text;
    return text.substr(0, at) + "  Took T";
  }
  fs::TempDir tmp;
  stdfs::path dir;
  std::unique_ptr<BashTool> tool;
};

// A transcript is the command line, a blank line, the output, a blank line and the exit line.
// Without output its block is left out, and output that lacks a final line feed is given one.
// Standard error appears in the order it was written.
TEST_F(BashTest, Transcripts) {
  struct Case {
    std::string command;
    std::string text;
    int exit_code;
  } cases[] = {
      {"true", "$ true\n\n[exit 0]  Took T", 0},
      {"echo hi", "$ echo hi\n\nhi\n\n[exit 0]  Took T", 0},
      {"printf 'no newline'", "$ printf 'no newline'\n\nno newline\n\n[exit 0]  Took T", 0},
      {"echo out; echo err >&2; echo out2; exit 3", "$ echo out; echo err >&2; echo out2; exit 3\n\nout\nerr\nout2\n\n[exit 3]  Took T", 3},
      {"pwd", "$ pwd\n\n" + dir.string() + "\n\n[exit 0]  Took T", 0},
      {"kill -9 $$", "$ kill -9 $$\n\n[exit -1]  Took T", -1},  // a signal death has no exit code
  };
  for (const auto& c : cases) {
    Outcome r = Exec(Args(c.command));
    EXPECT_EQ(Untimed(r.text), c.text);
    EXPECT_EQ(r.result.is_error, c.exit_code != 0) << c.command;
    EXPECT_EQ(r.details["exit_code"], c.exit_code) << c.command;
    EXPECT_EQ(r.details["full_output_path"], "");
    EXPECT_EQ(r.details["lines_truncated"], false);
    EXPECT_EQ(r.details["bytes_truncated"], false);
  }
  // Member order of the details.
  Outcome r = Exec(R"({"command":"true","timeout":-5})");  // a negative time-out is none
  ASSERT_TRUE(r.details["duration_ms"].is_number_integer());
  // The duration differs from run to run, so it is set to a fixed value. Assigning to a member
  // that exists keeps its place, and the whole object can then be compared as text.
  r.details["duration_ms"] = 0;
  EXPECT_EQ(json::Marshal(r.details),
            R"({"exit_code":0,"full_output_path":"","lines_truncated":false,"bytes_truncated":false,"duration_ms":0})");
}

// The byte totals follow from the digits: `seq 1 2000` is 9 lines of 2 bytes, 90 of 3, 900 of 4
// and 1001 of 5, which makes 8893. The byte cap counts as hit when the output reaches it exactly,
// so 51200 bytes are marked as cut and 51199 are not. When both caps are hit, the note on lines
// comes first.
TEST_F(BashTest, CapsAndFullOutputLog) {
  struct Case {
    std::string command;
    size_t output_bytes;
    bool lines_cut, bytes_cut;
    std::string tail;  // what the transcript shows just before the exit line
  } cases[] = {
      // 2,000 lines and the final line feed make 2,001 pieces: cut although every line is there.
      {"seq 1 2000", 8893, true, false, "1999\n2000\n... [truncated at 2000 lines]\n\n"},
      {"seq 1 1999", 8888, false, false, "1998\n1999\n\n"},
      {"head -c 51200 /dev/zero | tr '\\0' a", 51200, false, true, "aaaa\n... [truncated at 51200 bytes]\n\n"},
      {"head -c 51199 /dev/zero | tr '\\0' a", 51199, false, false, "aaaa\n\n"},
      {"seq 1 100000", 588895, true, true, "2000\n... [truncated at 2000 lines]\n... [truncated at 51200 bytes]\n\n"},
      // The line cap is reached in an earlier piece than the byte cap.
      {"seq 1 3000; sleep 0.2; head -c 60000 /dev/zero | tr '\\0' a", 73893, true, true,
       "2000\n... [truncated at 2000 lines]\n... [truncated at 51200 bytes]\n\n"},
  };
  for (const auto& c : cases) {
    Outcome r = Exec(Args(c.command));
    EXPECT_EQ(r.progress.size(), c.output_bytes) << c.command;  // progress sees everything
    EXPECT_EQ(r.details["lines_truncated"], c.lines_cut) << c.command;
    EXPECT_EQ(r.details["bytes_truncated"], c.bytes_cut) << c.command;
    const std::string text = Untimed(r.text);
    const size_t exit_at = text.find("[exit 0]");
    ASSERT_NE(exit_at, std::string::npos) << text;
    // Takes as many characters before the exit line as the expected tail has, so long outputs need
    // not be spelled out in the table.
    EXPECT_EQ(text.substr(0, exit_at).substr(exit_at - c.tail.size()), c.tail) << c.command;
    const std::string log = r.details["full_output_path"].get<std::string>();
    // The log is written only when something was cut. Otherwise the transcript already holds the
    // whole output and the path stays empty.
    if (!c.lines_cut && !c.bytes_cut) {
      EXPECT_EQ(log, "");
      continue;
    }
    const std::string prefix = (dir / "logs" / "pellix-bash-").string();
    // The 16 characters after the prefix are 12 hexadecimal digits and ".log", so the first
    // character that is not a digit of that kind is the dot at index 12.
    ASSERT_EQ(log.size(), prefix.size() + 16) << log;
    EXPECT_EQ(log.substr(0, prefix.size()), prefix);
    EXPECT_EQ(log.substr(prefix.size()).find_first_not_of("0123456789abcdef"), 12u) << log;
    EXPECT_TRUE(log.ends_with(".log"));
    EXPECT_NE(text.find("[exit 0] (full output: " + log + ")  Took T"), std::string::npos);
    EXPECT_EQ(fs::ReadFile(log).value_or("?"), r.progress) << c.command;  // the whole output
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The log holds raw command output, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The 200 bytes above the cap leave room for the command line, the truncation notes and the
    // exit line with the log's path.
    EXPECT_LE(text.size(), 51200u + 200u);
  }
  // A log that cannot be written gives no path and no error.
  tool->log_dir = (dir / "no-such-dir").string();
  // 3000 lines are over the line cap, so a log is due here and its failure really is exercised.
  Outcome r = Exec(Args("seq 1 3000"));
  EXPECT_EQ(r.details["full_output_path"], "");
  EXPECT_NE(r.text.find("[exit 0]  Took "), std::string::npos);
}

// Polls /proc every 5 ms for up to 10 seconds and gives true once the process has no entry or is a
// zombie. The state letter follows the command name in parentheses, hence the search for ") Z ".
// An empty pid would read /proc/stat, which has no such field, and so end in false.
bool Gone(const std::string& pid) {
  // Killed processes may take a moment to become zombies and be reaped by init.
  const std::string stat_path = "/proc/" + pid + "/stat";
  base::Context limit = base::Context::WithTimeout(base::Context::Background(), 10s);
  for (;;) {
    auto stat = fs::ReadFile(stat_path);
    if (!stat || stat->find(") Z ") != std::string::npos) return true;
    if (limit.WaitFor(5ms)) return false;
  }
}

TEST_F(BashTest, CancellationEndsTheWholeTree) {
  // Short enough to keep the test quick, and the lower bound for the duration checked at the end.
  tool->kill_grace = 100ms;
  // One grandchild sleeps for ever and ignores SIGTERM; the shell waits for it.
  // The cancel comes from the progress callback once the shell says it is ready.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::string seen;
  // An ignored signal stays ignored across exec, so the sleep does not react to SIGTERM either.
  // Since exec also keeps the process id, the printed $BASHPID is the sleep's own, while $$ would
  // name the outer shell.
  Outcome r = Exec(Args("(trap '' TERM; echo $BASHPID; echo ready; exec sleep 100000) & wait"), ctx,
                [&](const std::string& piece) {
                  // A piece may end anywhere in a line, so the pieces are joined before the
                  // search. "ready" is printed after the trap is set, so the cancel cannot arrive
                  // while SIGTERM would still work.
                  seen += piece;
                  if (seen.find("ready\n") != std::string::npos) ctx.Cancel();
                });
  EXPECT_TRUE(r.result.is_error);
  EXPECT_EQ(r.details["exit_code"], -1);
  const std::string pid = seen.substr(0, seen.find('\n'));
  EXPECT_TRUE(Gone(pid)) << "grandchild " << pid << " still running";
  EXPECT_GE(r.details["duration_ms"].get<int64_t>(), 100);  // it took the SIGKILL after the grace period
}

TEST_F(BashTest, TimeoutEndsTheShell) {
  // The shell prints its background child's id and then waits far beyond the time-out, so both
  // lines are out before the run is ended.
  Outcome r = Exec(Args("echo before; sleep 100000 & echo $!; wait", 1));
  EXPECT_TRUE(r.result.is_error);
  EXPECT_EQ(r.details["exit_code"], -1);
  // Output written before the time-out stays in the transcript.
  EXPECT_NE(r.text.find("\n\nbefore\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("[exit -1]"), std::string::npos) << r.text;
  const std::string out = r.progress;
  // Cuts out the second line. With "before\n123\n" the line feeds are at 6 and 10, so it takes 10
  // - 6 - 1 = 3 characters from index 7.
  const std::string pid = out.substr(out.find('\n') + 1, out.find('\n', out.find('\n') + 1) - out.find('\n') - 1);
  EXPECT_TRUE(Gone(pid)) << pid;
}

// The secret an embedding program hands the harness stays with it; the rest of the environment
// reaches the command as it is.
TEST_F(BashTest, CommandsDoNotInheritTheRPCToken) {
  talmo::testsupport::ScopedEnv env;
  env.Set("PELLIXCORE_RPC_TOKEN", "tok-secret");
  env.Set("PELLIX_BASH_TEST_VAR", "kept");
  Outcome r = Exec(Args("env"));
  EXPECT_EQ(r.details["exit_code"], 0);
  EXPECT_EQ(r.text.find("PELLIXCORE_RPC_TOKEN"), std::string::npos) << r.text;
  // The value is searched for as well as the name, so passing it on under another name would also
  // fail.
  EXPECT_EQ(r.text.find("tok-secret"), std::string::npos) << r.text;
  // The line feeds on both sides make this match a whole line of the `env` output.
  EXPECT_NE(r.text.find("\nPELLIX_BASH_TEST_VAR=kept\n"), std::string::npos) << r.text;
}

// BASH_ENV (ENV for a POSIX sh) names a script the shell would source before the command, past
// the allow-list that reads only the command text: the command runs without either.
TEST_F(BashTest, NoStartUpScriptRunsBeforeTheCommand) {
  ASSERT_TRUE(fs::WriteFile(dir / ".pre.sh", "echo sourced-first\n"));
  talmo::testsupport::ScopedEnv env;
  env.Set("BASH_ENV", (dir / ".pre.sh").string());
  env.Set("ENV", (dir / ".pre.sh").string());
  // grep -c prints 0 but exits with 1 when nothing matches, so `|| true` is needed to keep the
  // exit code at 0.
  Outcome r = Exec(Args("echo command; env | grep -E -c '^(BASH_ENV|ENV)=' || true"));
  EXPECT_EQ(r.details["exit_code"], 0);
  EXPECT_EQ(r.text.find("sourced-first"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("command\n0"), std::string::npos) << r.text;
}

TEST_F(BashTest, RefusalsAndStartFailure) {
  auto ctx = base::Context::Background();
  // A command of blanks alone counts as missing.
  EXPECT_EQ(tool->Execute(ctx, R"({"command":"  "})", nullptr).error().Text(), "command is required");
  EXPECT_EQ(tool->Execute(ctx, R"({"command":1})", nullptr).error().Text().rfind("invalid args: ", 0), 0u);
  auto sb = NewSandbox(dir.string());
  tool->sandbox = sb;
  sb->Lock();
  // The harmless `touch x` comes first so that running even part of the refused command would
  // leave a file behind for the check below.
  EXPECT_EQ(tool->Execute(ctx, Args("touch x && sudo ls"), nullptr).error().Text(),
            "jailed: command contains banned pattern \"sudo \" (use /unjail to disable)");
  // The jail is lifted first, so the next refusal can come only from the permission set, which
  // grants nothing.
  sb->Unlock();
  sb->SetPermissions(std::make_shared<PermissionSet>());
  EXPECT_EQ(tool->Execute(ctx, Args("touch x"), nullptr).error().Text(),
            "permission denied: this agent has no bash permission");
  EXPECT_FALSE(stdfs::exists(dir / "x"));  // refused commands never run
  // With no sandbox the call gets as far as starting the shell, and there the missing working
  // directory stops it.
  tool->sandbox = nullptr;
  tool->cwd = (dir / "missing").string();
  EXPECT_EQ(tool->Execute(ctx, Args("true"), nullptr).error().Text().rfind("start: chdir ", 0), 0u);
}

TEST(BashTool, HumanDurationAndSchema) {
  using std::chrono::nanoseconds;
  // Below a minute the text has seconds rounded to tenths, so 1260 ms gives "1.3s". From a minute
  // on the fraction is dropped, and from an hour on the seconds are too: 50 hours and 59 seconds
  // give "50h0m". Hours are not turned into days.
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {999us, "0.0s"},       {1ms, "0.0s"},        {1260ms, "1.3s"},    {59s, "59.0s"},
      {90700ms, "1m30s"},    {3599s, "59m59s"},    {2h + 5min, "2h5m"}, {50h + 59s, "50h0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.d), c.text);
  BashTool t("", nullptr);
  EXPECT_EQ(t.Schema(),
            R"({"type":"object","properties":{"command":{"type":"string"},"timeout":{"type":"integer"}},"required":["command"]})");
  EXPECT_EQ(t.Description(), "Run a shell command. stdout+stderr merged.");
  EXPECT_EQ(ShellArgv("x")[1], "-c");
}

}  // namespace
}  // namespace pellix::tools
