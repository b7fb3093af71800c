/*
 * Checks how Resolve turns command-line words, environment variables and the stored configuration
 * into one Resolved record: provider, model, credential, endpoint, tools, sandbox and system
 * prompt. Tests write a configuration if they need one, set variables, then pass words through
 * Parse to Resolve and inspect the record, standard error and the files left on disk. Resolve may
 * write to the configuration, so several tests read it back afterwards. The last test continues
 * from a resolved record and merges in tools offered by extensions.
 */
#include "pellix/cli/run_setup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agentpolicy/agentpolicy.h"
#include "base/fs.h"
#include "harness_env.h"
#include "pellix/cli/config.h"
#include "pellix/cli/home.h"
#include "pellix/provider/catalog.h"
#include "pellix/selfcmd/selfcmd.h"
#include "support/tree_paths.h"

namespace pellix::cli {
namespace {

namespace fsx = talmo::base::fs;
namespace prov = pellix::provider;
namespace stdfs = std::filesystem;

// Marks a field the table doesn't compare. An empty string can't do this, because it is a real
// expectation: no credential, or no base URL.
constexpr const char* kUnchecked = "*";

// Gives each test fresh homes, a working directory below the user home, and two custom providers,
// one with a base URL and one without. Providers and live models are process-wide and are reset at
// both ends.
class RunSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_customs_ = prov::CustomProviders();
    prov::SetLiveModels({});
    prov::SetCustomProviders({
        {"my-llm", {"https://llm.example.test/v1", "openai"}},
        {"my-claude", {"", "anthropic"}},
    });
    // These names aren't in kCredentialVars, so HarnessEnv leaves them as the machine has them. A
    // key found in one of them could change which credential is picked.
    for (const char* v : {"MY_LLM_API_KEY", "MY_CLAUDE_API_KEY", "PELLIX_AGENT_SKILLS", "NOPE_API_KEY"}) {
      env_.env().Unset(v);
    }
    work_ = env_.home() / "work";
    stdfs::create_directories(work_);
  }
  void TearDown() override {
    prov::SetCustomProviders(saved_customs_);
    prov::SetLiveModels({});
  }

  Args Parse(const std::vector<std::string>& words) {
    auto a = ParseArgs(words);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    Args args = a.value_or(Args{});
    // Unless the words name a directory, the run happens in the empty work directory. Otherwise
    // context files, skills and policies around the place where the tests were started could find
    // their way into the result.
    if (std::find(words.begin(), words.end(), "--cwd") == words.end()) args.CWD = work_.string();
    return args;
  }
  void WriteConfig(std::string_view json) {
    // HarnessEnv names this directory without creating it, so it has to exist before the file can
    // be written.
    stdfs::create_directories(env_.pellix_home());
    // An ASSERT in a helper leaves the helper and not the test that called it; the failure is
    // recorded, but the test goes on.
    ASSERT_TRUE(fsx::WriteFile(ConfigPath(), json).has_value());
  }
  // A configuration that can't be loaded reads as a default one here, so a missing file and an
  // empty field look alike to the caller.
  Config StoredConfig() { return LoadConfig().value_or(Config{}); }

  clitest::HarnessEnv env_;
  stdfs::path work_;
  std::map<std::string, prov::CustomProviderConfig> saved_customs_;
};

// Each row names just the fields that matter to it and takes the defaults for the rest. The rows
// on fallback belong together: without a configured provider, the one that has a key is taken, and
// a model meant for another provider goes with it, so claude-sonnet-4-5 with an OpenAI key ends as
// openai and gpt-5. With anthropic in the configuration the same key isn't considered and the run
// fails.
TEST_F(RunSetup, ResolveTable) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> env;
    std::string config;
    bool require = true;
    std::string provider = kUnchecked, model = kUnchecked, credential = kUnchecked, method = kUnchecked;
    std::string base_url = kUnchecked;
    bool insecure = false;
    // Minus one means not compared, since 0 is a valid expectation: the custom provider's unlisted
    // model has it.
    int64_t max_output = -1;
    std::string error;    // exact; empty: success
    std::string warning;  // substring of standard error; empty: nothing written
  };
  const std::string no_anthropic =
      "no credential for anthropic; set ANTHROPIC_API_KEY, pass --api-key, or run `pellix` and /login";
  // Two rules are easy to break here. An unlisted model id with a slash passes through for
  // openrouter, as "vendor/unlisted" does, while plain "unlisted" is replaced with a warning. And
  // insecure takes effect only with an endpoint the user supplied, through --base-url or a custom
  // provider; for anthropic's own endpoint or local ollama it stays false, whether asked for by
  // flag or, in the anthropic row, by configuration.
  std::vector<Case> cases = {
      {.name = "nothing at all, credential required", .error = no_anthropic},
      {.name = "nothing at all, no credential required", .require = false, .provider = "anthropic",
       .credential = ""},
      {.name = "provider alias in capitals and blanks", .words = {"--provider", " Gemini "},
       .env = {{"GEMINI_API_KEY", "g-key"}}, .provider = "google", .credential = "g-key", .method = "apikey"},
      {.name = "kimi-code alias", .words = {"--provider", "kimi-code"}, .env = {{"KIMI_API_KEY", "k-key"}},
       .provider = "kimi", .credential = "k-key"},
      {.name = "unknown provider falls to the one with a key", .words = {"--provider", "nope"},
       .env = {{"DEEPSEEK_API_KEY", "d-key"}}, .provider = "deepseek", .credential = "d-key"},
      {.name = "fallback to openai", .env = {{"OPENAI_API_KEY", "o-key"}}, .provider = "openai", .model = "gpt-5",
       .credential = "o-key", .max_output = 128000},
      {.name = "fallback replaces another provider's model", .words = {"--model", "claude-sonnet-4-5"},
       .env = {{"OPENAI_API_KEY", "o-key"}}, .provider = "openai", .model = "gpt-5"},
      {.name = "no fallback once a provider is configured", .env = {{"OPENAI_API_KEY", "o-key"}},
       .config = R"({"provider":"anthropic"})", .error = no_anthropic},
      {.name = "ollama needs a model", .words = {"--provider", "ollama"},
       .error = "ollama requires --model (e.g. --model llama3)"},
      {.name = "ollama on loopback, never insecure by itself",
       .words = {"--provider", "ollama", "--model", "llama3", "--insecure"}, .provider = "ollama",
       .model = "llama3", .credential = "ollama", .method = "apikey", .base_url = "http://127.0.0.1:11434",
       .insecure = false, .max_output = 8192},
      {.name = "gateway-routed id", .words = {"--provider", "openrouter", "--model", "vendor/unlisted"},
       .env = {{"OPENROUTER_API_KEY", "r-key"}}, .model = "vendor/unlisted", .max_output = 64000},
      {.name = "unlisted id substituted", .words = {"--provider", "openrouter", "--model", "unlisted"},
       .env = {{"OPENROUTER_API_KEY", "r-key"}}, .model = "anthropic/claude-sonnet-4.5",
       .warning = "pellix: model \"unlisted\" is not in the active catalogue; using "
                  "\"anthropic/claude-sonnet-4.5\" instead. Pick a different model with --model or /model.\n"},
      {.name = "custom provider without a key", .words = {"--provider", "my-llm", "--model", "m1"},
       .provider = "my-llm", .model = "m1", .credential = "ollama", .base_url = "https://llm.example.test/v1",
       .max_output = 0},
      {.name = "custom provider with --api-key",
       .words = {"--provider", "my-llm", "--model", "m1", "--api-key", "c-key"},
       .credential = "c-key", .method = "apikey"},
      {.name = "--insecure with --base-url", .words = {"--base-url", "https://proxy.test", "--insecure"},
       .env = {{"ANTHROPIC_API_KEY", "a-key"}}, .base_url = "https://proxy.test", .insecure = true},
      {.name = "--insecure alone keeps a provider's own endpoint verified", .words = {"--insecure"},
       .env = {{"ANTHROPIC_API_KEY", "a-key"}}, .provider = "anthropic", .base_url = "", .insecure = false},
      {.name = "configured insecure with a user endpoint", .words = {"--provider", "my-llm", "--model", "m1"},
       .config = R"({"insecure":true})", .insecure = true},
      {.name = "configured insecure alone", .env = {{"ANTHROPIC_API_KEY", "a-key"}},
       .config = R"({"insecure":true})", .insecure = false},
      {.name = "--api-key wins for openai-codex", .words = {"--provider", "codex", "--api-key", "x-key"},
       .provider = "openai-codex", .credential = "x-key", .method = "apikey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the variables of one row are gone before the next row starts.
    talmo::testsupport::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    std::error_code ec;
    // Resolve can rewrite the configuration, so a file left by the previous row would change this
    // one. The error_code form keeps a failed removal from throwing.
    stdfs::remove(ConfigPath(), ec);
    if (!c.config.empty()) WriteConfig(c.config);
    std::ostringstream err;
    auto r = Resolve(Parse(c.words), c.require, err);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      // A failed Resolve leaves no record to look at, so the comparisons below are skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Comparing a std::string with kUnchecked compares the text, not the pointer, so a row may
    // also write "*" itself.
    auto check = [](const std::string& want, const std::string& got, const char* what) {
      if (want != kUnchecked) {
        EXPECT_EQ(got, want) << what;
      }
    };
    check(c.provider, r->Provider, "provider");
    check(c.model, r->Model, "model");
    check(c.credential, r->Credential, "credential");
    check(c.method, r->AuthMethod, "method");
    check(c.base_url, r->BaseURL, "base url");
    // Compared on every successful row. A row that doesn't mention insecure therefore expects
    // false.
    EXPECT_EQ(r->InsecureTLS, c.insecure);
    EXPECT_EQ(r->HasCredential(), !r->Credential.empty());
    if (c.max_output >= 0) {
      EXPECT_EQ(r->MaxOutput, c.max_output);
    }
    // A row without a warning requires silence, so an unexpected message fails the table even when
    // the record is right.
    if (c.warning.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_NE(err.str().find(c.warning), std::string::npos) << err.str();
    }
  }
}

// Run by the host program, the way to log in names the command the user types there.
TEST_F(RunSetup, MissingCredentialNamesTheTypedCommand) {
  // The prefix is process-wide until pop is called. It turns the command in the message from
  // `pellix` into `talmo supervisor pellix`.
  auto pop = pellix::selfcmd::PushPrefix({"supervisor", "pellix"});
  auto r = Resolve(Parse({}), true);
  // Called before the first ASSERT, so that a failure can't leave the prefix in place for later
  // tests.
  pop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no credential for anthropic; set ANTHROPIC_API_KEY, pass --api-key, or run "
                              "`talmo supervisor pellix` and /login");
}

TEST_F(RunSetup, UnknownProviderIsReplacedInTheConfiguration) {
  // No such provider exists, and deepseek is the one with a key, so the run moves there.
  WriteConfig(R"({"provider":"nope","model":"nope-model"})");
  talmo::testsupport::ScopedEnv env("DEEPSEEK_API_KEY", "d-key");
  auto r = Resolve(Parse({}), true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Provider, "deepseek");
  EXPECT_EQ(StoredConfig().Provider, "deepseek");
  // The model is cleared along with the provider, because "nope-model" belonged to the one that
  // was replaced.
  EXPECT_EQ(StoredConfig().Model, "");
}

// A configuration that does not parse is the user's to repair: the run goes on with defaults and
// the file is not replaced by them.
TEST_F(RunSetup, DamagedConfigurationIsNotOverwritten) {
  // The text stops after a comma, so it isn't valid JSON.
  WriteConfig(R"({"provider":"nope", "theme": "mine",)");
  talmo::testsupport::ScopedEnv env("DEEPSEEK_API_KEY", "d-key");
  // The unknown provider now comes from the command line, and the run again ends at deepseek. That
  // leads to the replacement which, with a readable configuration, could be stored.
  auto r = Resolve(Parse({"--provider", "nope"}), true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Provider, "deepseek");
  // Compared byte for byte, so even a rewrite that kept the same settings would fail.
  EXPECT_EQ(*fsx::ReadFile(ConfigPath()), R"({"provider":"nope", "theme": "mine",)");
}

TEST_F(RunSetup, ConfiguredModelThatLeftTheCatalogueIsReplacedInTheConfiguration) {
  talmo::testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "a-key");
  // Given on the command line: substituted for the run, the configuration untouched.
  WriteConfig(R"({"provider":"anthropic","model":"gone-model"})");
  std::ostringstream err1;
  // The same id stands on the command line and in the file, so the two halves of this test differ
  // only in where Resolve takes it from.
  auto r1 = Resolve(Parse({"--model", "gone-model"}), true, err1);
  ASSERT_TRUE(r1.has_value());
  EXPECT_NE(r1->Model, "gone-model");
  EXPECT_NE(err1.str().find("\"gone-model\" is not in the active catalogue"), std::string::npos);
  EXPECT_EQ(StoredConfig().Model, "gone-model");

  // Taken from the configuration: the substitute is stored.
  std::ostringstream err2;
  auto r2 = Resolve(Parse({}), true, err2);
  ASSERT_TRUE(r2.has_value());
  // Both runs arrive at the same substitute; what differs is whether it is written down.
  EXPECT_EQ(r2->Model, r1->Model);
  EXPECT_NE(err2.str().find("Pick a different model with --model or /model."), std::string::npos);
  EXPECT_EQ(StoredConfig().Model, r2->Model);
}

// A key given for one run is not written to the credential file behind the user's back.
TEST_F(RunSetup, CustomProviderKeyIsNotStored) {
  auto r = Resolve(Parse({"--provider", "my-llm", "--model", "m1", "--api-key", "secret-key"}), true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Credential, "secret-key");
  // The file may not exist at all, which is just as good. If it does, the key must not appear in
  // it.
  auto stored = fsx::ReadFile(AuthPath());
  if (stored) {
    EXPECT_EQ(stored->find("secret-key"), std::string::npos) << *stored;
  }
  EXPECT_FALSE(r->credentialStored);
}

TEST_F(RunSetup, ReasoningAndTemperature) {
  talmo::testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "a-key");
  // The configured word is matched without regard to case, so "High" is stored in the record as
  // "high".
  WriteConfig(R"({"reasoning":"High","temperature":0.5})");
  auto from_config = Resolve(Parse({}), true);
  ASSERT_TRUE(from_config.has_value());
  EXPECT_EQ(from_config->Reasoning, "high");
  EXPECT_EQ(from_config->Temperature, std::optional<float>(0.5f));

  // Flags win over the configuration, which still says "High" and 0.5. "maximum" is accepted as
  // another word for "xhigh".
  auto from_args = Resolve(Parse({"--reasoning", "maximum", "--temperature", "1.5", "--max-steps", "7"}), true);
  ASSERT_TRUE(from_args.has_value());
  EXPECT_EQ(from_args->Reasoning, "xhigh");
  EXPECT_EQ(from_args->Temperature, std::optional<float>(1.5f));
  EXPECT_EQ(from_args->MaxSteps, 7);
  EXPECT_EQ(from_args->CWD, work_.string());
}

TEST_F(RunSetup, SandboxToolsAndSkills) {
  talmo::testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "a-key");
  // The jail setting locks the sandbox without a flag, and its root is the working directory of
  // the run.
  WriteConfig(R"({"jail_by_default":true})");
  auto no_tools = Resolve(Parse({"--no-tools"}), true);
  ASSERT_TRUE(no_tools.has_value());
  EXPECT_EQ(no_tools->ToolRegistry->size(), 1u);  // the built-in skills still bring "skill"
  EXPECT_TRUE(no_tools->ToolRegistry->Get("skill").has_value());
  ASSERT_NE(no_tools->SkillTool, nullptr);
  // The summary leaves out the skill tool, so it is empty although the registry holds one entry.
  EXPECT_TRUE(no_tools->ToolSummary.empty());
  ASSERT_NE(no_tools->Sandbox, nullptr);
  EXPECT_TRUE(no_tools->Sandbox->Locked());
  EXPECT_EQ(no_tools->Sandbox->Root(), work_.string());

  // Repeated --tools flags add up, and an unknown name is dropped without failing the run:
  // "bash,nope" and "read" give two tools.
  auto some = Resolve(Parse({"--no-skill", "--tools", "bash,nope", "--tools", "read"}), true);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->ToolRegistry->size(), 2u);
  EXPECT_EQ(some->SkillTool, nullptr);
  ASSERT_EQ(some->ToolSummary.size(), 2u);
  // The summary follows the harness's own order and not that of the command line, where bash came
  // first.
  EXPECT_EQ(some->ToolSummary[0].Name, "read");
  EXPECT_EQ(some->ToolSummary[1].Name, "bash");
  EXPECT_EQ(some->toolDescriptions.at("bash"), some->ToolSummary[1].Description);
  EXPECT_EQ(some->SystemPrompt.find("Available skills"), std::string::npos);
}

TEST_F(RunSetup, PermissionSetReachesTheSandbox) {
  talmo::testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "a-key");
  Args args = Parse({});
  pellix::tools::PermissionSet perms;
  perms.bash.mode = "none";
  // Passing a permission set isn't the same as locking: the sandbox carries the permissions, yet
  // Locked() stays false.
  args.PermissionSet = perms;
  auto r = Resolve(args, true);
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->Sandbox->Permissions(), nullptr);
  EXPECT_EQ(r->Sandbox->Permissions()->bash.mode, "none");
  EXPECT_FALSE(r->Sandbox->Locked());
}

TEST_F(RunSetup, DocumentationIsInstalledAndNamed) {
  talmo::testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "a-key");
  auto r = Resolve(Parse({}), true);
  ASSERT_TRUE(r.has_value());
  const std::string docs = (env_.pellix_home() / "docs").string();
  // Resolve itself puts the documentation on disk, since nothing in the test wrote to this
  // directory. The prompt has to name the same path.
  EXPECT_TRUE(stdfs::exists(docs + "/rpc.md"));
  EXPECT_NE(r->SystemPrompt.find("Pellix's own docs are installed under " + docs + ";"), std::string::npos);
}

// A missing file is reported by name and read as empty, so the comparison fails too.
std::string Golden(const char* name) {
  auto text = fsx::ReadFile(talmo::testsupport::SourceDir() / "tests/pellix/cli/testdata" / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The whole prompt of a project with context files at three levels, team policies, a skill of its
// own and auto-swarm switched on.
TEST_F(RunSetup, SystemPromptGolden) {
  talmo::testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "a-key");
  // Besides switching on auto-swarm, this creates the harness home, which the AGENTS.md written
  // there further down depends on.
  WriteConfig(R"({"auto_swarm_enabled":true})");
  const stdfs::path sub = work_ / "sub";
  stdfs::create_directories(sub);
  // An existing global policy folder is left as it is, so only the project's policy shows.
  stdfs::create_directories(env_.home() / ".config" / "talmo" / "policies");
  // The policy is attached to sub, the same directory the run is given with --cwd, and so counts
  // as the project's own.
  ASSERT_TRUE(talmo::agentpolicy::Add("project", sub.string(), "Keep the suite green",
                                      "Run the tests before every commit.", "A change that breaks a test is not done.")
                  .has_value());
  const stdfs::path skill = sub / ".pellix" / "skills" / "release" / "SKILL.md";
  stdfs::create_directories(skill.parent_path());
  ASSERT_TRUE(fsx::WriteFile(skill, "---\nname: release\ndescription: Cut a release.\n---\nSteps.\n").has_value());
  // The three context files lie in the harness home, the user home and the project. Each has
  // different text, so the golden file shows both that all are included and in which order.
  ASSERT_TRUE(fsx::WriteFile(env_.pellix_home() / "AGENTS.md", "Answer in English.\n").has_value());
  ASSERT_TRUE(fsx::WriteFile(env_.home() / "AGENTS.md", "  Prefer small commits.  \n").has_value());
  ASSERT_TRUE(fsx::WriteFile(sub / "AGENTS.md", "Code here is generated.").has_value());

  auto r = Resolve(Parse({"--cwd", sub.string(), "--append-system-prompt", "Extra words."}), true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string got = r->SystemPrompt;
  const std::string date_label = "Current date: ";
  // Searches from the end, because the label could also occur earlier in text taken from context
  // files.
  const size_t date_at = got.rfind(date_label);
  ASSERT_NE(date_at, std::string::npos);
  // Replaces exactly ten characters after the label. A date of another length would leave a
  // remainder or eat into the following text, and the comparison would fail.
  got.replace(date_at + date_label.size(), 10, "{{DATE}}");
  // The parent of the user home is the temporary directory that holds the harness home too, so one
  // replacement covers the paths of both.
  const std::string root = env_.home().parent_path().string();
  // The search goes on from the place just replaced. The marker doesn't contain the root, so the
  // loop ends.
  for (size_t at = got.find(root); at != std::string::npos; at = got.find(root, at)) {
    got.replace(at, root.size(), "{{ROOT}}");
  }
  const char* golden = "resolve_system_prompt.txt";
  // With this variable set, the golden file in the source tree is overwritten and then compared
  // with the same text, so the test passes. The change in the file has to be read before it is
  // kept.
  if (std::getenv("TALMO_UPDATE_GOLDEN") != nullptr) {
    const auto path = talmo::testsupport::SourceDir() / "tests/pellix/cli/testdata" / golden;
    ASSERT_TRUE(fsx::WriteFile(path, got).has_value());
  }
  EXPECT_TRUE(got == Golden(golden)) << got;
}

// Offers a fixed list of tools and records the name of each one it is asked to build. That lets a
// test tell a tool that was offered from one that was actually made.
class FakeExtensionSource : public ExtensionToolSource {
 public:
  explicit FakeExtensionSource(std::vector<ExtensionToolInfo> tools) : tools_(std::move(tools)) {}
  std::vector<ExtensionToolInfo> Tools() override { return tools_; }
  std::shared_ptr<core::Tool> NewExtensionTool(const ExtensionToolInfo& info) override {
    made.push_back(info.Name);
    return std::make_shared<Named>(info.Name);
  }
  std::vector<std::string> made;

 private:
  // The least a tool can be: it has a name and returns an empty result. The tests merge it without
  // running it.
  struct Named : core::Tool {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string Description() const override { return "from an extension"; }
    base::Result<core::ToolResult> Execute(const base::Context&, const std::string&,
                                           const core::ProgressFunc&) override {
      return core::ToolResult{};
    }
    std::string Name() const override { return name; }
    std::string Schema() const override { return "{}"; }
    std::string name;
  };
  std::vector<ExtensionToolInfo> tools_;
};

TEST_F(RunSetup, MergeExtensionTools) {
  talmo::testsupport::ScopedEnv env("ANTHROPIC_API_KEY", "a-key");
  auto r = Resolve(Parse({}), true);
  ASSERT_TRUE(r.has_value());
  // A null source is accepted, for a run without extensions.
  r->MergeExtensionTools(nullptr);

  // The parts kept for rebuilding are changed here, so a rebuilt prompt shows.
  r->systemAppend.push_back("Marker section.");
  const std::string before = r->SystemPrompt;
  // Keeps the registered tool itself, so the later comparison shows whether the registry still
  // holds the same one.
  const auto bash_before = *r->ToolRegistry->Get("bash");
  // Both names are already in the registry, bash as a built-in tool and skill from the built-in
  // skills.
  FakeExtensionSource taken({{"ext", "bash", "a shadowing bash", "{}"}, {"ext", "skill", "", "{}"}});
  r->MergeExtensionTools(&taken);
  EXPECT_TRUE(taken.made.empty());
  EXPECT_EQ(*r->ToolRegistry->Get("bash"), bash_before);
  // Nothing was added, so the prompt isn't rebuilt; otherwise the marker section would appear in
  // it.
  EXPECT_EQ(r->SystemPrompt, before);

  const size_t tools_before = r->ToolRegistry->size();
  const auto summary_before = r->ToolSummary;
  // Two extensions offer the same name. The first one wins and the second is not even built, so
  // made holds "lint" once.
  FakeExtensionSource fresh({{"ext", "lint", "Lint files", "{}"}, {"other", "lint", "second lint", "{}"}});
  // Copied before the merge, so a registry of its own would still have the old size afterwards.
  Resolved copy = *r;
  r->MergeExtensionTools(&fresh);
  EXPECT_EQ(fresh.made, std::vector<std::string>{"lint"});
  EXPECT_EQ(r->ToolRegistry->size(), tools_before + 1);
  EXPECT_EQ(copy.ToolRegistry->size(), tools_before + 1);  // copies share the registry
  // An extension tool goes into the registry but not into the summary, which keeps listing what
  // Resolve put there.
  EXPECT_EQ(r->ToolSummary, summary_before);
  // The addition does rebuild the prompt: the marker now stands as a section of its own, directly
  // before the date.
  EXPECT_NE(r->SystemPrompt.find("\n\nMarker section.\n\nCurrent date: "), std::string::npos);
}

}  // namespace
}  // namespace pellix::cli
