/*
 * Checks the shell completion scripts generated from a command tree. The bash script is executed
 * by a real bash with a simulated command line, while the zsh and fish scripts are only searched
 * for expected text. CompletionTree supplies the same nested, hidden and flagged commands to both
 * tests.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/command.h"

namespace talmo::cli {
namespace {

// Standard error is merged into the result, so a complaint from bash shows up as a mismatch in the
// caller's comparison.
std::string RunBash(const std::string& script) {
  char path[] = "/tmp/talmo-completion-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before bash opens it.
  std::ofstream(path) << script;
  FILE* p = popen(("/bin/bash " + std::string(path) + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::remove(path);
  return out;
}

struct CompletionTree {
  Command root{"my-prog", "test"};
  std::ostringstream out;
  CompletionTree() {
    root.PersistentFlags().String(nullptr, "config", "", "it's the config file");
    auto g = std::make_unique<Command>("vuz", "Manage VUZ nodes");
    auto s = std::make_unique<Command>("session", "Sessions");
    s->handler = [](Command&, const std::vector<std::string>&) -> base::Result<void> { return {}; };
    s->Flags().Bool(nullptr, "json", false, "print JSON", "j");
    g->AddCommand(std::move(s));
    root.AddCommand(std::move(g));
    auto h = std::make_unique<Command>("secret", "hidden one");
    // A hidden command must appear neither among the bash candidates nor in the fish script.
    h->hidden = true;
    root.AddCommand(std::move(h));
    root.SetOut(&out);
  }
};

TEST(CompletionTest, BashScriptCompletesCommandsAndFlagsPerPath) {
  CompletionTree t;
  t.root.SetArgs({"completion", "bash"});
  ASSERT_TRUE(t.root.Execute());
  std::string script = t.out.str();
  // The dash in the program name becomes an underscore in the function name but stays in the
  // completed word.
  ASSERT_NE(script.find("complete -o default -F _my_prog_complete my-prog"), std::string::npos);
  // Drive the completion function the way bash would and print the candidates.
  script += R"(
show() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _my_prog_complete; echo "${COMPREPLY[*]}"; }
show my-prog ''
show my-prog v
show my-prog --config x vuz ''
show my-prog vuz session --
)";
  // In the third call "x" is skipped as the value of --config, so the path is still "vuz" and
  // "session" is offered.
  EXPECT_EQ(RunBash(script),
            "completion help vuz\n"
            "vuz\n"
            "session\n"
            "--help --json --config\n");
}

TEST(CompletionTest, ZshAndFishScriptsCarryTheTree) {
  CompletionTree t;
  std::string zsh = ZshCompletion(t.root);
  EXPECT_EQ(zsh.rfind("#compdef my-prog\n", 0), 0u);
  std::string fish = FishCompletion(t.root);
  EXPECT_NE(fish.find("complete -c my-prog -n 'test (__my_prog_path) = \\'vuz\\'' -a 'session' -d 'Sessions'"),
            std::string::npos)
      << fish;
  EXPECT_NE(fish.find("-l 'config' -d 'it\\'s the config file'"), std::string::npos);
  EXPECT_EQ(fish.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace talmo::cli
