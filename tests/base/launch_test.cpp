/*
 * Checks that a detached program gets its arguments untouched and leads its own session. A fake
 * program found through PATH records its arguments and writes its session id to a file, and the
 * test waits for it to exit before reading either. Starts that cannot work must come back as
 * errors.
 */
#include "base/launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/fake_exec.h"
#include "support/scoped_env.h"

namespace talmo::base::proc {
namespace {

TEST(Launch, ArgumentsAsGivenInASessionOfItsOwn) {
  testsupport::FakeExecDir fakes;
  fs::TempDir tmp("launch-test");
  const auto sid_file = tmp.path() / "sid";
  // Field 6 of /proc/PID/stat is the session id.
  fakes.Add("term", testsupport::FakeProgram{
                        .script = "cut -d' ' -f6 /proc/$$/stat > " + testsupport::ShellQuote(sid_file.string())});
  testsupport::ScopedEnv env;
  env.Set("PATH", fakes.PathValue());
  // A shell would split or expand these, so they arrive intact only if none is involved.
  const std::vector<std::string> argv = {"term", "-e", "/opt/tool; rm -rf $HOME", "$(touch pwned)"};
  auto pid = StartDetached(argv);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  auto calls = fakes.Calls("term");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::string sid;
  std::ifstream(sid_file) >> sid;
  // A session leader's id equals its pid.
  EXPECT_EQ(sid, std::to_string(*pid));
  EXPECT_NE(::getsid(0), *pid);

  auto missing = Launch({"no-such-terminal"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("no-such-terminal"), std::string::npos) << missing.error().Text();
  EXPECT_FALSE(StartDetached({}).has_value());
}

}  // namespace
}  // namespace talmo::base::proc
