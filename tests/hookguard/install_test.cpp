// The hook stanza and merging it into settings files: new, shared, already wired, damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "hookguard/install.h"

namespace talmo::hookguard {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kExe = "/opt/talmo/bin/talmo";
constexpr const char* kCommand = "'/opt/talmo/bin/talmo' hook claude-code";

std::string Read(const stdfs::path& p) {
  auto r = base::fs::ReadFile(p);
  return r ? *r : "<unreadable>";
}

void Write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One matcher group holding one command hook, at the indentation of an event's entries under a
// file's top-level "hooks" member; Entry is ours (matcher "*").
std::string Group(const std::string& matcher, const std::string& command) {
  return "      {\n"
         "        \"matcher\": \"" + matcher + "\",\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"type\": \"command\",\n"
         "            \"command\": \"" + command + "\"\n"
         "          }\n"
         "        ]\n"
         "      }";
}

std::string Entry(const std::string& command) { return Group("*", command); }

TEST(InstallTest, HookCommandLineQuotesThePath) {
  EXPECT_EQ(HookCommandLine("/usr/local/bin/talmo"), "'/usr/local/bin/talmo' hook claude-code");
  EXPECT_EQ(HookCommandLine(""), "'talmo' hook claude-code");
  EXPECT_EQ(HookCommandLine("/home/a b/talmo"), "'/home/a b/talmo' hook claude-code");
  EXPECT_EQ(HookCommandLine("/tmp/x;rm -rf ~/it's"), "'/tmp/x;rm -rf ~/it'\\''s' hook claude-code");
  EXPECT_EQ(HookCommandLine("/a/$(id)"), "'/a/$(id)' hook claude-code");
}

TEST(InstallTest, Snippet) {
  auto s = InstallSnippet(kExe);
  ASSERT_TRUE(s.has_value());
  const std::string hook =
      "      {\n"
      "        \"matcher\": \"*\",\n"
      "        \"hooks\": [\n"
      "          {\n"
      "            \"type\": \"command\",\n"
      "            \"command\": \"'/opt/talmo/bin/talmo' hook claude-code\"\n"
      "          }\n"
      "        ]\n"
      "      }\n";
  EXPECT_EQ(*s, "{\n  \"hooks\": {\n    \"PostToolUse\": [\n" + hook + "    ],\n    \"PreToolUse\": [\n" + hook +
                    "    ]\n  }\n}");
}

// The flags given to `hook install` are written into the installed command, each value one
// single-quoted word joined to its flag, so no value can become a second flag or a command.
TEST(InstallTest, GivenFlagsGoIntoTheCommandShellQuoted) {
  HookFlags all;
  all.server_url = "https://policy.example:8443/x y";
  all.policy_id = "team's";
  all.node_id = "-n1;id";
  all.fail_open = true;
  EXPECT_EQ(HookCommandLine(kExe, all),
            "'/opt/talmo/bin/talmo' hook claude-code --server-url='https://policy.example:8443/x y' "
            "--policy-id='team'\\''s' --node-id='-n1;id' --fail-open");
  HookFlags closed;
  closed.fail_open = false;
  EXPECT_EQ(HookCommandLine(kExe, closed), "'/opt/talmo/bin/talmo' hook claude-code --fail-open=false");
  HookFlags empty_url;
  empty_url.server_url = "";
  EXPECT_EQ(HookCommandLine(kExe, empty_url), "'/opt/talmo/bin/talmo' hook claude-code --server-url=''");

  HookFlags some;
  some.server_url = "http://127.0.0.1:9000";
  some.fail_open = true;
  auto s = InstallSnippet(kExe, some);
  ASSERT_TRUE(s.has_value());
  const std::string hook =
      Entry("'/opt/talmo/bin/talmo' hook claude-code --server-url='http://127.0.0.1:9000' --fail-open") + "\n";
  EXPECT_EQ(*s, "{\n  \"hooks\": {\n    \"PostToolUse\": [\n" + hook + "    ],\n    \"PreToolUse\": [\n" + hook +
                    "    ]\n  }\n}");
}

class MergeTest : public ::testing::Test {
 protected:
  stdfs::path settings() const { return tmp.path() / "proj" / ".claude" / "settings.json"; }
  base::fs::TempDir tmp{"hookguard-install"};
};

TEST_F(MergeTest, NewFileAndDirectories) {
  auto changed = MergeIntoSettings(settings(), kExe);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_TRUE(*changed);
  const std::string entry = Entry(kCommand);
  // A new file: the events in the order they are added, and a final line feed.
  EXPECT_EQ(Read(settings()), "{\n  \"hooks\": {\n    \"PreToolUse\": [\n" + entry + "\n    ],\n    \"PostToolUse\": [\n" +
                                  entry + "\n    ]\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Twice: nothing to do, the file stays byte for byte.
  const std::string before = Read(settings());
  auto again = MergeIntoSettings(settings(), kExe);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(Read(settings()), before);

  // The program moved: its new path is not ours yet, so a second entry is added.
  ASSERT_TRUE(*MergeIntoSettings(settings(), "/usr/bin/talmo"));
  EXPECT_NE(Read(settings()).find(Entry("'/usr/bin/talmo' hook claude-code")), std::string::npos);
}

TEST_F(MergeTest, ExistingSettingsKeepTheirOrderAndEnding) {
  // A committed settings file changes only by our entries: member order and the final line feed
  // stay as they were.
  Write(settings(),
        R"({"model": "x", "big": 9007199254740993, "neg": -12, "ratio": 1.50, "html": "<a&b>",
            "hooks": {"Stop": [1], "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "other-guard"}]}]},
            "after": true})"
        "\n");
  ::chmod(settings().c_str(), 0600);
  ASSERT_TRUE(*MergeIntoSettings(settings(), kExe));
  const std::string entry = Entry(kCommand);
  EXPECT_EQ(Read(settings()),
            "{\n"
            "  \"model\": \"x\",\n"
            "  \"big\": 9007199254740993,\n"
            "  \"neg\": -12,\n"
            "  \"ratio\": 1.5,\n"
            "  \"html\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"hooks\": {\n"
            "    \"Stop\": [\n"
            "      1\n"
            "    ],\n"
            "    \"PreToolUse\": [\n"
            "      {\n"
            "        \"matcher\": \"Bash\",\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"other-guard\"\n"
            "          }\n"
            "        ]\n"
            "      },\n" + entry + "\n"
            "    ],\n"
            "    \"PostToolUse\": [\n" + entry + "\n"
            "    ]\n"
            "  },\n"
            "  \"after\": true\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's mode is kept
}

TEST_F(MergeTest, PartlyWiredAndReplacedShapes) {
  // Wired for PreToolUse only (in the unquoted form an earlier version wrote, with a path that
  // needs quoting now): only PostToolUse gets an entry.
  const std::string exe = "/home/a b/talmo";
  Write(settings(), R"({"hooks": {"PreToolUse": [{"matcher": "x", "hooks": [{"type": "command", "command": "/home/a b/talmo hook claude-code"}]}]}})");
  ASSERT_TRUE(*MergeIntoSettings(settings(), exe));
  const std::string text = Read(settings());
  EXPECT_EQ(text.find("'/home/a b/talmo' hook claude-code"), text.rfind("'/home/a b/talmo' hook claude-code"));
  EXPECT_LT(text.find("PreToolUse"), text.find("PostToolUse"));
  EXPECT_LT(text.find("PostToolUse"), text.find("'/home/a b/talmo' hook claude-code"));
  EXPECT_FALSE(text.ends_with('\n'));  // the file had no final line feed: none is added
  EXPECT_FALSE(*MergeIntoSettings(settings(), exe));

  // "hooks" of the wrong type, and events of the wrong type, are replaced.
  for (const std::string content : {R"({"hooks": "none"})", R"({"hooks": {"PreToolUse": {}, "PostToolUse": 3}})"}) {
    Write(settings(), content);
    ASSERT_TRUE(*MergeIntoSettings(settings(), kExe)) << content;
    const std::string entry = Entry(kCommand);
    EXPECT_EQ(Read(settings()), "{\n  \"hooks\": {\n    \"PreToolUse\": [\n" + entry +
                                    "\n    ],\n    \"PostToolUse\": [\n" + entry + "\n    ]\n  }\n}");
  }
}

// Installing again with other flags changes our entry in place: an event never runs two of our
// hooks (one failing closed, one open). Other commands' entries stay as they are.
TEST_F(MergeTest, OtherFlagsChangeOurEntryInPlace) {
  Write(settings(), R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "other-guard --fail-open"}]}]}})");
  ASSERT_TRUE(*MergeIntoSettings(settings(), kExe));
  HookFlags open;
  open.fail_open = true;
  open.server_url = "http://127.0.0.1:9000";
  const std::string command = "'/opt/talmo/bin/talmo' hook claude-code --server-url='http://127.0.0.1:9000' --fail-open";
  ASSERT_TRUE(*MergeIntoSettings(settings(), kExe, open));
  const std::string entry = Entry(command);
  EXPECT_EQ(Read(settings()),
            "{\n"
            "  \"hooks\": {\n"
            "    \"PreToolUse\": [\n" +
                Group("Bash", "other-guard --fail-open") + ",\n" + entry + "\n"
            "    ],\n"
            "    \"PostToolUse\": [\n" + entry + "\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_FALSE(*MergeIntoSettings(settings(), kExe, open));
  // Back to the defaults: the bare command again, still one entry per event.
  ASSERT_TRUE(*MergeIntoSettings(settings(), kExe));
  const std::string text = Read(settings());
  EXPECT_EQ(text.find("claude-code --"), std::string::npos) << text;
  EXPECT_NE(text.find("other-guard --fail-open"), std::string::npos);
  size_t ours = 0;
  for (size_t at = text.find(kCommand); at != std::string::npos; at = text.find(kCommand, at + 1)) ++ours;
  EXPECT_EQ(ours, 2u) << text;
}

TEST_F(MergeTest, DamagedFilesAreLeftAlone) {
  for (const std::string content : {"", "[]", "null", "{\"a\":", "{} {}"}) {
    Write(settings(), content);
    auto r = MergeIntoSettings(settings(), kExe);
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_EQ(r.error().Text().rfind("parse existing " + settings().string() + ": ", 0), 0u) << r.error().Text();
    EXPECT_EQ(Read(settings()), content);
  }
  stdfs::remove(settings());
  stdfs::create_directories(settings());
  auto dir = MergeIntoSettings(settings(), kExe);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text().rfind("read " + settings().string() + ": ", 0), 0u) << dir.error().Text();
}

TEST_F(MergeTest, ALinkedSettingsFileStaysALink) {
  const stdfs::path real = tmp.path() / "dotfiles" / "settings.json";
  Write(real, "{}");
  stdfs::create_directories(settings().parent_path());
  stdfs::create_symlink(real, settings());
  ASSERT_TRUE(*MergeIntoSettings(settings(), kExe));
  EXPECT_TRUE(stdfs::is_symlink(settings()));
  EXPECT_NE(Read(real).find("hook claude-code"), std::string::npos);
}

}  // namespace
}  // namespace talmo::hookguard
