// Incident notes: the new incident's values, the exact note, where it lands in the vault, and the
// notes-app link handed to the desktop opener as one argument.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "base/fs.h"
#include "globalconfig/store.h"
#include "incident/incident.h"
#include "support/fake_exec.h"
#include "support/scoped_env.h"

namespace talmo::incident {
namespace {

namespace stdfs = std::filesystem;

base::SysTime At(std::string_view s) { return base::ParseRFC3339(s).value().time; }

// Each test gets its own temporary directory with HOME pointing below it, so a default vault path
// can't reach the real home. The settings store and the link opener are shared by the whole
// process, which is why they are reset around each test.
class IncidentTest : public ::testing::Test {
 protected:
  IncidentTest() {
    env.Set("HOME", (tmp.path() / "home").string());
    globalconfig::Global().Reset();
  }
  // Tests leave settings behind, and one leaves an opener that holds a reference to a local
  // vector. Resetting here keeps both from reaching the next test.
  ~IncidentTest() override {
    globalconfig::Global().Reset();
    SetURIOpener(nullptr);
  }
  // Declared before env, so the directory is made before HOME is set and outlives env at teardown.
  base::fs::TempDir tmp{"talmo-incident"};
  testsupport::ScopedEnv env;
};

TEST_F(IncidentTest, NewKeepsTheLastFiftyLines) {
  std::vector<std::string> logs;
  for (int i = 0; i < 120; ++i) logs.push_back("line " + std::to_string(i));
  // The moment used below is two seconds before midnight UTC. A zone one hour ahead would already
  // read 7 May, so the zone is pinned; tzset makes the C library take up the changed variable.
  env.Set("TZ", "UTC");
  ::tzset();
  base::FakeClock clock(At("2026-05-06T23:59:58.25Z"));
  Incident inc = New("coder", "local", logs, "boom", "GO_PANIC", 0, clock);
  EXPECT_TRUE(std::regex_match(inc.ID, std::regex("INC-20260506-[0-9a-f]{8}"))) << inc.ID;
  EXPECT_EQ(inc.AgentName, "coder");
  EXPECT_EQ(inc.AgentType, "local");
  EXPECT_EQ(inc.Environment, "local");
  EXPECT_EQ(inc.Status, "DRAFT");
  EXPECT_EQ(inc.Timestamp, clock.Now());
  EXPECT_EQ(inc.VXTBounty, 25);
  EXPECT_EQ(inc.Tags, (std::vector<std::string>{"incident", "error-node", "vuvazodi-capture"}));
  ASSERT_EQ(inc.LogSnapshot.size(), 50u);
  EXPECT_EQ(inc.LogSnapshot.front(), "line 70");
  EXPECT_EQ(inc.LogSnapshot.back(), "line 119");
  // Fewer lines than the limit are kept whole and in order.
  EXPECT_EQ(New("c", "local", {"a", "b"}, "t", "S", 1).LogSnapshot, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(New("c", "local", {}, "t", "S", 1).ID, inc.ID);
}

TEST_F(IncidentTest, NoteGoldenBytes) {
  Incident inc;
  inc.ID = "INC-20260506-abcdef01";
  inc.AgentName = "coder";
  inc.AgentType = inc.Environment = "docker";
  inc.Status = "DRAFT";
  inc.ExitCode = 2;
  // The fraction must be dropped, not rounded: 08:09.75 appears as 08:09 in both the front matter
  // and the summary.
  inc.Timestamp = At("2026-05-06T07:08:09.75Z");
  inc.ErrorSignature = "EXIT_NON_ZERO";
  inc.TriggerLine = "non-zero exit: process terminated";
  inc.VXTBounty = 25;
  inc.LogSnapshot = {"first", "last"};
  inc.Tags = {"incident", "error-node", "vuvazodi-capture"};
  // Compared byte for byte. The two spaces ending a summary line are a Markdown line break, the
  // "2" in the trace heading is the snapshot's size, and no newline follows the closing fence.
  EXPECT_EQ(RenderNote(inc),
            "---\n"
            "id: \"INC-20260506-abcdef01\"\n"
            "agent: \"[[coder]]\"\n"
            "status: \"DRAFT\"\n"
            "exit_code: 2\n"
            "timestamp: 2026-05-06T07:08:09Z\n"
            "environment: \"docker\"\n"
            "error_signature: \"EXIT_NON_ZERO\"\n"
            "vxt_bounty_suggested: 25\n"
            "tags: [incident, error-node, vuvazodi-capture]\n"
            "---\n"
            "\n"
            "## 🚨 Incident Summary\n"
            "\n"
            "**Agent:** coder  \n"
            "**Signature:** `EXIT_NON_ZERO`  \n"
            "**Trigger:** `non-zero exit: process terminated`  \n"
            "**Captured:** 2026-05-06 07:08:09 UTC\n"
            "\n"
            "## 🧠 Brain State\n"
            "\n"
            "> _LLM prompt/response pairs — populate from agent memory if available._\n"
            "\n"
            "## 🛠 Tool Context\n"
            "\n"
            "> _Active tool JSON arguments at time of failure — populate from agent context._\n"
            "\n"
            "## 📜 Raw Forensic Trace\n"
            "\n"
            "> [!ABSTRACT] Standard Error (stderr — last 2 lines)\n"
            "> ```bash\n"
            "first\n"
            "last\n"
            "```");
}

TEST_F(IncidentTest, VaultLocationAndLink) {
  Incident inc = New("coder", "local", {"x"}, "t", "S", 1);
  // Nothing configured: the home directory's Documents folder.
  auto path = WriteToVault(inc);
  // Nothing in the test makes the home directory or the folders below it, so success also shows
  // that missing parents are created.
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  stdfs::path want = tmp.path() / "home" / "Documents" / "TALMOVault" / "Incidents" / (inc.ID + ".md");
  EXPECT_EQ(*path, want.string());
  EXPECT_EQ(base::fs::ReadFile(want).value(), RenderNote(inc));
  // The link carries the path relative to the vault, with "/" escaped as %2F, and the vault's name
  // instead of its location.
  EXPECT_EQ(ObsidianURI(*path), "obsidian://open?file=Incidents%2F" + inc.ID + ".md&vault=TALMOVault");

  globalconfig::Global().Set("obsidian.vault_path", (tmp.path() / "My Notes").string());
  globalconfig::Global().Set("obsidian.vault_name", "My Notes & more");
  path = WriteToVault(inc);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (tmp.path() / "My Notes" / "Incidents" / (inc.ID + ".md")).string());
  // The name comes from its own setting, not from the folder. A space becomes "+" and "&" becomes
  // %26, since a bare "&" would start another parameter.
  EXPECT_EQ(ObsidianURI(*path), "obsidian://open?file=Incidents%2F" + inc.ID + ".md&vault=My+Notes+%26+more");
  // The number of ".." steps equals the vault's depth. A vault at /tmp/x/My Notes is three levels
  // down, hence three; a deeper temporary root would change the expected text.
  EXPECT_EQ(ObsidianURI("/elsewhere/n.md"), "obsidian://open?file=..%2F..%2F..%2Felsewhere%2Fn.md&vault=My+Notes+%26+more")
      << "a relative path is still given when the note lies outside the vault";

  // The vault folder cannot be made: the error comes back.
  std::ofstream(tmp.path() / "file") << "x";
  // A regular file stands where the vault folder should be, so no Incidents folder can be made
  // below it.
  globalconfig::Global().Set("obsidian.vault_path", (tmp.path() / "file").string());
  EXPECT_FALSE(WriteToVault(inc).has_value());
}

TEST_F(IncidentTest, OpenHandsTheLinkToTheOpener) {
  std::vector<std::string> got;
  SetURIOpener([&](const std::string& uri) { got.push_back(uri); });
  // The note itself does not exist: the link is built from the path alone.
  OpenInObsidian((tmp.path() / "home" / "Documents" / "TALMOVault" / "Incidents" / "INC-1.md").string());
  EXPECT_EQ(got, (std::vector<std::string>{"obsidian://open?file=Incidents%2FINC-1.md&vault=TALMOVault"}));
}

// The default opener starts xdg-open with the link as its one argument ("&" and all) and does not
// wait for it; the fake opener reports through a FIFO, which the test reads as soon as it is written.
TEST_F(IncidentTest, DefaultOpenerPassesTheLinkAsOneArgument) {
  stdfs::path fifo = tmp.path() / "opened";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testsupport::FakeExecDir fakes;
  // The shell's printf repeats its format for each argument, so the fake writes the argument count
  // and then each argument, all ended by "|". A link split at "&", ";" or a space would change the
  // count or the text.
  fakes.Add("xdg-open", {.script = "printf '%s|' \"$#\" \"$@\" > " + testsupport::ShellQuote(fifo.string())});
  env.Set("PATH", fakes.PathValue());
  // Opening for reading without blocking succeeds before there is a writer. A blocking open would
  // wait here for an opener that is started only further down.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  OpenWithXdgOpen("obsidian://open?file=a%2Fb.md&vault=V; rm -rf x");
  std::string got;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read that yields nothing means two things: before any data the writer has yet to come,
    // after some data it has closed its end and the message is complete.
    if (n <= 0) {
      if (!got.empty()) break;
      continue;  // the writer has not opened the FIFO yet
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "1|obsidian://open?file=a%2Fb.md&vault=V; rm -rf x|");
}

}  // namespace
}  // namespace talmo::incident
