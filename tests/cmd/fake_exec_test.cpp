#include "support/fake_exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace talmo::testsupport {
namespace {

TEST(FakeExecDirTest, RecordsArgvExactlyAndScriptsOutput) {
  FakeExecDir fakes;
  fakes.Add("bd", 3, "out 'quoted' $HOME\n", "err\n");
  std::string cmd = "cd / && PATH=" + ShellQuote(fakes.PathValue()) +
                    " bd 'a b' '' $'tab\\there' 'new\nline' > " +
                    ShellQuote((fakes.dir().parent_path() / "o.txt").string()) + " 2>/dev/null";
  int rc = std::system(("/bin/bash -c " + ShellQuote(cmd)).c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 3);
  fakes.Add("npm");
  std::system(("PATH=" + ShellQuote(fakes.PathValue()) + " npm install").c_str());

  auto calls = fakes.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "bd");
  EXPECT_EQ(calls[0].cwd, "/");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"a b", "", "tab\there", "new\nline"}));
  EXPECT_EQ(fakes.Calls("npm").at(0).args, std::vector<std::string>{"install"});
  FILE* f = std::fopen((fakes.dir().parent_path() / "o.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "out 'quoted' $HOME\n");

  fakes.ClearCalls();
  EXPECT_TRUE(fakes.Calls().empty());
}

}  // namespace
}  // namespace talmo::testsupport
