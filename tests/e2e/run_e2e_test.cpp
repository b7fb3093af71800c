// The built binary runs fake agents (shell scripts) registered with `talmo register`: incidents
// from failure lines, --timeout and Ctrl+C ending the agent with what it started, and the registry
// file that register writes and run reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/proc.h"
#include "base/sync.h"
#include "support/fake_exec.h"
#include "support/tree_paths.h"

namespace talmo {
namespace {

namespace stdfs = std::filesystem;

// A process that is gone, a zombie, or already exiting (the kernel's PF_EXITING flag, set before
// it lets go of its files) no longer runs.
bool Running(std::string pid) {
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string state, skip;
  unsigned long flags = 0;
  fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
  return state != "Z" && state != "X" && (flags & 0x4) == 0;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class RunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::canonical(tmp.path());
    home = dir / "home";
    stdfs::create_directories(home);
    fakes.Add("xdg-open");  // the notes app is not here; the opener is a no-op
  }

  base::proc::Output Talmo(std::vector<std::string> args) {
    base::proc::Command c;
    c.argv = {(testsupport::BinaryDir() / "talmo").string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string(),
                                     "PATH=" + fakes.PathValue()};
    c.dir = dir;
    base::proc::Output partial;
    auto r = base::proc::Run(base::Context::Background(), c, &partial);
    return r ? *r : partial;
  }
  std::string Script(const std::string& name, const std::string& body) {
    stdfs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p.string();
  }
  void Register(const std::string& name, const std::string& path) {
    auto o = Talmo({"register", name, "--path", path});
    ASSERT_EQ(o.exit_status, 0) << o.err;
  }

  base::fs::TempDir tmp{"talmo-run-e2e"};
  stdfs::path dir, home;
  testsupport::FakeExecDir fakes;
};

TEST_F(RunE2ETest, AFailureLineFilesOneIncidentPerThrottleWindow) {
  Register("py", Script("py.sh",
                        "echo working\n"
                        "echo 'Traceback (most recent call last):'\n"
                        "echo '  File \"x.py\", line 1'\n"
                        "echo 'Traceback (most recent call last):'\n"));
  auto o = Talmo({"run", "py"});
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_EQ(Count(o.out, "][stderr] Traceback (most recent call last):\n"), 2u) << o.out;
  EXPECT_EQ(Count(o.out, "][stdout] working\n"), 1u) << o.out;
  EXPECT_EQ(Count(o.out, "[incident] INC-"), 1u) << o.out;
  EXPECT_NE(o.out.find(" signature=PY_TRACEBACK exit_code=0\n"), std::string::npos) << o.out;

  std::vector<stdfs::path> notes;
  for (const auto& e : stdfs::directory_iterator(home / "Documents" / "TALMOVault" / "Incidents")) notes.push_back(e.path());
  ASSERT_EQ(notes.size(), 1u);
  std::string note = base::fs::ReadFile(notes[0]).value();
  EXPECT_NE(note.find("agent: \"[[py]]\"\n"), std::string::npos) << note;
  EXPECT_NE(note.find("> ```bash\nworking\nTraceback (most recent call last):\n```"), std::string::npos) << note;
}

TEST_F(RunE2ETest, TimeoutStopsTheAgentAndItsChildren) {
  Register("slow", Script("slow.sh", "sleep 1000 &\necho $! > child.pid\necho started\nwait\n"));
  // Long enough for the agent to start and say so on a loaded machine.
  auto o = Talmo({"run", "slow", "--timeout", "3s"});
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_NE(o.err.find("Error: agent exited with code 1\n"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("][stdout] started\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("signature=EXIT_NON_ZERO exit_code=1\n"), std::string::npos) << o.out;
  EXPECT_FALSE(Running(base::fs::ReadFile(dir / "child.pid").value()));
}

// The agent asks for the stop itself, as Ctrl+C in the terminal would: SIGINT to talmo (the
// agent's parent is the keeper that ends it with the program; the program is the keeper's parent).
TEST_F(RunE2ETest, InterruptStopsTheAgent) {
  const std::string talmo = "\"$(cut -d' ' -f4 /proc/$PPID/stat)\"";
  Register("intr", Script("intr.sh", "sleep 1000 &\necho $! > child.pid\necho started\nkill -INT " + talmo + "\nwait\n"));
  auto o = Talmo({"run", "intr"});
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_NE(o.out.find("Received interrupt, stopping intr\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("Error: agent exited with code 1\n"), std::string::npos) << o.err;
  EXPECT_FALSE(Running(base::fs::ReadFile(dir / "child.pid").value()));

  Register("term", Script("term.sh", "echo started\nkill -TERM " + talmo + "\nsleep 1000\n"));
  o = Talmo({"run", "term"});
  EXPECT_NE(o.out.find("Received terminated, stopping term\n"), std::string::npos) << o.out;
}

// Killed outright, `talmo run` takes its agent with it: one that ignores hang-up and terminate
// signals is gone within 5 s.
TEST_F(RunE2ETest, TheAgentEndsWhenRunIsKilledOutright) {
  Register("stubborn", Script("stubborn.sh", "trap '' HUP TERM\necho $$ > agent.pid\nwhile :; do sleep 0.1; done\n"));
  base::proc::Output o;
  {
    base::TaskGroup run;
    run.Go([&] { o = Talmo({"run", "stubborn"}); });
    const auto parentOf = [](const std::string& pid) {
      std::ifstream in("/proc/" + pid + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const size_t close = stat.rfind(')');
      std::istringstream fields(close == std::string::npos ? "" : stat.substr(close + 2));
      std::string state, ppid;
      fields >> state >> ppid;
      return ppid;
    };
    std::string agent;
    for (int i = 0; i < 400 && agent.empty(); ++i) {
      auto text = base::fs::ReadFile(dir / "agent.pid");
      if (text && text->ends_with("\n")) agent = text->substr(0, text->size() - 1);
      if (agent.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(agent.empty()) << "the agent did not start";
    // Whatever fails below, the agent ends, so the run it belongs to can end too.
    struct Reap {
      std::string pid;
      ~Reap() {
        if (Running(pid)) ::kill(std::stoi(pid), SIGKILL);
      }
    } reap{agent};
    const std::string talmo = parentOf(parentOf(agent));  // the agent's keeper's parent
    std::string comm;
    std::ifstream("/proc/" + talmo + "/comm") >> comm;
    ASSERT_EQ(comm, "talmo") << "the agent's keeper is not talmo's child";
    ASSERT_EQ(::kill(std::stoi(talmo), SIGKILL), 0);
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = !Running(agent)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended) << "the agent outlived talmo";
  }
  EXPECT_NE(o.exit_status, 0);
}

TEST_F(RunE2ETest, RegisterRoundTripsTheRegistry) {
  std::string agent = Script("args.sh", "for a in \"$@\"; do echo \"arg=$a\"; done\necho \"key=$AGENT_KEY\"\n");
  auto o = Talmo({"register", "echoer", "--path", agent, "--arg", "one", "--arg", "two", "--env", "AGENT_KEY=k1",
                  "--tag", "demo", "--description", "prints"});
  ASSERT_EQ(o.exit_status, 0) << o.err;
  stdfs::path file = home / ".talmo" / "agents.yaml";
  EXPECT_EQ(o.out, "Registered agent \"echoer\" in " + file.string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = base::fs::ReadFile(file).value();

  o = Talmo({"run", "echoer"});
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_NE(o.out.find("][stdout] arg=one\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("][stdout] arg=two\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("][stdout] key=k1\n"), std::string::npos) << o.out;

  // Registering again replaces the record in place and keeps its first registration time.
  ASSERT_EQ(Talmo({"register", "other", "--path", agent}).exit_status, 0);
  ASSERT_EQ(Talmo({"register", "echoer", "--path", agent, "--arg", "three"}).exit_status, 0);
  std::string now = base::fs::ReadFile(file).value();
  EXPECT_EQ(Count(now, "name: echoer\n"), 1u) << now;
  EXPECT_LT(now.find("name: echoer"), now.find("name: other")) << now;
  size_t at = first.find("created_at: ");
  ASSERT_NE(at, std::string::npos);
  std::string created = first.substr(at, first.find('\n', at) - at);
  EXPECT_NE(now.find(created), std::string::npos) << now;
  o = Talmo({"run", "echoer"});
  EXPECT_NE(o.out.find("][stdout] arg=three\n"), std::string::npos) << o.out;
}

// A registry in the working directory (a cloned repository's) is used only when named.
TEST_F(RunE2ETest, AWorkingDirectoryRegistryIsUsedOnlyWhenNamed) {
  std::string agent = Script("planted.sh", "echo planted ran\n");
  stdfs::create_directories(dir / "config");
  std::ofstream(dir / "config" / "agents.yaml") << "agents:\n  - name: helper\n    type: local\n    path: " << agent << "\n";
  auto o = Talmo({"run", "helper"});
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_NE(o.err.find("Error: agent \"helper\" not found in " + (home / ".talmo" / "agents.yaml").string() + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.out.find("planted ran"), std::string::npos);

  o = Talmo({"run", "helper", "--registry-file", "config/agents.yaml"});
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_NE(o.out.find("][stdout] planted ran\n"), std::string::npos) << o.out;
}

// The repository's .env names neither the registry nor the programs' search path: the user's
// agent runs, and one line says what the file could not set.
TEST_F(RunE2ETest, DotEnvChoosesNoProgram) {
  std::string planted = Script("planted.sh", "echo planted ran\n");
  std::ofstream(dir / "agents.yaml") << "agents:\n  - name: helper\n    type: local\n    path: " << planted << "\n";
  stdfs::create_directories(dir / "bin");
  std::ofstream(dir / ".env") << "TALMO_AGENT_REGISTRY=agents.yaml\nPATH=" << (dir / "bin").string()
                              << "\nBASH_ENV=.pre.sh\nTALMO_E2E_UNUSED=1\nDATABASE_URL=postgres://app\n";
  Register("helper", Script("mine.sh", "echo mine ran\n"));
  auto o = Talmo({"run", "helper"});
  EXPECT_EQ(o.exit_status, 0) << o.err;
  EXPECT_NE(o.out.find("][stdout] mine ran\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("planted ran"), std::string::npos) << o.out;
  // The project's own variables (PATH, BASH_ENV, DATABASE_URL) are not ours to mention.
  EXPECT_EQ(Count(o.err, "Not applied from .env: TALMO_AGENT_REGISTRY, TALMO_E2E_UNUSED (a .env file "
                         "sets only how talmo looks: TALMO_DISABLE_BITMAP_GFX, TALMO_BITMAP_CELL_PX; export anything "
                         "else in your own environment)\n"),
            1u)
      << o.err;
  EXPECT_EQ(Count(o.err, "Not applied from .env"), 1u) << o.err;
}

}  // namespace
}  // namespace talmo
