/*
 * Checks how skills are found, parsed, listed in the system prompt and served by the skill tool.
 * The discovery tests write SKILL.md files into a temporary tree and hand its folders to Discover
 * as the home, working and user directories, so results depend on that tree and on
 * PELLIX_AGENT_SKILLS. The remaining tests work on text and Skill values built in memory. Most
 * expected strings are compared in full, so a change of wording in the prompt or the tool's
 * replies must be made here too.
 */
#include "pellix/skills/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "pellix/skills/tool.h"
#include "support/scoped_env.h"

namespace pellix::skills {
namespace {

namespace stdfs = std::filesystem;
using talmo::testsupport::ScopedEnv;

class SkillsDirs : public testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::temp_directory_path() /
            ("skills-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown could have left a tree under this
    // same name.
    stdfs::remove_all(base_);
    for (const char* d : {"cwd", "home", "user", "agent1", "agent2"}) stdfs::create_directories(base_ / d);
    // A value inherited from the developer's shell would add its own directories to the search and
    // change the results.
    env_.Unset("PELLIX_AGENT_SKILLS");
  }
  void TearDown() override { stdfs::remove_all(base_); }

  // Creates the search directory as well, since SetUp makes only the bases. The folder name
  // matters: it becomes the skill's name when the front matter gives none.
  void Put(const stdfs::path& dir, const std::string& folder, const std::string& content) {
    stdfs::create_directories(dir / folder);
    std::ofstream(dir / folder / "SKILL.md") << content;
  }
  std::string P(const char* sub) const { return (base_ / sub).string(); }
  // Discover takes home before cwd, the reverse of their precedence. With scan false it returns
  // just the built-in skills.
  Discovered Run(bool scan = true) { return Discover(P("home"), P("cwd"), P("user"), scan); }

  stdfs::path base_;
  ScopedEnv env_;
};

TEST_F(SkillsDirs, SearchOrderAndLabels) {
  // Splitting on colons gives four pieces, two of them empty (the middle and the end). Empty
  // pieces must add no directory, so two "agent" entries are expected.
  env_.Set("PELLIX_AGENT_SKILLS", P("agent1") + "::" + P("agent2") + ":");
  // None of these bases is created: SearchDirs builds the list without checking that the
  // directories exist.
  auto dirs = SearchDirs("H", "C", "U");
  std::vector<Location> want = {
      {P("agent1"), "agent"},           {P("agent2"), "agent"},
      {"C/.pellix/skills", "project"},  {"H/skills", "global"},
      {"C/.claude/skills", "project (claude)"}, {"U/.claude/skills", "global (claude)"},
      {"C/.agents/skills", "project (agents)"}, {"U/.agents/skills", "global (agents)"},
  };
  EXPECT_EQ(dirs, want);
  env_.Unset("PELLIX_AGENT_SKILLS");
  // Of the six entries left without the variable, an empty cwd removes three and an empty home
  // one, leaving the two under U.
  EXPECT_EQ(SearchDirs("", "", "U").size(), 2u);  // unknown bases are left out
}

TEST_F(SkillsDirs, PrecedenceAndBuiltins) {
  env_.Set("PELLIX_AGENT_SKILLS", P("agent1"));
  // Both project and global define "deploy". The project directory comes earlier in the search, so
  // its body "P" is the one kept.
  Put(base_ / "cwd/.pellix/skills", "deploy", "---\nname: deploy\ndescription: project one\n---\nP");
  Put(base_ / "home/skills", "deploy", "---\nname: deploy\ndescription: global one\n---\nG");
  Put(base_ / "home/skills", "lint", "no front matter\n");
  // A name in the front matter wins over the folder: this is listed as "deploy-agent", not
  // "first".
  Put(base_ / "agent1", "first", "---\nname: deploy-agent\n---\nA");
  Put(base_ / "user/.agents/skills", "x", "---\nname: write-pellix-themes\ndescription: mine\n---\nU");
  // With no name given, the folder supplies it, so this skill is "c".
  Put(base_ / "user/.claude/skills", "c", "---\ndescription: claude\n---\nC");
  stdfs::create_directories(base_ / "cwd/.claude/skills/empty");  // no SKILL.md: passed over

  Discovered d = Run();
  // Neither a duplicate name nor a folder lacking SKILL.md counts as an error.
  EXPECT_TRUE(d.errors.empty());
  std::vector<std::string> names, sources;
  for (const auto& s : d.skills) {
    names.push_back(s->name);
    sources.push_back(s->source);
  }
  // The result is sorted by name, not by search order: the agent directory is searched first, yet
  // its skill comes third.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "deploy", "deploy-agent", "lint",
                                             "write-pellix-extension", "write-pellix-themes"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"global (claude)", "project", "agent", "global",
                                               "built-in", "global (agents)"}));
  auto deploy = FindByName(d.skills, "deploy");
  EXPECT_EQ(deploy->body, "P");
  auto lint = FindByName(d.skills, "lint");
  EXPECT_EQ(lint->description, "");
  EXPECT_EQ(lint->body, "no front matter");
  EXPECT_FALSE(FindByName(d.skills, "write-pellix-themes")->builtin);  // the user's hides it
  // Six skills less the one built-in still showing, write-pellix-extension.
  EXPECT_EQ(VisibleSkills(d.skills).size(), 5u);

  // Without the user scan only the built-ins remain.
  Discovered b = Run(false);
  ASSERT_EQ(b.skills.size(), 2u);
  EXPECT_EQ(b.skills[0]->path, "builtin:write-pellix-extension");
  EXPECT_EQ(b.skills[0]->description,
            "Help the user create a new pellix extension (slash command, LLM tool, or guard) in any "
            "language.");
  EXPECT_EQ(b.skills[1]->description,
            "Help the user create, install, or package pellix themes, including theme-only "
            "extensions.");
  EXPECT_TRUE(VisibleSkills(b.skills).empty());
}

// One bad entry must not stop discovery. A directory cannot be read as a file even by root,
// whereas permission bits would not hold root back.
TEST_F(SkillsDirs, UnreadableSkillIsReportedOthersLoad) {
  Put(base_ / "home/skills", "good", "body");
  stdfs::create_directories(base_ / "home/skills/bad/SKILL.md");  // a directory in the file's place
  Discovered d = Run();
  ASSERT_EQ(d.errors.size(), 1u);
  // Only the path is compared, because the rest of the message depends on the system error.
  EXPECT_TRUE(d.errors[0].Text().starts_with(P("home") + "/skills/bad/SKILL.md: "))
      << d.errors[0].Text();
  EXPECT_NE(FindByName(d.skills, "good"), nullptr);
}

TEST(Frontmatter, Forms) {
  // Blank lines before the opening fence are allowed. At the top level, indented lines and lines
  // starting with # set nothing.
  Skill s = ParseSkill(
      "\n\n---\n"
      "name: \"quoted\"\n"
      "description: 'it''s'\n"
      "  indented: ignored\n"
      "# comment: no\n"
      "allowed-tools: [read, \"bash\"]\n"
      "permissions:\n"
      "  fs: [a, 'b']\n"
      "  \n"
      "  net: []\n"
      "\n"
      "  env: [ignored]\n"  // an unindented blank line ended the block
      "other: x\n"
      "---\n\n  Body text  \n");
  EXPECT_EQ(s.name, "quoted");
  // Only the outer quotes are removed; the doubled quote is not folded into one as YAML would do.
  EXPECT_EQ(s.description, "it''s");
  EXPECT_EQ(s.allowed_tools, (std::vector<std::string>{"read", "bash"}));
  EXPECT_EQ(s.permissions.at("fs"), (std::vector<std::string>{"a", "b"}));
  // An empty inline list still records its key. The whitespace-only line before it did not end the
  // block, unlike the fully empty one after it.
  EXPECT_TRUE(s.permissions.at("net").empty());
  EXPECT_EQ(s.permissions.count("env"), 0u);
  EXPECT_EQ(s.body, "Body text");

  // The underscore spelling of the key works too. In this list an empty line does not end the
  // items, and their indent may vary, but the unindented "- edit" is not taken.
  Skill block = ParseSkill("---\nallowed_tools:\n  - read\n\n    - \"bash\"\n- edit\ndescription: |\n---\nB");
  EXPECT_EQ(block.allowed_tools, (std::vector<std::string>{"read", "bash"}));
  EXPECT_EQ(block.description, "|");  // no block scalars

  // Never closed, or empty: no front matter, and the whole text is the body.
  Skill open = ParseSkill("---\nname: x\nbody");
  EXPECT_EQ(open.name, "");
  EXPECT_EQ(open.body, "---\nname: x\nbody");
  Skill empty = ParseSkill("---\n---\nname: y\n");
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.body, "---\n---\nname: y");
  EXPECT_FALSE(SplitFrontmatter("text").front_matter.has_value());
}

TEST(Addendum, Lines) {
  // No skills means no heading either, so the prompt gains nothing.
  EXPECT_EQ(SystemPromptAddendum({}, "/h"), "");
  auto mk = [](std::string name, std::string desc, std::string path, bool builtin) {
    Skill s;
    s.name = std::move(name);
    s.description = std::move(desc);
    s.path = std::move(path);
    s.builtin = builtin;
    return std::make_shared<const Skill>(std::move(s));
  };
  // Each entry takes a different path through the location label: under home, no path, built-in,
  // and "/hx", which shares the letters of "/h" but is not inside it and so must not be shortened.
  SkillList list = {mk("a", " first ", "/h/x/SKILL.md", false), mk("b", "", "", false),
                    mk("c", "third", "builtin:c", true), mk("d", "d", "/hx/SKILL.md", false)};
  EXPECT_EQ(SystemPromptAddendum(list, "/h"),
            "Available skills (call the `skill` tool with a name from this list to load its full "
            "instructions):\n"
            "- a [~/x/SKILL.md]: first\n"
            "- b [unknown]: (no description)\n"
            "- c [builtin]: third\n"
            "- d [/hx/SKILL.md]: d\n");
}

TEST(SkillTool, Execute) {
  Skill s;
  s.name = "deploy";
  s.description = "ship it";
  s.body = "step one";
  s.path = "/p/SKILL.md";
  auto tool = NewTool({std::make_shared<const Skill>(s)});
  EXPECT_EQ(tool->Name(), "skill");
  EXPECT_EQ(tool->Schema(),
            R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})");
  auto ctx = talmo::base::Context::Background();
  auto ok = tool->Execute(ctx, R"({"name":"deploy"})", {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->is_error);
  EXPECT_EQ(ok->content[0].get<provider::TextBlock>()->text,
            "# Skill: deploy\n\nship it\n\n---\n\nstep one");
  // any_cast throws on a different type, so this also fixes that details holds a json Value.
  auto details = std::any_cast<talmo::base::json::Value>(ok->details);
  EXPECT_EQ(details["skill"], "deploy");
  EXPECT_EQ(details["path"], "/p/SKILL.md");

  // Refusals come back as successful results with is_error set, not as failed calls. Names match
  // by exact case, and a missing name gets a different message from one of the wrong type.
  struct Refusal {
    const char* args;
    std::string want_prefix;
  } refusals[] = {
      {R"({"name":"Deploy"})", "skill: no skill named \"Deploy\" (run /skills in pellix to see what's available)"},
      {R"({})", "skill: name is required"},
      {R"({"name":3})", "skill: invalid args: "},
  };
  for (const auto& r : refusals) {
    auto res = tool->Execute(ctx, r.args, {});
    ASSERT_TRUE(res.has_value()) << r.args;
    EXPECT_TRUE(res->is_error);
    EXPECT_TRUE(res->content[0].get<provider::TextBlock>()->text.starts_with(r.want_prefix))
        << res->content[0].get<provider::TextBlock>()->text;
  }
  // The list can be replaced on a live tool, without building a new one.
  tool->SetSkills({});
  EXPECT_TRUE(tool->Skills().empty());
}

}  // namespace
}  // namespace pellix::skills
