/*
 * Checks what goes into pellix's system prompt: the tool registry and its summaries, the assembled
 * prompt text, the user's SYSTEM.md and the AGENTS.md files. The prompt tests compare whole
 * strings, so separators and kept or trimmed white space count as much as the words. File lookups
 * run on temporary directories that each test fills first. The clock is a fixed noon, which keeps
 * the date line constant.
 */
#include "pellix/cli/system_prompt.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/time.h"
#include "support/scoped_env.h"

namespace pellix::cli {
namespace {

namespace fsx = talmo::base::fs;
namespace stdfs = std::filesystem;

// Noon UTC: the same calendar day in every time zone.
talmo::base::SysTime Noon() { return talmo::base::ParseRFC3339("2026-03-04T12:00:00Z")->time; }

std::vector<std::string> Names(const std::vector<ToolSummary>& s) {
  std::vector<std::string> out;
  for (const auto& t : s) out.push_back(t.Name);
  return out;
}

TEST(ToolRegistry, CoreToolChoice) {
  struct Case {
    std::string name;
    bool no_tools;
    std::vector<std::string> tools;
    size_t registered;
    std::vector<std::string> summaries;
  };
  // The order of summaries comes from the registry side, not from the request: asking for bash,
  // nope, read registers 2 tools and lists read before bash. An empty list means all four, so
  // switching tools off needs the separate flag.
  const Case cases[] = {
      {"all four by default", false, {}, 4, {"read", "write", "edit", "bash"}},
      {"listed ones in fixed order, unknown dropped", false, {"bash", "nope", "read"}, 2, {"read", "bash"}},
      {"no tools", true, {}, 0, {}},
      {"no tools wins over a list", true, {"read"}, 0, {}},
  };
  auto sandbox = pellix::tools::NewSandbox("/w");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.NoTools = c.no_tools;
    args.Tools = c.tools;
    core::Registry reg = buildToolRegistry("/w", sandbox, args);
    EXPECT_EQ(reg.size(), c.registered);
    auto sums = toolSummaries(reg, args);
    EXPECT_EQ(Names(sums), c.summaries);
    for (const auto& s : sums) EXPECT_EQ(s.Description, (*reg.Get(s.Name))->Description());
  }
}

TEST(ToolRegistry, OnlyCoreToolsAreSummarised) {
  Args args;
  core::Registry reg = buildToolRegistry("/w", nullptr, args);
  core::Registry extra = reg;
  auto copy = *reg.Get("read");
  // The same tool goes in again under a fifth name. The summaries still list the four core names,
  // so a tool from elsewhere doesn't slip into that part.
  extra.Set("zz-ext", copy);
  EXPECT_EQ(Names(toolSummaries(extra, args)), (std::vector<std::string>{"read", "write", "edit", "bash"}));
}

TEST(SystemPrompt, AssemblyGolden) {
  // The base text and "Second\n" keep their trailing white space, so three newlines in a row stand
  // before the date. The middle section is blank and vanishes together with its separator.
  const std::string got = BuildSystemPrompt("/repo/sub", "Custom base.  \n", {"First section", " \n\t", "Second\n"},
                                            Noon(), "/h/docs");
  EXPECT_EQ(got,
            "Custom base.  \n"
            "\n\nPellix's own docs are installed under /h/docs; use the read tool there when you need details "
            "about pellix RPC, extensions, skills, or built-in behaviour."
            "\n\nFirst section"
            "\n\nSecond\n"
            "\n\nCurrent date: 2026-03-04\nCurrent working directory: /repo/sub\n");
}

TEST(SystemPrompt, DefaultsAndBlanks) {
  // A docs directory of spaces counts as none and drops the docs paragraph. An empty base falls
  // back to the default prompt, and an empty working directory is printed as a dot.
  const std::string got = BuildSystemPrompt("", "", {}, Noon(), "  ");
  EXPECT_EQ(got, std::string(DefaultSystemPrompt()) + "\n\nCurrent date: 2026-03-04\nCurrent working directory: .\n");
  EXPECT_TRUE(got.starts_with("You are an expert coding assistant operating inside pellix"));
}

TEST(SystemPrompt, UserSystemPrompt) {
  fsx::TempDir tmp("pellix-prompt");
  // An empty directory name and a directory without SYSTEM.md give the same empty string, so a
  // caller can't tell them apart and needs no error path.
  EXPECT_EQ(readUserSystemPrompt(""), "");
  EXPECT_EQ(readUserSystemPrompt(tmp.path().string()), "");
  ASSERT_TRUE(fsx::WriteFile(tmp.path() / "SYSTEM.md", "\n  Be brief.\n\n").has_value());
  EXPECT_EQ(readUserSystemPrompt(tmp.path().string()), "Be brief.");
}

class AgentsContext : public ::testing::Test {
 protected:
  void Write(const stdfs::path& p, std::string_view body) {
    stdfs::create_directories(p.parent_path());
    // A failed ASSERT leaves this helper but not the calling test, which goes on and then fails on
    // its comparison.
    ASSERT_TRUE(fsx::WriteFile(p, body).has_value());
  }
  fsx::TempDir tmp_{"pellix-agents"};
  // Initialised from tmp_, so it must stay declared after it.
  stdfs::path root_ = tmp_.path();
};

TEST_F(AgentsContext, HomeThenRootDownToWorkingDirectory) {
  Write(root_ / "home" / "AGENTS.md", "home rules\n");
  Write(root_ / "AGENTS.md", "   \n\t\n");  // blank: left out
  Write(root_ / "repo" / "AGENTS.md", "  repo rules  \n");
  Write(root_ / "repo" / "sub" / "AGENTS.MD", "sub rules");
  const std::string got = readAgentsContext((root_ / "repo" / "sub").string(), (root_ / "home").string());
  const std::string r = root_.string();
  // Bodies are trimmed and sections joined by one newline, so the last one ends without any. The
  // heading keeps the spelling found on disk, here AGENTS.MD.
  EXPECT_EQ(got, std::string(kProjectContextHeader) + "\n## " + r + "/home/AGENTS.md\n\nhome rules\n" + "\n## " + r +
                     "/repo/AGENTS.md\n\nrepo rules\n" + "\n## " + r + "/repo/sub/AGENTS.MD\n\nsub rules");
}

TEST_F(AgentsContext, LowerCaseNameWinsAndEachFileOnce) {
  Write(root_ / "repo" / "AGENTS.md", "lower");
  Write(root_ / "repo" / "AGENTS.MD", "upper");
  // The home lies on the working directory's path: its file is read once, in the home's place.
  const std::string got = readAgentsContext((root_ / "repo" / "x" / "..").string(), (root_ / "repo").string());
  // The detour through x/.. names the same directory as the home, although x is never created. One
  // section results, and of the two spellings the .md one supplies it.
  EXPECT_EQ(got, std::string(kProjectContextHeader) + "\n## " + root_.string() + "/repo/AGENTS.md\n\nlower");
}

TEST_F(AgentsContext, EmptyWorkingDirectoryProbesOnlyTheHome) {
  Write(root_ / "home" / "AGENTS.md", "home only");
  EXPECT_EQ(readAgentsContext("", (root_ / "home").string()),
            std::string(kProjectContextHeader) + "\n## " + root_.string() + "/home/AGENTS.md\n\nhome only");
  // With no file found the result is fully empty: the project header isn't written on its own.
  EXPECT_EQ(readAgentsContext("", ""), "");
  EXPECT_EQ(readAgentsContext((root_ / "nothing").string(), ""), "");
}

TEST_F(AgentsContext, RelativeWorkingDirectoryIsMadeAbsolute) {
  Write(root_ / "proj" / "AGENTS.md", "proj rules");
  talmo::testsupport::ScopedEnv env;
  env.Chdir(root_);
  EXPECT_EQ(readAgentsContext("proj", ""),
            std::string(kProjectContextHeader) + "\n## " + root_.string() + "/proj/AGENTS.md\n\nproj rules");
}

}  // namespace
}  // namespace pellix::cli
