/*
 * Checks how policies are seeded, added, loaded and rendered, using real files under the fixture's
 * config home. Seeding writes nine default files when the global policy directory is absent; Add
 * writes one more numbered file; Load reads the files back in name order, global before project,
 * and numbers them by position. Load and a global Add seed by themselves, so tests that start with
 * either still count from nine defaults. Failures are compared by message text, which makes the
 * wording part of the tested behaviour.
 */
#include "agentpolicy/agentpolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/fs.h"
#include "env_fixture.h"
#include "support/tree_paths.h"

namespace talmo::agentpolicy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The mask drops the file type but keeps the set-ID and sticky bits, so a comparison with 0700
// also fails when one of those is set.
int Mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 07777);
}

// Directory iteration has no defined order, hence the sort. Entries are not filtered by extension,
// so a leftover temporary file would show up in the result.
std::vector<std::string> Names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Expected name and summary of each default in load order: entry i belongs to reference G(i + 1).
// The texts are written out here instead of being taken from the embedded resources, so rewording
// a default means changing this table too.
const std::pair<const char*, const char*> kDefaults[] = {
    {"Confirm Before Deleting",
     "Don't delete or remove a file until its logic is confirmed unneeded or duplicated elsewhere."},
    {"Broad Edit Access, Narrow Delete Access",
     "You may read, create, or edit files in any directory needed for a task, as long as you are "
     "not deleting files."},
    {"SocratiCode First", "Always check SocratiCode first when exploring an unfamiliar repository."},
    {"Never Delete a System File", "Never delete, modify, or overwrite a system file, regardless of the task."},
    {"Reuse Before You Build", "Always check for existing functionality before writing a new implementation."},
    {"No Secrets in the Repo",
     "Never commit or hardcode credentials, and flag any secret already checked into the repo."},
    {"Smallest Sufficient Change",
     "Make the smallest change that satisfies the request; don't refactor or restructure beyond "
     "what was asked."},
    {"Confirm Destructive or Shared-State Actions",
     "Any hard-to-reverse or shared-state action requires explicit user confirmation before you "
     "execute it."},
    {"Ask When No Policy Fits",
     "If a decision is ambiguous or not covered by an existing policy, stop and ask the user "
     "rather than guessing."},
};

// The tests count on config() not existing at the start: one puts a regular file in its place, and
// another checks that it is still absent at the end.
class AgentPolicyTest : public ConfigHomeTest {};

TEST_F(AgentPolicyTest, FreshUserGetsTheNineDefaults) {
  auto dir = EnsureGlobalDefaults();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, policies());
  EXPECT_EQ(GlobalDir().value(), config() / "talmo");
  EXPECT_EQ(GlobalPoliciesDir().value(), policies());
  EXPECT_EQ(Mode(policies()), 0700);
  EXPECT_EQ(Mode(config() / "talmo"), 0700);

  auto embedded = embedded::EmbeddedResources();
  ASSERT_EQ(embedded.size(), 9u);
  std::vector<std::string> want_names;
  // Compares each default twice, the written file with the embedded bytes and those bytes with the
  // source tree, so an edited default with stale embedded data fails.
  for (const base::Resource& r : embedded) {
    want_names.emplace_back(r.name);
    stdfs::path written = policies() / std::string(r.name);
    EXPECT_EQ(Mode(written), 0600) << r.name;
    EXPECT_EQ(base::fs::ReadFile(written).value(), r.bytes) << r.name;
    // The carried bytes are the files of the source tree.
    auto source = base::fs::ReadFile(testsupport::SourceDir() / "src/agentpolicy/defaults" /
                                     std::string(r.name));
    ASSERT_TRUE(source) << r.name;
    EXPECT_EQ(*source, r.bytes) << r.name;
  }
  // Names is sorted, so this also requires the embedded resources to be listed in file-name order,
  // and it fails on an extra file.
  EXPECT_EQ(Names(policies()), want_names);

  auto loaded = Load("");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    const ScopedPolicy& p = (*loaded)[i];
    EXPECT_EQ(p.Ref, "G" + std::to_string(i + 1));
    EXPECT_EQ(p.Scope, "global");
    EXPECT_EQ(p.Name, kDefaults[i].first);
    EXPECT_EQ(p.Summary, kDefaults[i].second);
    // The leading blank line is part of the match: both sections must be paragraphs of their own,
    // with text before them.
    EXPECT_THAT(p.Contract, HasSubstr("\n\n**Applies to:**")) << p.Name;
    EXPECT_THAT(p.Contract, HasSubstr("\n\n**Does not apply to:**")) << p.Name;
  }
  // Default texts cite policies by file name and by reference, so renaming or reordering the
  // defaults means updating these texts as well.
  EXPECT_THAT((*loaded)[1].Contract, HasSubstr("01-confirm-before-deleting.md"));
  EXPECT_THAT((*loaded)[8].Contract, HasSubstr("G9"));
}

TEST_F(AgentPolicyTest, ExistingDirectoryIsLeftAlone) {
  // Mode 0755 differs from the 0700 that seeding gives, so a changed mode would show that the
  // directory had been touched. Its presence alone prevents seeding, even though it holds no
  // policy.
  ASSERT_TRUE(base::fs::MkdirAll(policies(), 0755));
  ASSERT_TRUE(base::fs::WriteFile(policies() / "notes.txt", "mine", 0644));
  auto dir = EnsureGlobalDefaults();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_THAT(Names(policies()), ElementsAre("notes.txt"));
  EXPECT_EQ(Mode(policies()), 0755);

  // A root of blanks counts as no project. The only file is notes.txt, which is not taken as a
  // policy, so the list is empty and renders to nothing.
  auto loaded = Load("  ");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(Render(*loaded), "");
}

TEST_F(AgentPolicyTest, UnwritableConfigDirectory) {
  // Root ignores permission bits; a pseudo file system refuses new directories for everyone.
  std::optional<ScopedEnv> unwritable;
  // The override sits in an optional declared outside the branch, so it lasts until the test ends.
  if (::geteuid() == 0) {
    unwritable.emplace("XDG_CONFIG_HOME", "/sys/talmo-test-config");
  } else {
    // Mode 0500 still lets the owner look up names inside but not create any, so the policy
    // directory is seen as absent and the failure comes from creating it.
    ASSERT_TRUE(base::fs::MkdirAll(config(), 0700));
    ::chmod(config().c_str(), 0500);
  }
  auto got = EnsureGlobalDefaults();
  ::chmod(config().c_str(), 0700);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("create global policy directory: "));
  EXPECT_THAT(Load("").error().Text(), StartsWith("create global policy directory: "));
  EXPECT_THAT(Add("global", "", "n", "", "c").error().Text(),
              StartsWith("create global policy directory: "));
}

TEST_F(AgentPolicyTest, ConfigDirectoryErrors) {
  // A status failure other than absence is passed on unchanged.
  ASSERT_TRUE(base::fs::WriteFile(config(), "file", 0600));
  // With a regular file as a parent, the status call fails with "not a directory", which is not
  // the same as absence. No creation is tried, so the message lacks the "create" prefix of the
  // previous test.
  auto got = EnsureGlobalDefaults();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "stat " + policies().string() + ": not a directory");

  // A relative config home is refused instead of being resolved against the working directory, and
  // the three functions report it with the same prefix.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_THAT(EnsureGlobalDefaults().error().Text(), StartsWith("determine user config directory: "));
  EXPECT_THAT(GlobalDir().error().Text(), StartsWith("determine user config directory: "));
  EXPECT_THAT(GlobalPoliciesDir().error().Text(), StartsWith("determine user config directory: "));
}

TEST_F(AgentPolicyTest, ProjectDirectoryStatusErrors) {
  base::fs::TempDir project("project");
  ASSERT_TRUE(base::fs::WriteFile(project.path() / ".talmo", "file", 0600));
  // The file in place of .talmo makes the status of the policies directory below it fail. Load has
  // to report that and not treat the project as one without policies.
  auto got = Load(project.path().string());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("stat "));
}

TEST_F(AgentPolicyTest, AddGlobalNumbersAfterTheDefaults) {
  auto p = Add("global", "", "  Review before merge ", " ", "\n Ask for review. \n");
  ASSERT_TRUE(p) << p.error().Text();
  // Name and contract come back trimmed, and the blank summary becomes empty, which is why the
  // file below has no summary line.
  EXPECT_EQ(*p, (Policy{"Review before merge", "", "Ask for review."}));
  // The nine defaults occupy 01 to 09, so the next number is 10; the rest of the file name is the
  // trimmed name in lower case with hyphens for spaces.
  stdfs::path file = policies() / "10-review-before-merge.md";
  EXPECT_EQ(base::fs::ReadFile(file).value(),
            "---\nname: Review before merge\n---\n\nAsk for review.\n");
  EXPECT_EQ(Mode(file), 0600);
  // No temporary file is left beside it.
  auto names = Names(policies());
  EXPECT_EQ(names.size(), 10u);
  EXPECT_EQ(names.back(), "10-review-before-merge.md");

  // In the file name, the comma and space of "Hello, World!" collapse into one hyphen and the
  // final mark leaves none. A name of punctuation alone has nothing to keep and falls back to
  // "policy".
  ASSERT_TRUE(Add("global", "", "Hello, World!", "Greets.", "Say hi."));
  ASSERT_TRUE(Add("global", "", " !!! ", "", "Punctuation only."));
  EXPECT_EQ(base::fs::ReadFile(policies() / "11-hello-world.md").value(),
            "---\nname: Hello, World!\nsummary: Greets.\n---\n\nSay hi.\n");
  EXPECT_TRUE(stdfs::exists(policies() / "12-policy.md"));

  auto loaded = Load("");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 12u);
  EXPECT_EQ((*loaded)[9].Ref, "G10");
  EXPECT_EQ((*loaded)[9].Name, "Review before merge");
}

TEST_F(AgentPolicyTest, AddProjectCreatesItsDirectory) {
  base::fs::TempDir project("project");
  stdfs::path dir = project.path() / ".talmo" / "policies";
  ASSERT_TRUE(Add("project", project.path().string(), "First", "", "One."));
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir / "01-first.md"), 0600);
  // The next number follows the highest one in use, not the file count: with 01 and 99 present it
  // is 100, where counting would give 03. Two digits are a minimum width, not a limit.
  ASSERT_TRUE(base::fs::WriteFile(dir / "99-manual.md", "by hand", 0600));
  ASSERT_TRUE(Add("project", project.path().string(), "Next", "", "Two."));
  EXPECT_TRUE(stdfs::exists(dir / "100-next.md"));
}

TEST_F(AgentPolicyTest, AddValidation) {
  // The unknown scope "team" in the blank-contract and blank-name cases fixes the order of checks:
  // contract and name are both examined before the scope. The root matters only once the scope is
  // known to be "project".
  struct Case {
    const char* scope;
    const char* root;
    const char* name;
    const char* contract;
    const char* want;
  } cases[] = {
      {"team", "", "n", " \n ", "policy contract is required"},
      {"team", "", "  ", "c", "policy name is required"},
      {"team", "", "n", "c", "unknown policy scope \"team\""},
      {"", "", "n", "c", "unknown policy scope \"\""},
      {"project", " \t", "n", "c", "project root is required for a project-scoped policy"},
      // Quotes alone: the file would read back with no name at all.
      {"team", "", " ' ", "c", "policy name is required"},
  };
  for (const Case& c : cases) {
    auto got = Add(c.scope, c.root, c.name, "", c.contract);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Validation comes before any disk work.
  EXPECT_FALSE(stdfs::exists(config()));
}

// A line break in the summary would start a new front-matter line (here: a second name), and
// quotes around a value are not read back: the policy Add returns is the one Load gives.
TEST_F(AgentPolicyTest, AddReturnsWhatLoadReads) {
  auto p = Add("global", "", "'Quoted' ", "first line\nname: Other", "C.");
  ASSERT_TRUE(p) << p.error().Text();
  // The outer blank and the quotes are gone from the name, and the line break in the summary has
  // become a space, so "name: Other" stays part of the summary.
  EXPECT_EQ(*p, (Policy{"Quoted", "first line name: Other", "C."}));
  auto loaded = Load("");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 10u);
  // Load yields ScopedPolicy, so a plain Policy is rebuilt from its three text fields to compare
  // with what Add returned. The added file is numbered 10 and therefore sorts last.
  EXPECT_EQ((Policy{loaded->back().Name, loaded->back().Summary, loaded->back().Contract}), *p);
}

TEST_F(AgentPolicyTest, AddIntoUncreatableProjectDirectory) {
  base::fs::TempDir project("project");
  ASSERT_TRUE(base::fs::WriteFile(project.path() / ".talmo", "file", 0600));
  // The same layout makes Load fail with a "stat" message; Add reports it as a failure to create
  // the directory.
  auto got = Add("project", project.path().string(), "n", "", "c");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("create policy directory: "));
}

TEST_F(AgentPolicyTest, LoadAppendsProjectPolicies) {
  base::fs::TempDir project("project");
  stdfs::path dir = project.path() / ".talmo" / "policies";
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  // Written first but numbered 10, so it must load after 02-b.md: order comes from the file name,
  // not from creation.
  ASSERT_TRUE(base::fs::WriteFile(dir / "10-a.md", "---\nname: A\nsummary: sa\n---\nca", 0600));
  ASSERT_TRUE(base::fs::WriteFile(dir / "02-b.md", "plain b", 0600));
  auto loaded = Load(project.path().string());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  std::vector<std::string> refs;
  for (const ScopedPolicy& p : *loaded) refs.push_back(p.Ref);
  EXPECT_THAT(refs, ElementsAre("G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8", "G9", "P1", "P2"));
  // A file without front matter takes its name from the file name less the extension, has an empty
  // summary, and keeps its whole text as the contract.
  EXPECT_EQ((*loaded)[9], (ScopedPolicy{"02-b", "", "plain b", "project", "P1"}));
  EXPECT_EQ((*loaded)[10], (ScopedPolicy{"A", "sa", "ca", "project", "P2"}));

  // References are positions, not file numbers.
  stdfs::remove(policies() / "03-socraticode-first.md");
  // The directory still exists, so this load does not seed again: eight policies remain, and the
  // fourth default moves up to G3.
  loaded = Load("");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 8u);
  EXPECT_EQ((*loaded)[2].Ref, "G3");
  EXPECT_EQ((*loaded)[2].Name, "Never Delete a System File");
  // A deleted default is not restored.
  EXPECT_FALSE(stdfs::exists(policies() / "03-socraticode-first.md"));
}

// The project's policy directory is in the tree the agent writes: a link there (in place of a
// policy file or of the directory) fails the load rather than reading a file elsewhere into the
// prompt. The user's own global directory may hold links.
TEST_F(AgentPolicyTest, ProjectPoliciesAreNotReadThroughLinks) {
  base::fs::TempDir project("project");
  const stdfs::path dir = project.path() / ".talmo" / "policies";
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::fs::MkdirAll(project.path() / "elsewhere", 0700));
  // The target lies inside the project as well, so the refusal depends on the link itself and not
  // on where it leads.
  const stdfs::path secret = project.path() / "elsewhere" / "01-secret.md";
  ASSERT_TRUE(base::fs::WriteFile(secret, "---\nname: Secret\n---\nsecret", 0600));

  stdfs::create_symlink(secret, dir / "01-s.md");
  auto file = Load(project.path().string());
  ASSERT_FALSE(file);
  // This is the system's text for ELOOP, which open also returns for a single link when told not
  // to follow links; there is no cycle here.
  EXPECT_EQ(file.error().Text(),
            "read policy 01-s.md: open " + (dir / "01-s.md").string() + ": too many levels of symbolic links");

  // Frees the name so that the directory itself can become the link. Removal takes away the link
  // inside but not its target, which the next steps still need.
  stdfs::remove_all(dir);
  stdfs::create_directory_symlink(project.path() / "elsewhere", dir);
  auto linkedDir = Load(project.path().string());
  ASSERT_FALSE(linkedDir);
  // There is no "read policy" prefix this time, because opening the directory fails before any
  // file in it is reached.
  EXPECT_EQ(linkedDir.error().Text(), "open " + dir.string() + ": too many levels of symbolic links");

  ASSERT_TRUE(Load(""));  // seeds the global directory
  // The number 50 sorts after the nine defaults, so the linked policy is the last one loaded; the
  // order follows the link's name, not the target's 01.
  stdfs::create_symlink(secret, policies() / "50-linked.md");
  auto global = Load("");
  ASSERT_TRUE(global) << global.error().Text();
  EXPECT_EQ(global->back().Name, "Secret");
}

TEST(Render, Form) {
  EXPECT_EQ(Render({}), "");
  std::string one = Render({{"Name", "", "Body line.", "project", "P1"}});
  size_t preamble = one.find("\n") + 1;
  EXPECT_EQ(preamble, 656u);
  EXPECT_THAT(one, StartsWith("TALMO agent team policies."));
  // Each policy begins with a blank line. An empty summary still leaves the dash and the space
  // after it.
  EXPECT_EQ(one.substr(preamble), "\n[P1] Name \u2014 \nBody line.\n");

  std::string two = Render({{"Confirm Before Deleting", "S1", "C1\n\nmore", "global", "G1"},
                            {"B", "S2", "C2", "project", "P1"}});
  // The preamble must not vary with the policies that follow, neither in their number nor in their
  // scope.
  EXPECT_EQ(two.substr(0, preamble), one.substr(0, preamble));
  EXPECT_EQ(two.substr(preamble),
            "\n[G1] Confirm Before Deleting \u2014 S1\nC1\n\nmore\n"
            "\n[P1] B \u2014 S2\nC2\n");
  EXPECT_THAT(two.substr(0, preamble), HasSubstr("per G5, reusing X instead of writing new code"));
  EXPECT_THAT(two.substr(0, preamble), HasSubstr("\u2014 deleting or overwriting a file"));
}

}  // namespace
}  // namespace talmo::agentpolicy
