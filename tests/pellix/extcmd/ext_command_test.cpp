/*
 * Runs the extension subcommands (list, doctor, logs, enable, disable, remove, install) against a
 * temporary tree with a global and a project scope, and compares the captured output, error texts
 * and files left on disk. A run gives a result inside an optional: the outer layer tells whether
 * the words were an extension command, the inner one whether it succeeded. Some tests start real
 * programs such as sh and git, while others put fake ones on PATH to inspect the arguments they
 * receive. Streams collect text across runs, so a test calls Clear before checking the next output
 * exactly.
 */
#include "pellix/extcmd/ext_command.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "ext_test_env.h"
#include "support/fake_exec.h"

namespace pellix::extcmd {
namespace {

using testing::ExtTestEnv;
namespace stdfs = std::filesystem;

// The framework builds a new fixture for each test, so no test sees the extensions or output of
// another.
class ExtCommandTest : public ::testing::Test {
 protected:
  ExtTestEnv t;
};

TEST_F(ExtCommandTest, UsageAndUnknownWords) {
  // An empty outer value means these words do not belong to the extension command, so the caller
  // can handle them otherwise.
  EXPECT_FALSE(runExtCommandWith({"update"}, "1.0.0", t.env).has_value());
  auto bare = t.Run({});
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ(t.err.str(), ExtUsageText());
  t.Clear();
  auto bad = t.Run({"frobnicate", "x"});
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(bad->error().Text(), "unknown ext subcommand: frobnicate");
  // An unknown word prints the usage as well as returning an error.
  EXPECT_EQ(t.err.str(), ExtUsageText());
}

TEST_F(ExtCommandTest, ListShowsDecodableManifestsOfBothScopes) {
  ASSERT_TRUE(t.Run({"list"})->has_value());
  // With nothing installed, list writes this hint to the error stream and leaves the output empty;
  // doctor writes the same hint to the output.
  EXPECT_EQ(t.err.str(),
            "no extensions installed\nsee docs/extensions.md to write your own, or `pellix ext install <path|url>`\n");
  EXPECT_EQ(t.out.str(), "");
  t.Clear();
  // Folder and manifest names differ on purpose, so the table shows that the name column comes
  // from the manifest. The undecodable manifest is left out of the list without failing it, and
  // the extra word after "list" is ignored.
  t.Write(t.Global("b") / "extension.json", R"({"name":"beta","version":"1.2","language":"go","exec":"x"})");
  t.Write(t.Global("a") / "extension.json", R"({"name":"alpha","enabled":false})");
  t.Write(t.Global("broken") / "extension.json", "{not json");
  t.Write(t.Project("p") / "extension.json", R"({"name":"proj"})");
  ASSERT_TRUE(t.Run({"list", "extra"})->has_value());
  // Project rows come before global ones. A missing version or language shows as "-", and a
  // manifest without "enabled" counts as enabled.
  EXPECT_EQ(t.out.str(),
            "scope         name                  version     enabled   language    dir\n"
            "project       proj                  -           yes       -           " + t.Project("p").string() + "\n"
            "global        alpha                 -           no        -           " + t.Global("a").string() + "\n"
            "global        beta                  1.2         yes       go          " + t.Global("b").string() + "\n");
}

TEST_F(ExtCommandTest, DoctorReportsEveryDirectoryAndNeverFails) {
  ASSERT_TRUE(t.Run({"doctor"})->has_value());
  EXPECT_EQ(t.out.str(),
            "no extensions installed\nsee docs/extensions.md to write your own, or `pellix ext install <path|url>`\n");
  t.Clear();
  // A running extension that says hello and ready.
  const stdfs::path script = t.root() / "good.sh";
  // Greets, waits for one line from the host, reports ready, then keeps reading until its input
  // closes. Without the last loop it would exit at once instead of staying up as a running
  // extension.
  t.Write(script,
          "echo '{\"type\":\"hello\",\"name\":\"good\",\"version\":\"1\"}'\n"
          "read -r ack\n"
          "echo '{\"type\":\"ready\"}'\n"
          "while read -r line; do :; done\n");
  // The script is passed as an argument to sh, so it needs no execute permission.
  t.Write(t.Global("good") / "extension.json",
          R"({"name":"good","version":"0.3","exec":"/bin/sh","args":[")" + script.string() + R"("]})");
  // The same name in both scopes: the project directory wins even though it is not trusted enough
  // to be started, so the global one does not run in its place.
  t.Write(t.Global("dup") / "extension.json", R"({"name":"dup","exec":"/bin/true"})");
  t.Write(t.Project("dup") / "extension.json", R"({"name":"dup","exec":"/bin/true"})");
  t.Write(t.Global("look") / "theme.json", "{}");
  t.Write(t.Global("look") / "extension.json", R"({"name":"look"})");
  t.Write(t.Global("nameless") / "extension.json", R"({"exec":"run"})");
  t.Write(t.Global("off") / "extension.json", R"({"name":"off","exec":"/bin/true","enabled":false})");
  // Cut-off JSON gives a parse error, while the folder created next has no manifest at all and
  // gets a different message.
  t.Write(t.Global("bad") / "extension.json", "[1");
  stdfs::create_directories(t.Global("empty"));
  const std::string logs = (t.root() / "home" / "logs").string();
  // The run succeeds although several extensions are broken; problems appear in the report, not in
  // the result.
  ASSERT_TRUE(t.Run({"doctor"})->has_value());
  const std::string out = t.out.str();
  // Looks for a block anywhere in the output, so the order of extensions is not fixed here, but
  // the lines inside one block must follow each other exactly.
  auto has = [&](const std::string& block) {
    EXPECT_NE(out.find(block), std::string::npos) << "missing:\n" << block << "\nin:\n" << out;
  };
  EXPECT_TRUE(out.starts_with("pellix extension doctor\n\n")) << out;
  // The untrusted project extension is not started; the global one of its name is shadowed.
  has("dup [project] not loaded (" + t.Project("dup").string() + ")\n  exec: /bin/true\n  log: " + logs +
      "/ext-dup.log\n");
  has("dup [global] shadowed (" + t.Global("dup").string() +
      ")\n  note: skipped because a higher-priority extension directory with this name wins\n  exec: /bin/true\n");
  // Stops after the prefix, so the JSON parser's own wording is not fixed.
  has("bad [global] error (" + t.Global("bad").string() + ")\n  error: parse manifest: ");
  has("empty [global] error (" + t.Global("empty").string() + ")\n  error: missing extension.json\n");
  has("good [global] ok (" + t.Global("good").string() + ")\n  version: 0.3\n  exec: /bin/sh\n  log: " + logs +
      "/ext-good.log\n");
  has("look [global] theme-only (" + t.Global("look").string() + ")\n  type: theme-only\n");
  // Without a name in the manifest, the log file is named after the directory.
  has("nameless [global] error (" + t.Global("nameless").string() + ")\n  log: " + logs +
      "/ext-nameless.log\n  error: manifest: name is required\n");
  has("off [global] disabled (" + t.Global("off").string() + ")\n  note: disabled in extension.json\n");
  has("load errors:\n  ! " + t.Project("dup").string() + ": untrusted project extension");
}

TEST_F(ExtCommandTest, DoctorRowForHostDiagnostics) {
  // The row is printed from hand-made data, so states that are hard to reach with a real process
  // can be checked without starting one.
  extDoctorStaticRow r{.Scope = "global", .Name = "x", .Dir = "/d", .Exec = "run"};
  ExtensionDiagnostic d;
  d.Ready = true;
  d.LogPath = "/l";
  d.Commands = {{"go", true}, {"stop", false}};
  d.Tools = {{"grep", true}};
  // A message turns an otherwise ready extension into "warning". The false flag on "stop" prints
  // as shadowed.
  d.Messages = {"slow start"};
  std::ostringstream w;
  printExtDoctorRow(w, r, &d, t.env);
  EXPECT_EQ(w.str(),
            "x [global] warning (/d)\n  exec: run\n  log: /l\n  commands:\n    /go (active)\n    /stop (shadowed)\n"
            "  tools:\n    grep (active)\n  warning: slow start\n");
  struct Case {
    bool ready, auto_ready, timed_out;
    const char* status;
  };
  // With no messages set, the flags alone decide the status: auto-ready takes precedence over
  // plain ready, and a timeout is told apart from an extension that is merely not ready.
  for (const Case c : {Case{false, false, true, "ready-timeout"}, Case{true, true, false, "auto-ready"},
                       Case{false, false, false, "not ready"}}) {
    ExtensionDiagnostic e;
    e.Ready = c.ready;
    e.AutoReady = c.auto_ready;
    e.ReadyTimedOut = c.timed_out;
    std::ostringstream line;
    printExtDoctorRow(line, r, &e, t.env);
    EXPECT_TRUE(line.str().starts_with(std::string("x [global] ") + c.status + " (/d)\n")) << line.str();
  }
}

TEST_F(ExtCommandTest, Logs) {
  auto none = t.Run({"logs"});
  EXPECT_EQ(none->error().Text(), "usage: pellix ext logs <name> [-f]");
  const std::string path = (t.root() / "home" / "logs" / "ext-good.log").string();
  auto missing = t.Run({"logs", "good"});
  EXPECT_EQ(missing->error().Text(), "no log for \"good\" at " + path);
  auto escape = t.Run({"logs", "../../etc"});
  // The name is rejected before any log path is reported, unlike the valid but missing "good"
  // above.
  EXPECT_EQ(escape->error().Text(), "invalid extension name \"../../etc\"");
  // The log holds what the extension printed: it is shown only through the sanitiser.
  t.Write(path, "line one\x1b]0;title\x07\nline \x1b[1mtwo\x1b[0m\n");
  ASSERT_TRUE(t.Run({"logs", "good"})->has_value());
  // The sequence that sets the terminal title is removed, while the bold and reset codes stay.
  EXPECT_EQ(t.out.str(), "line one\nline \x1b[1mtwo\x1b[0m\n");

  // Following hands the file to tail; its output and result come through.
  talmo::testsupport::FakeExecDir fakes;
  // The fake prints a clear-screen sequence and exits with 3, so one run shows both that followed
  // output is filtered and that the exit status becomes the error.
  fakes.Add("tail", talmo::testsupport::FakeProgram{.exit_status = 3, .stdout_text = "followed\x1b[2J\n"});
  talmo::testsupport::ScopedEnv on_path("PATH", fakes.PathValue());
  t.Clear();
  // The stray "x" is ignored, and the flag is found after it.
  auto follow = t.Run({"logs", "good", "x", "--follow"});
  ASSERT_FALSE(follow->has_value());
  EXPECT_EQ(follow->error().Text(), "exit status 3");
  EXPECT_EQ(t.out.str(), "followed\n");
  auto calls = fakes.Calls("tail");
  ASSERT_EQ(calls.size(), 1u);
  // With -F, tail follows the name rather than the open file, so it carries on when the log is
  // replaced.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-F", path}));
}

TEST_F(ExtCommandTest, DisableRewritesTheManifestSortedAndIndented) {
  // Keys are out of order at two depths, one object sits inside an array, and a string holds
  // characters that get escaped, so the rewrite has to handle all of these. Keys the command has
  // no use for, such as "zeta", must survive.
  t.Write(t.Global("a") / "extension.json",
          R"({"name":"a","exec":"run","zeta":[1,{"y":2,"x":"<&>"}],"alpha":{"b":2,"a":1},"enabled":true})");
  // Read before the command runs, to compare the inode afterwards.
  struct stat before {};
  ASSERT_EQ(::stat((t.Global("a") / "extension.json").c_str(), &before), 0);
  ASSERT_TRUE(t.Run({"disable", "a"})->has_value());
  EXPECT_EQ(t.err.str(), "disabled a\n");
  EXPECT_EQ(t.Read(t.Global("a") / "extension.json"),
            "{\n"
            "  \"alpha\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"enabled\": false,\n"
            "  \"exec\": \"run\",\n"
            "  \"name\": \"a\",\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"\\u003c\\u0026\\u003e\",\n"
            "      \"y\": 2\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((t.Global("a") / "extension.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Replaced by a rename, never rewritten in place: a reader sees the old or the new manifest.
  EXPECT_NE(st.st_ino, before.st_ino);
  // Nothing else is left in the directory (the rewrite went through a temporary file).
  EXPECT_EQ(std::distance(stdfs::directory_iterator(t.Global("a")), stdfs::directory_iterator()), 1);
  t.Clear();
  ASSERT_TRUE(t.Run({"enable", "a"})->has_value());
  EXPECT_EQ(t.err.str(), "enabled a\n");
  EXPECT_NE(t.Read(t.Global("a") / "extension.json").find("\"enabled\": true"), std::string::npos);

  EXPECT_EQ(t.Run({"enable"})->error().Text(), "usage: pellix ext enable <name>");
  EXPECT_EQ(t.Run({"disable", "nope"})->error().Text(), "extension \"nope\" not found");
  EXPECT_EQ(t.Run({"disable", ".."})->error().Text(), "invalid extension name \"..\"");
  // An array is valid JSON but not an object with an "enabled" key, so the command fails and must
  // leave the file as it was.
  t.Write(t.Project("p") / "extension.json", "[]");
  EXPECT_TRUE(t.Run({"disable", "p"})->error().Text().starts_with("parse manifest")) << t.Run({"disable", "p"})->error().Text();
  EXPECT_EQ(t.Read(t.Project("p") / "extension.json"), "[]");
}

TEST_F(ExtCommandTest, RemoveAsksUnlessToldYes) {
  t.Write(t.Global("a") / "extension.json", R"({"name":"a"})");
  // Even "yes" counts as a refusal: just the single letter y is accepted. Declining is not an
  // error, so the run still succeeds.
  for (const char* answer : {"yes\n", "\n", "n\n"}) {
    t.Clear();
    // Reading to the end of the previous answer can leave the stream in an end-of-file state, and
    // str() replaces the text without resetting it.
    t.in.clear();
    t.in.str(answer);
    ASSERT_TRUE(t.Run({"remove", "a"})->has_value());
    EXPECT_EQ(t.err.str(), "remove " + t.Global("a").string() + " ? [y/N] aborted\n") << answer;
    EXPECT_TRUE(stdfs::exists(t.Global("a")));
  }
  t.Clear();
  t.in.clear();
  // Spaces around the answer and its case do not matter.
  t.in.str("  Y \n");
  ASSERT_TRUE(t.Run({"rm", "a"})->has_value());
  EXPECT_EQ(t.err.str(), "remove " + t.Global("a").string() + " ? [y/N] removed " + t.Global("a").string() + "\n");
  EXPECT_FALSE(stdfs::exists(t.Global("a")));

  t.Write(t.Project("p") / "extension.json", R"({"name":"p"})");
  // The flag may follow the name. It skips the question, so no new input is supplied.
  ASSERT_TRUE(t.Run({"remove", "p", "-y"})->has_value());
  EXPECT_FALSE(stdfs::exists(t.Project("p")));
  EXPECT_EQ(t.Run({"remove"})->error().Text(), "usage: pellix ext remove <name> [--yes]");
  EXPECT_EQ(t.Run({"remove", "a/../.."})->error().Text(), "invalid extension name \"a/../..\"");
}

TEST_F(ExtCommandTest, InstallFromALocalDirectory) {
  const stdfs::path src = t.root() / "src" / "myext";
  t.Write(src / "extension.json", R"({"name":"myext","exec":"bin/run"})");
  t.Write(src / "bin" / "run", "#!/bin/sh\n");
  ::chmod((src / "bin" / "run").c_str(), 0755);
  // The rules drop debug.log and the whole build folder, while the last one brings keep.log back
  // after "*.log" excluded it. The .git folder is left out too, although no rule names it.
  t.Write(src / ".gitignore", "*.log\nbuild/\n!keep.log\n");
  t.Write(src / "debug.log", "x");
  t.Write(src / "keep.log", "kept");
  t.Write(src / "build" / "out.o", "x");
  t.Write(src / ".git" / "HEAD", "ref: refs/heads/main\n");
  // The relative target still resolves after the copy, because the link and bin/run keep their
  // places relative to each other. The link must be copied as a link, not as the file it points
  // to.
  stdfs::create_symlink("bin/run", src / "link");

  ASSERT_TRUE(t.Run({"install", src.string()})->has_value());
  EXPECT_EQ(t.err.str(), "installed " + t.Global("myext").string() + "\n");
  std::vector<std::string> copied;
  for (auto it = stdfs::recursive_directory_iterator(t.Global("myext")); it != stdfs::recursive_directory_iterator(); ++it) {
    copied.push_back(it->path().lexically_relative(t.Global("myext")).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{".gitignore", "bin", "bin/run", "extension.json", "keep.log", "link"}));
  struct stat st {};
  ASSERT_EQ(::stat((t.Global("myext") / "bin" / "run").c_str(), &st), 0);
  // The execute permission has to survive the copy, or the extension could not be started from
  // "exec".
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(stdfs::is_symlink(t.Global("myext") / "link"));
  EXPECT_EQ(stdfs::read_symlink(t.Global("myext") / "link"), "bin/run");
  // The copy was staged beside it and renamed into place: nothing else is left there.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(t.Global("myext").parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"myext"});

  // A second install of the same name copies nothing.
  t.Write(src / "new.txt", "x");
  // The source now holds one more file, which would show up in the destination if the second
  // install merged into the existing copy.
  auto again = t.Run({"install", src.string()});
  EXPECT_EQ(again->error().Text(), "destination " + t.Global("myext").string() + " already exists; remove it first");
  EXPECT_FALSE(stdfs::exists(t.Global("myext") / "new.txt"));

  t.Write(t.root() / "plain" / "README", "x");
  EXPECT_EQ(t.Run({"install", (t.root() / "plain").string()})->error().Text(), "source lacks extension.json");
  EXPECT_EQ(t.Run({"install", (t.root() / "plain" / "README").string()})->error().Text(),
            "not a directory: " + (t.root() / "plain" / "README").string());
  // Only the start is compared, leaving the rest of the message open.
  EXPECT_TRUE(t.Run({"install", (t.root() / "nowhere").string()})->error().Text().starts_with("stat "));
  EXPECT_EQ(t.Run({"install"})->error().Text(), "usage: pellix ext install <path|git-url>");
}

TEST_F(ExtCommandTest, InstallFromALocalGitRepository) {
  const stdfs::path work = t.root() / "work";
  t.Write(work / "extension.json", R"({"name":"gx","exec":"run"})");
  t.Git(work, {"init", "-q"});
  t.Git(work, {"add", "."});
  t.Git(work, {"commit", "-q", "-m", "first"});
  // A bare clone with a name ending in ".git" takes the git route even though it is a local path.
  // Dropping the ending gives the folder name, so gx.git installs as "gx".
  t.Git(t.root(), {"clone", "-q", "--bare", work.string(), (t.root() / "gx.git").string()});
  ASSERT_TRUE(t.Run({"install", (t.root() / "gx.git").string()})->has_value()) << t.err.str();
  EXPECT_EQ(t.Read(t.Global("gx") / "extension.json"), R"({"name":"gx","exec":"run"})");
  // Unlike a copied directory, a cloned one keeps its .git folder.
  EXPECT_TRUE(stdfs::exists(t.Global("gx") / ".git"));

  // A repository without a manifest leaves nothing behind.
  const stdfs::path bare = t.root() / "work2";
  t.Write(bare / "README", "x");
  t.Git(bare, {"init", "-q"});
  t.Git(bare, {"add", "."});
  t.Git(bare, {"commit", "-q", "-m", "first"});
  t.Git(t.root(), {"clone", "-q", "--bare", bare.string(), (t.root() / "nomani.git").string()});
  auto r = t.Run({"install", (t.root() / "nomani.git").string()});
  // The manifest can be checked only once the clone has landed, so a failed check has to remove
  // the folder again.
  EXPECT_EQ(r->error().Text(), "installed dir lacks extension.json; aborted and rolled back");
  EXPECT_FALSE(stdfs::exists(t.Global("nomani")));
  auto failed = t.Run({"install", (t.root() / "absent.git").string()});
  // The exit number is left open; the clone's failure must be reported and no folder may remain.
  EXPECT_TRUE(failed->error().Text().starts_with("git clone: exit status")) << failed->error().Text();
  EXPECT_FALSE(stdfs::exists(t.Global("absent")));
}

TEST_F(ExtCommandTest, GitNeverTakesTheSourceForAnOption) {
  talmo::testsupport::FakeExecDir fakes;
  // This git succeeds without creating anything, which is why the accepted install below ends with
  // the missing manifest error. What matters is the recorded call.
  fakes.Add("git", 0);
  talmo::testsupport::ScopedEnv path("PATH", fakes.PathValue());
  auto refused = t.Run({"install", "--upload-pack=touch /tmp/pwned;.git"});
  EXPECT_EQ(refused->error().Text(), "invalid source \"--upload-pack=touch /tmp/pwned;.git\": it must not begin with \"-\"");
  // The source is refused before git is started at all.
  EXPECT_TRUE(fakes.Calls("git").empty());

  const std::string src = "https://example.invalid/owner/tool.git";
  auto r = t.Run({"install", src});
  EXPECT_EQ(r->error().Text(), "installed dir lacks extension.json; aborted and rolled back");
  auto calls = fakes.Calls("git");
  ASSERT_EQ(calls.size(), 1u);
  // The "--" ends the options, so whatever follows is taken as source and destination. The setting
  // turns off git's "ext" transport, which runs a command named in the URL, and a depth of 1
  // fetches just the latest commit.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-c", "protocol.ext.allow=never", "clone", "--depth", "1", "--",
                                                     src, t.Global("tool").string()}));
  // Removing ".git" from the last part leaves nothing to name the folder after.
  EXPECT_EQ(t.Run({"install", "https://example.invalid/.git"})->error().Text(),
            "cannot derive extension name from \"https://example.invalid/.git\"");
}

}  // namespace
}  // namespace pellix::extcmd
