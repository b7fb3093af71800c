/*
 * Runs the pellixfile subcommands through runPellixfileCommand with a Harness whose hooks are
 * lambdas over the fixture's fields. A test builds a package in a temporary directory, sets
 * environment variables and scripted answers, issues a command, and then reads what the hooks
 * recorded: the run arguments, the printed text, the number of questions. Some tests skip the
 * command and call one step directly, such as the host check, the model choice or the catalog
 * setup. The environment, the live model list and the extra key providers are process-wide, so
 * they are reset around the tests that touch them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "pellix/pellixfile/command.h"
#include "pellix/provider/auth/probe.h"
#include "pellix/provider/catalog.h"
#include "support/scoped_env.h"
#include "test_util.h"

namespace pellix::pellixfile {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;
using talmo::testsupport::ScopedEnv;
using testing::MakePackage;
using testing::Put;

// Success comes back as the empty string, so a table row can hold its expected outcome as plain
// text and "" means that no error is wanted.
template <class T>
std::string CommandErr(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// A harness of fakes: a scripted console, a flag parser that knows "--model", "--provider" and
// "--bad", and a run that records the arguments and the skills path it saw.
class Fixture : public ::testing::Test {
 protected:
  // Both roots are made canonical because tests compare path strings exactly; a symlink somewhere
  // above the temporary directory would otherwise make equal places look different.
  void SetUp() override {
    home = stdfs::canonical(home_dir.path());
    pkg = stdfs::canonical(pkg_dir.path());
    // Values inherited from the calling shell would change results: a consent variable of "1"
    // suppresses the question, and a skills path would turn up in skills_seen.
    env.Unset("PELLIX_AGENT_CONSENT");
    env.Unset("PELLIX_AGENT_SKILLS");
    h.Home = [this] { return home.string(); };
    // Stands in for the real flag parser. The fixed CWD is what "${workspace}" and relative
    // permission paths resolve against, so expected paths can be written as literals.
    h.ParseArgs = [](const std::vector<std::string>& a) -> base::Result<RunArgs> {
      RunArgs r;
      r.CWD = "/work/space";
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--bad") return base::Fail("--bad requires a value");
        // A flag takes the following word as its value. As the last word it has none, so it falls
        // through to the prompt text instead of reading past the end.
        if (a[i] == "--model" && i + 1 < a.size()) r.Model = a[++i];
        else if (a[i] == "--provider" && i + 1 < a.size()) r.Provider = a[++i];
        else r.Prompt += (r.Prompt.empty() ? "" : " ") + a[i];
      }
      return r;
    };
    h.PrintHelp = [this](std::string_view v) { printed += "HELP " + std::string(v) + "\n"; };
    // Reads the skills variable while the run is in progress, because the command puts the earlier
    // value back once the run returns and a later look would miss it.
    h.RunWithArgs = [this](std::string_view, const RunArgs& a) -> base::Result<void> {
      ran = a;
      const char* s = std::getenv("PELLIX_AGENT_SKILLS");
      skills_seen = s ? s : "<unset>";
      ++runs;
      return {};
    };
    h.LoadConfig = [this] { return config; };
    h.Print = [this](std::string_view s) { printed += s; };
    // Hands out the answers in order; an exhausted list acts as end of input. The count goes up
    // before that check, so a question that meets end of input is counted too.
    h.ReadLine = [this]() -> std::optional<std::string> {
      ++prompts;
      if (answers.empty()) return std::nullopt;
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    h.StdinIsTerminal = [this] { return terminal; };
    // Only git exists on this pretend machine. The names are kept in order so that a test can
    // prove where the search stopped.
    h.FindExecutable = [this](std::string_view n) {
      looked_up.emplace_back(n);
      return n == "git";
    };
    provider::SetLiveModels({});
  }
  void TearDown() override { provider::SetLiveModels({}); }

  CommandOutcome Cmd(std::vector<std::string> args, std::string_view version = "1.5.0") {
    return runPellixfileCommand(args, version, h);
  }
  // Folds the outcome into its error text, with "" for success. It also expects the command to be
  // handled, since an unhandled one carries no error and would otherwise pass for a success.
  std::string CmdErr(std::vector<std::string> args, std::string_view version = "1.5.0") {
    auto o = Cmd(std::move(args), version);
    EXPECT_TRUE(o.handled);
    return o.error ? o.error->Text() : std::string();
  }
  // The directory is keyed by agent name; the records inside are keyed by package digest.
  stdfs::path ConsentDir() const { return home / "agents" / "repo-auditor" / "consents"; }

  fs::TempDir home_dir, pkg_dir;
  stdfs::path home, pkg;
  ScopedEnv env;
  Harness h;
  ConfiguredModel config;
  // Stays empty until the run hook is reached, which tells a run that never happened from one with
  // empty arguments.
  std::optional<RunArgs> ran;
  std::string skills_seen;
  int runs = 0;
  int prompts = 0;
  std::string printed;
  std::vector<std::string> answers;
  bool terminal = true;
  std::vector<std::string> looked_up;
};

TEST_F(Fixture, DispatchAndArgumentErrors) {
  EXPECT_FALSE(Cmd({}).handled);
  EXPECT_FALSE(Cmd({"chat", "x"}).handled);
  EXPECT_EQ(CmdErr({"run"}), "pellix run requires a .pellix file, directory, or GitHub URL");
  EXPECT_EQ(CmdErr({"verify"}), "pellix verify requires a .pellix file, directory, or GitHub URL");
  EXPECT_EQ(CmdErr({"inspect"}), "pellix inspect requires a .pellix file, directory, or GitHub URL");
  // The package directory is still empty here, yet the flag error is what comes back: a parse
  // failure is reported ahead of any complaint about the package, after the help text and without
  // a run.
  EXPECT_EQ(CmdErr({"run", pkg.string(), "--bad"}, "v9"), "--bad requires a value");
  EXPECT_EQ(printed, "HELP v9\n");
  EXPECT_EQ(runs, 0);
}

TEST_F(Fixture, RunWithDefaultPromptSkillsAndPermissions) {
  MakePackage(pkg, R"(, "entry": {"default_prompt": "audit it"},
      "permissions": {"fs": {"read": ["${workspace}", "${agent_data}/notes", "docs"]}, "bash": {"mode": "none"}})");
  Put(pkg / "skills" / "s" / "SKILL.md", "s");
  env.Set("PELLIX_AGENT_CONSENT", "1");
  env.Set("PELLIX_AGENT_SKILLS", "/earlier");
  ASSERT_EQ(CmdErr({"run", pkg.string()}), "");
  ASSERT_TRUE(ran);
  std::string data = (home / "agents" / "repo-auditor" / "data").string();
  EXPECT_TRUE(stdfs::is_directory(data));
  EXPECT_EQ(ran->Prompt, "audit it");
  EXPECT_EQ(ran->AppendSystemPrompt, std::vector<std::string>{"You audit repositories."});
  EXPECT_EQ(ran->SystemPrompt, "");
  EXPECT_EQ(ran->AgentName, "repo-auditor");
  EXPECT_EQ(ran->AgentDataDir, data);
  ASSERT_TRUE(ran->PermissionSet);
  // The three forms of path resolve differently: "${workspace}" becomes the run's CWD,
  // "${agent_data}" the agent's data directory, and a bare "docs" is joined to the workspace, not
  // to the package.
  EXPECT_EQ(ran->PermissionSet->fs.read,
            (std::vector<std::string>{"/work/space", data + "/notes", "/work/space/docs"}));
  // The package's own skills go in front of the path that was already set, joined by a colon, and
  // the next line shows that the caller's value is back after the run.
  EXPECT_EQ(skills_seen, (pkg / "skills").string() + ":/earlier");
  EXPECT_STREQ(std::getenv("PELLIX_AGENT_SKILLS"), "/earlier");
  EXPECT_EQ(printed, "");  // consent by environment: no prompt

  // Words after the package path take the place of the manifest's default prompt; they are not
  // added to it.
  ASSERT_EQ(CmdErr({"run", pkg.string(), "look", "here"}), "");
  EXPECT_EQ(ran->Prompt, "look here");
}

TEST_F(Fixture, RunReplacesSystemPromptAndLeavesSkillsAlone) {
  MakePackage(pkg, R"(, "replace_system_prompt": true)");
  env.Set("PELLIX_AGENT_CONSENT", "1");
  ASSERT_EQ(CmdErr({"run", pkg.string()}), "");
  // With the flag set, the AGENT.md text moves from the appended prompts to the system prompt
  // itself, so it must not appear in both.
  EXPECT_EQ(ran->SystemPrompt, "You audit repositories.");
  EXPECT_TRUE(ran->AppendSystemPrompt.empty());
  EXPECT_EQ(ran->Prompt, "");
  // A package without a skills directory must leave the variable unset during the run, not set it
  // to an empty path.
  EXPECT_EQ(skills_seen, "<unset>");
  EXPECT_EQ(std::getenv("PELLIX_AGENT_SKILLS"), nullptr);
}

TEST_F(Fixture, HostRequirements) {
  struct Case {
    std::string extra, version, err;
  };
  // The minimum is trimmed and compared with the version's leading part, so " 1.4 " accepts
  // "v1.4.0 (built today)" and "1.4" accepts "1.4.0-beta". A 0.0.0 build fails even a minimum of
  // 0.1. System names match case exactly: "Linux" is refused where "linux" passes. The expected
  // texts assume the tests run on Linux.
  const Case cases[] = {
      {R"(, "runtime": {"min_pellix": "0.1"})", "0.0.0 (dev)",
       "agent requires pellix 0.1 or newer; unversioned development builds cannot satisfy min_pellix"},
      {R"(, "runtime": {"min_pellix": " 1.4 "})", "v1.4.0 (built today)", ""},
      {R"(, "runtime": {"min_pellix": "1.4.1"})", "v1.4.0 (built today)",
       "agent requires pellix 1.4.1 or newer; running v1.4.0"},
      {R"(, "runtime": {"min_pellix": "1.4"})", "1.4.0-beta", ""},
      {R"(, "requirements": {"os": ["windows"]})", "1.5.0", "agent does not support linux"},
      {R"(, "requirements": {"os": ["Linux"]})", "1.5.0", "agent does not support linux"},
      {R"(, "requirements": {"os": ["darwin", "linux"], "bin": ["git"]})", "1.5.0", ""},
      {R"(, "requirements": {"bin": ["git", "jq", "rg"]})", "1.5.0", "agent requires binary \"jq\""},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the check after the loop sees just the last row's lookups: git is
    // found, jq is not, and rg is never asked for.
    looked_up.clear();
    MakePackage(pkg, c.extra);
    auto m = readPellixManifest(pkg.string());
    ASSERT_TRUE(m);
    loadedPellixfile pf{pkg.string(), "d", *m};
    EXPECT_EQ(CommandErr(checkPellixfileRequirements(c.version, pf, h)), c.err) << c.extra << " " << c.version;
  }
  EXPECT_EQ(looked_up, (std::vector<std::string>{"git", "jq"}));  // stops at the first missing
  EXPECT_EQ(versionOnly("v1.4.0 (x)"), "v1.4.0");
  // A string that opens with a parenthesis comes back whole, so cutting off the build note cannot
  // leave an empty version.
  EXPECT_EQ(versionOnly("(x) 1"), "(x) 1");
  EXPECT_TRUE(versionLess("1.2", "1.2.1"));
  // Missing parts count as zero: "1.2" equals "1.2.0" and so is not less, while it is less than
  // "1.2.1".
  EXPECT_FALSE(versionLess("1.2", "1.2.0"));
  EXPECT_FALSE(versionLess("2.0", "1.9.9"));
}

TEST_F(Fixture, ConsentIsAskedOnceAndRecorded) {
  MakePackage(pkg, R"(, "permissions": {"bash": {"mode": "none"}})");
  env.Set("PELLIX_AGENT_CONSENT", "true");  // only "1" skips the question
  answers = {"YES please"};
  ASSERT_EQ(CmdErr({"run", pkg.string()}), "");
  EXPECT_EQ(printed, "Agent repo-auditor@1.2.0 wants to run.\n\n  fs read: none\n  fs write: none\n  bash: none\n"
                     "\nAllow? [y/N] ");
  ASSERT_TRUE(stdfs::is_directory(ConsentDir()));
  // The directory is open to its owner alone (0700), and the record below is 0600.
  EXPECT_EQ(stdfs::status(ConsentDir()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  std::vector<stdfs::path> records;
  for (const auto& e : stdfs::directory_iterator(ConsentDir())) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  // The digest names the record file, so consent belongs to exact package contents. Any change to
  // them leads to another file name, and the old record no longer applies.
  std::string digest = digestDirectory(pkg.string()).value_or("?");
  EXPECT_EQ(records[0].filename().string(), digest + ".json");
  EXPECT_EQ(testing::Slurp(records[0]),
            "{\n  \"digest\": \"" + digest + "\",\n  \"name\": \"repo-auditor\",\n  \"version\": \"1.2.0\"\n}\n");
  EXPECT_EQ(stdfs::status(records[0]).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  printed.clear();
  ASSERT_EQ(CmdErr({"run", pkg.string()}), "");  // same digest: nothing asked
  EXPECT_EQ(printed, "");
  EXPECT_EQ(prompts, 1);

  // New AGENT.md text gives a new digest, so the question returns. The empty answer takes the
  // default, No, and the run count stays at the two earlier runs.
  Put(pkg / "AGENT.md", "changed");
  answers = {""};
  EXPECT_EQ(CmdErr({"run", pkg.string()}), "declined");
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(runs, 2);
}

TEST_F(Fixture, ConsentAnswers) {
  MakePackage(pkg);
  for (const char* yes : {"y", "Y", "yes", " YES please"}) {
    // Wipes the stored consent before each answer. Without this the first yes would be remembered
    // and the answers after it would never be read.
    stdfs::remove_all(home / "agents");
    answers = {yes};
    EXPECT_EQ(CmdErr({"run", pkg.string()}), "") << yes;
  }
  // The first word decides, ignoring case: " YES please" was accepted above, while "yep" is not a
  // yes and the "y" in "nope y" comes too late.
  for (const char* no : {"", "n", "yep", "nope y"}) {
    stdfs::remove_all(home / "agents");
    answers = {no};
    EXPECT_EQ(CmdErr({"run", pkg.string()}), "declined") << no;
  }
  stdfs::remove_all(home / "agents");
  answers.clear();  // end of input
  EXPECT_EQ(CmdErr({"run", pkg.string()}), "declined");
}

TEST_F(Fixture, AskModeAsksEveryRunAndRecordsNothing) {
  MakePackage(pkg, R"(, "permissions": {"bash": {"mode": "Ask"}})");
  // Two answers for two runs of the same unchanged package: in ask mode, matched without regard to
  // case, an earlier yes is neither stored nor looked up.
  answers = {"y", "y"};
  ASSERT_EQ(CmdErr({"run", pkg.string()}), "");
  ASSERT_EQ(CmdErr({"run", pkg.string()}), "");
  EXPECT_EQ(prompts, 2);
  EXPECT_FALSE(stdfs::exists(ConsentDir()));
}

TEST_F(Fixture, NoConsoleRefusesAfterShowingTheAgent) {
  MakePackage(pkg);
  terminal = false;
  EXPECT_EQ(CmdErr({"run", pkg.string()}),
            "refusing to run without interactive consent; set PELLIX_AGENT_CONSENT=1 to allow");
  // The summary is printed, but the "Allow?" line is not, since nobody could answer it.
  EXPECT_EQ(printed, "Agent repo-auditor@1.2.0 wants to run.\n\n  fs read: none\n  fs write: none\n  bash: none\n");
  EXPECT_EQ(prompts, 0);
  EXPECT_EQ(runs, 0);
  // The data directory already exists although the run was refused, so it is created before the
  // consent step.
  EXPECT_TRUE(stdfs::is_directory(home / "agents" / "repo-auditor" / "data"));
}

// Row order matters to the tests. "thinker" is the first reasoning model, and "big" is the only
// one whose context exceeds 500000.
std::vector<provider::Model> TestCatalog() {
  auto row = [](std::string p, std::string id, int64_t ctx, bool reasoning) {
    provider::Model m;
    m.provider = std::move(p);
    m.id = std::move(id);
    m.context_window = ctx;
    m.reasoning = reasoning;
    return m;
  };
  return {row("p1", "small", 8000, false), row("p1", "thinker", 200000, true), row("p2", "big", 1000000, false),
          row("p2", "thinker2", 100000, true)};
}

TEST_F(Fixture, ModelRequirements) {
  provider::UpdateActive([](const std::vector<provider::Model>*) { return TestCatalog(); });
  struct Case {
    std::string model_json;
    std::string cli_provider, cli_model;
    ConfiguredModel cfg;
    std::string want_provider, want_model, err;
  };
  // A configured model that meets the needs leaves the arguments empty. When "small" lacks
  // reasoning, the preferred list is tried in its own order: "big" lacks it too, so "thinker2"
  // wins although "thinker" comes earlier in the catalog. Without preferences, the first fitting
  // catalog row is taken. A model named on the command line is never replaced: a known one that
  // falls short is an error, an unknown one passes as given.
  const Case cases[] = {
      // Unconstrained: even preferred models are not applied.
      {R"({"min_context": 0, "preferred": ["big"]})", "", "", {}, "", "", ""},
      {R"({"requires": ["Tools", "REASONING"]})", "", "", {"p1", "thinker"}, "", "", ""},
      {R"({"requires": ["reasoning"], "preferred": ["big", "thinker2", "thinker"]})", "", "", {"p1", "small"}, "p2",
       "thinker2", ""},
      {R"({"requires": ["reasoning"]})", "", "", {}, "p1", "thinker", ""},
      {R"({"min_context": 500000})", "", "", {}, "p2", "big", ""},
      {R"({"requires": ["vision"]})", "", "", {}, "", "", "no catalog model satisfies the agent requirements"},
      {R"({"requires": ["vision"]})", "", "big", {}, "", "big", "model big does not satisfy the agent requirements"},
      {R"({"requires": ["vision"]})", "p9", "unknown-model", {}, "p9", "unknown-model", ""},
      {R"({"requires": ["reasoning"]})", "p3", "thinker", {}, "p3", "thinker", ""},
      {R"({"requires": [" Telepathy "]})", "", "", {}, "", "", "unsupported model requirement \"telepathy\""},
      {R"({"min_tier": "pro"})", "", "", {}, "", "", "model.min_tier is not supported by this pellix version"},
  };
  for (const Case& c : cases) {
    // Decoding alone does not validate, so these manifests can do without the name and format
    // number that readPellixManifest demands.
    auto m = DecodeManifest(R"({"model": )" + c.model_json + "}");
    ASSERT_TRUE(m) << c.model_json;
    RunArgs args;
    args.Provider = c.cli_provider;
    args.Model = c.cli_model;
    config = c.cfg;
    EXPECT_EQ(CommandErr(applyPellixfileModelRequirements(args, *m, h)), c.err) << c.model_json;
    if (c.err.empty()) {
      EXPECT_EQ(args.Provider, c.want_provider) << c.model_json;
      EXPECT_EQ(args.Model, c.want_model) << c.model_json;
    }
  }
}

TEST_F(Fixture, PrepareRuntimeCatalogHandsOverUserProviders) {
  std::vector<std::string> steps;
  h.LoadCachedModels = [&] { steps.push_back("cache"); };
  h.LoadUserModels = [&] {
    steps.push_back("user");
    // "openai" is already a built-in provider, so only "my-lab" should be handed to the key
    // lookup; the seeded "old" shows that the list is replaced, not extended.
    provider::SetCustomProviders({{"openai", {}}, {"my-lab", {}}});
  };
  h.ValidateAndRepairConfig = [&] { steps.push_back("repair"); };
  h.RefreshModelsAsync = [&] { steps.push_back("refresh"); };
  provider::auth::SetExtraAPIKeyProviders({"old"});
  prepareRuntimeCatalog(h);
  EXPECT_EQ(steps, (std::vector<std::string>{"cache", "user", "repair", "refresh"}));
  EXPECT_EQ(provider::auth::ExtraAPIKeyProviders(), std::vector<std::string>{"my-lab"});
  // With no custom providers the earlier list is left standing, not cleared, so "my-lab" is still
  // there afterwards.
  h.LoadUserModels = [] { provider::SetCustomProviders({}); };
  prepareRuntimeCatalog(h);
  EXPECT_EQ(provider::auth::ExtraAPIKeyProviders(), std::vector<std::string>{"my-lab"});
  provider::auth::SetExtraAPIKeyProviders({});
  EXPECT_EQ(builtinProviderIDs().size(), 34u);
}

TEST_F(Fixture, PackVerifyInspectCommands) {
  MakePackage(pkg);
  fs::TempDir out;
  std::string archive = (out.path() / "a").string();
  ASSERT_EQ(CmdErr({"pack", pkg.string(), archive, "ignored"}), "");
  // An archive's digest is the SHA-256 of the file's own bytes, while verifying a directory,
  // further down, reports the digest of its canonical tar.
  std::string digest = Sha256Hex(testing::Slurp(archive + ".pellix"));
  EXPECT_EQ(printed, "wrote " + archive + ".pellix\ndigest sha256:" + digest + "\n");
  printed.clear();
  ASSERT_EQ(CmdErr({"verify", archive + ".pellix"}), "");
  EXPECT_EQ(printed, "ok  digest sha256:" + digest + "\n");
  printed.clear();
  ASSERT_EQ(CmdErr({"verify", pkg.string()}), "");
  EXPECT_EQ(printed, "ok  digest sha256:" + digestDirectory(pkg.string()).value_or("?") + "\n");
  printed.clear();
  ASSERT_EQ(CmdErr({"inspect", archive + ".pellix"}), "");
  EXPECT_TRUE(printed.starts_with("name: repo-auditor\nversion: 1.2.0\n")) << printed;
  // Running the archive; the run's error is the command's.
  env.Set("PELLIX_AGENT_CONSENT", "1");
  std::string seen_dir;
  // Replaces the recording hook with one that fails, to show that the run's error text comes out
  // of the command unchanged.
  h.RunWithArgs = [&](std::string_view, const RunArgs& a) -> base::Result<void> {
    seen_dir = a.AgentDataDir;
    return base::Fail("model unreachable");
  };
  EXPECT_EQ(CmdErr({"run", archive + ".pellix"}), "model unreachable");
  EXPECT_FALSE(seen_dir.empty());
}

}  // namespace
}  // namespace pellix::pellixfile
