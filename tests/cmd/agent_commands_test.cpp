// `register` and `run` in-process: the register checks and what it stores, and run's outcome for
// local agents written as small scripts (labels, incidents, exit codes, the not-found message).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "cmd/agents.h"
#include "globalconfig/store.h"
#include "registry/store.h"
#include "runner/agent.h"
#include "support/scoped_env.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own temporary directory for the home, the vault, the scripts and the registry
// file. `env` is declared after `tmp` and so is destroyed before the directory goes.
class AgentCommandsTest : public ::testing::Test {
 protected:
  // With the registry variable unset, only the `--registry-file` flag or the home directory
  // decides where agents are stored. `Reset` comes before `Set`, or it would drop the vault path
  // again.
  AgentCommandsTest() {
    env.Set("HOME", (tmp.path() / "home").string());
    env.Set(registry::kRegistryEnv, std::nullopt);
    globalconfig::Global().Reset();
    globalconfig::Global().Set("obsidian.vault_path", (tmp.path() / "vault").string());
  }
  // The global configuration outlives the fixture, so the vault path is dropped here, before `tmp`
  // is destroyed and the path would point nowhere.
  ~AgentCommandsTest() override { globalconfig::Global().Reset(); }

  struct Outcome {
    bool ok;
    std::string out, err;
  };
  // Builds a fresh command tree for every call, with just the two commands under test, so parsed
  // flags held by the tree do not carry over. The streams are local, so their text is copied into
  // the outcome before they go.
  Outcome Exec(std::vector<std::string> args) {
    cli::Command root("talmo", "");
    root.AddCommand(NewRegisterCommand());
    root.AddCommand(NewRunCommand());
    std::ostringstream out, err;
    root.SetOut(&out);
    root.SetErr(&err);
    root.SetArgs(std::move(args));
    auto r = root.Execute();
    return {r.has_value(), out.str(), err.str()};
  }
  // The stream is a temporary: it is flushed and closed at the end of its statement, so the script
  // is complete before it gets its execute bit and is run by path.
  std::string Script(const std::string& name, const std::string& body) {
    stdfs::path p = tmp.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p.string();
  }
  // Gives the path without creating the file; RegisterRefusals relies on that to show that nothing
  // was written.
  std::string Registry() const { return (tmp.path() / "reg.yaml").string(); }

  base::fs::TempDir tmp{"talmo-agent-cmd"};
  testsupport::ScopedEnv env;
};

TEST(RegisterChecksTest, Mounts) {
  // The split is at the first `=`, so "/c=/d=e" maps "/c" to "/d=e". A repeated host path takes
  // its last value: "/a" ends as "/z", not "/b".
  auto ok = parseMounts({"/a=/b", "/c=/d=e", "/a=/z"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"/a", "/z"}, {"/c", "/d=e"}}));
  EXPECT_TRUE(parseMounts({}).value().empty());
  // An empty host, an empty container, no separator and an empty string all fail alike, with the
  // whole input quoted in the message.
  for (std::string bad : {"=/b", "/a=", "/a", ""}) {
    auto r = parseMounts({bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid mount \"" + bad + "\"; expected host=container");
  }
}

TEST(RegisterChecksTest, RequiredSettingsPerType) {
  // An empty `want` stands for a record that passes. The first ssh case lacks just the remote
  // command, yet its message names all four settings, whichever is missing.
  struct Case {
    registry::AgentRecord r;
    std::string want;
  } cases[] = {
      {{.Name = "a", .Type = "local"}, "local agents require --path"},
      {{.Name = "a", .Type = "local", .Path = "x"}, ""},
      {{.Name = "a", .Type = "docker"}, "docker agents require --image"},
      {{.Name = "a", .Type = "docker", .Image = "i"}, ""},
      {{.Name = "a", .Type = "ssh", .Host = "h", .User = "u", .KeyPath = "k"},
       "ssh agents require --host, --user, --key-path, and --remote-cmd"},
      {{.Name = "a", .Type = "ssh", .Host = "h", .User = "u", .KeyPath = "k", .RemoteCmd = "c"}, ""},
      {{.Name = "a", .Type = "podman"}, "unsupported agent type \"podman\""},
  };
  for (const auto& c : cases) {
    auto r = validateAgentRecord(c.r);
    // Success is turned into an empty string, so a wrong acceptance and a wrong refusal both show
    // up as a text mismatch.
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.want);
  }
}

TEST_F(AgentCommandsTest, RegisterStoresTheRecord) {
  // Covers how the flags are normalised: the type is lowered to "docker", repeated `--env` flags
  // add up in order, and one `--tag` value is split at its comma.
  auto o = Exec({"register", "box", "--registry-file", Registry(), "--type", "DOCKER", "--image", "alpine:3",
                 "--mount", "/src=/work", "--env", "A=1", "--env", "B=2", "--tag", "x,y", "--description", "d"});
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(o.out, "Registered agent \"box\" in " + Registry() + "\n");
  // A new store reads the record back from the path, so the checks are on what was written to the
  // file.
  auto r = registry::Store(Registry()).Get("box");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Type, "docker");
  EXPECT_EQ(r->Image, "alpine:3");
  EXPECT_EQ(r->Port, 22);  // stored for every type
  EXPECT_EQ(r->Env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(r->Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->Mounts, (std::map<std::string, std::string>{{"/src", "/work"}}));
  EXPECT_EQ(r->Description, "d");

  // Without --registry-file: the user's registry, never one in the working directory.
  stdfs::create_directories(tmp.path() / "repo" / "config");
  // A decoy registry: were the working directory consulted, the new agent would land here and the
  // last check would see the change.
  std::ofstream(tmp.path() / "repo" / "config" / "agents.yaml") << "agents: []\n";
  env.Chdir(tmp.path() / "repo");
  // This setting is held outside the command tree, so it is emptied to keep the path of the
  // earlier call from answering for the missing flag.
  RegistryFileSetting().clear();
  // No `--type` is given; a path is enough because the type defaults to local, as the "local
  // agents require --path" refusal below also shows.
  o = Exec({"register", "me", "--path", "/bin/true"});
  ASSERT_TRUE(o.ok) << o.err;
  EXPECT_EQ(o.out, "Registered agent \"me\" in " + (tmp.path() / "home" / ".talmo" / "agents.yaml").string() + "\n");
  EXPECT_EQ(base::fs::ReadFile(tmp.path() / "repo" / "config" / "agents.yaml").value(), "agents: []\n");
}

TEST_F(AgentCommandsTest, RegisterRefusals) {
  // Every case has one thing wrong. The bad mount comes with a path, for instance, so that the
  // missing-path refusal cannot be what stops it.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"register"}, "accepts 1 arg(s), received 0"},
      {{"register", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"register", "a", "--type", "podman"}, "unsupported agent type \"podman\""},
      {{"register", "a", "--mount", "=x", "--path", "p"}, "invalid mount \"=x\"; expected host=container"},
      {{"register", "a"}, "local agents require --path"},
  };
  for (auto& c : cases) {
    // The flag and its value are appended to every case and do not count as arguments, so a bare
    // `register` still reports 0 received.
    c.args.push_back("--registry-file");
    c.args.push_back(Registry());
    auto o = Exec(c.args);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.err.find("Error: " + c.want + "\n"), std::string::npos) << o.err;
  }
  // One check after the loop covers all the cases: a refusal at any stage must leave no registry
  // file behind.
  EXPECT_FALSE(stdfs::exists(Registry()));
}

TEST_F(AgentCommandsTest, RunReportsLinesIncidentsAndTheExitCode) {
  std::string ok = Script("ok.sh", "echo fine\n");
  std::string failing = Script("fail.sh", "echo 'ValueError: bad'\necho warn >&2\nexit 3\n");
  ASSERT_TRUE(Exec({"register", "ok", "--path", ok, "--registry-file", Registry()}).ok);
  ASSERT_TRUE(Exec({"register", "bad", "--path", failing, "--registry-file", Registry()}).ok);

  auto o = Exec({"run", "ok", "--registry-file", Registry()});
  ASSERT_TRUE(o.ok) << o.err;
  // The expected tail "][stdout] fine" with its newline is 15 characters, which leaves 9 for the
  // start of the label. The test fixes their number but not their content.
  ASSERT_EQ(o.out.size(), 24u) << o.out;
  EXPECT_EQ(o.out.substr(9), "][stdout] fine\n");

  // No time limit for 0 or less.
  for (std::string t : {"0s", "-1s"}) EXPECT_TRUE(Exec({"run", "ok", "--registry-file", Registry(), "--timeout", t}).ok) << t;

  o = Exec({"run", "bad", "--registry-file", Registry()});
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.err.find("Error: agent exited with code 3\n"), std::string::npos) << o.err;
  // The script echoes this line on stdout, yet it is shown under the stderr label, unlike "fine"
  // above: a line that matches an error signature changes its label.
  EXPECT_NE(o.out.find("][stderr] ValueError: bad\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("][stderr] warn\n"), std::string::npos) << o.out;
  // One incident: the exit follows the signature line within the throttle window.
  size_t at = o.out.find("[incident] INC-");
  ASSERT_NE(at, std::string::npos) << o.out;
  // The incident is raised by the line, before the script has ended, so it carries exit code 0 and
  // not the final 3.
  EXPECT_NE(o.out.find(" signature=PY_EXCEPTION exit_code=0\n", at), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("[incident]", at + 1), std::string::npos) << o.out;
  size_t notes = 0;
  // Adds 1 for each regular file. The iterator throws if the folder was never made, which also
  // fails the test.
  for (const auto& e : stdfs::directory_iterator(tmp.path() / "vault" / "Incidents")) notes += e.is_regular_file();
  EXPECT_EQ(notes, 1u);
}

// The agent's lines reach the terminal through the sanitiser: colours stay, a clipboard write, a
// screen erase and C1 controls do not.
TEST_F(AgentCommandsTest, RunShowsTheAgentsLinesWithoutTheirControls) {
  // The first line uses escape sequences in their 7-bit form. The second writes C1 controls as
  // UTF-8 byte pairs, 302 235 and 302 234 in octal, and ends in a carriage return before the
  // newline.
  std::string noisy = Script("noisy.sh",
                             "printf 'a\\033]52;c;ZXZpbA==\\007b\\033[2Jc \\033[31mred\\033[0m\\n'\n"
                             "printf '\\302\\23552;c;eA==\\302\\234 tail\\r\\n' >&2\n");
  ASSERT_TRUE(Exec({"register", "noisy", "--path", noisy, "--registry-file", Registry()}).ok);
  auto o = Exec({"run", "noisy", "--registry-file", Registry()});
  ASSERT_TRUE(o.ok) << o.err;
  // The clipboard sequence between "a" and "b" goes as a whole, text included, and so does the
  // erase before "c"; the two colour sequences stay byte for byte.
  EXPECT_NE(o.out.find("][stdout] abc \x1b[31mred\x1b[0m\n"), std::string::npos) << o.out;
  // Here just the C1 characters and the carriage return go. The text between them stays, harmless
  // once nothing introduces it as a sequence.
  EXPECT_NE(o.out.find("][stderr] 52;c;eA== tail\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("\x1b]"), std::string::npos) << o.out;
  // Both C1 pairs begin with the byte 0xC2, so its absence shows that no half of a pair was left
  // behind.
  EXPECT_EQ(o.out.find("\xc2"), std::string::npos) << o.out;
}

TEST_F(AgentCommandsTest, RunFailsBeforeStartingAnything) {
  auto o = Exec({"run", "ghost", "--registry-file", Registry()});
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.err.find("Error: agent \"ghost\" not found in " + Registry() + "\n"), std::string::npos) << o.err;
  // Written by hand because `register` refuses an ssh agent without host, user, key and remote
  // command. It also shows that the unknown type is what `run` reports here, not the missing
  // settings.
  std::ofstream(Registry()) << "agents:\n  - name: far\n    type: ssh\n";
  // The ssh runner is process-wide and installed by whoever built the whole command tree before
  // (other tests of this program); without it the type is unknown to run.
  runner::SetRunnerFactory(runner::kTypeSSH, {});
  o = Exec({"run", "far", "--registry-file", Registry()});
  // Put back straight after the run, so that later tests in this process find the remote runners
  // again.
  runner::InstallRemoteRunners();
  EXPECT_NE(o.err.find("Error: unknown agent type: ssh\n"), std::string::npos) << o.err;
  o = Exec({"run"});
  EXPECT_NE(o.err.find("Error: accepts 1 arg(s), received 0\n"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace talmo::cmd
