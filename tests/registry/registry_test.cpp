// The agent registry file: its exact YAML form, reading what people write by hand, the store's
// operations on disk, and where the file is looked for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "registry/store.h"
#include "support/scoped_env.h"

namespace talmo::registry {
namespace {

namespace stdfs = std::filesystem;

// Unwraps the parse result without checking it, so it is meant only for well-formed RFC 3339
// literals.
base::SysTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value().time; }

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a result
// compares directly with an octal literal such as 0600. A failed stat gives -1, which equals no
// mode.
int Mode(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Fills the record with values that strain the format: a description and a host containing colons,
// strings that look like other YAML types, and mounts given out of order.
AgentRecord Full() {
  AgentRecord r;
  r.Name = "coder";
  r.Description = "the coder: main";
  r.Type = "ssh";
  r.Path = "/usr/bin/coder";
  // Left unquoted, 42 would read back as a number and yes as a boolean in many YAML readers, so
  // the golden text has them in quotes.
  r.Args = {"--fast", "42", "yes"};
  r.Env = {"API_KEY=s3cret"};
  r.Image = "img:1";
  r.Mounts = {{"/b", "/mnt/b"}, {"/a", "/mnt/a"}};
  r.Host = "::1";
  r.Port = 2222;
  r.User = "dev";
  r.KeyPath = "~/.ssh/id";
  r.RemoteCmd = "run --all";
  r.Tags = {"x"};
  r.CreatedAt = At("2026-01-02T03:04:05Z");
  // Half a second after CreatedAt, so the golden text shows both forms of a time: no fraction at
  // all, and a fraction written as .5 without padding zeros.
  r.UpdatedAt = At("2026-01-02T03:04:05.5Z");
  return r;
}

// Pins the output byte for byte: keys in alphabetical order, four-space indentation, fields that
// were not set left out. A change in any of these would rewrite users' files differently.
TEST(RegistryFormatTest, GoldenBytes) {
  // With no agents the key stays and takes an inline empty list.
  EXPECT_EQ(EncodeFile(File{}).value(), "agents: []\n");
  AgentRecord minimal;
  minimal.Name = "m";
  minimal.Type = "local";
  // The port, the times and the empty lists do not appear, so a record with just two fields set
  // takes two lines.
  EXPECT_EQ(EncodeFile(File{{minimal}}).value(), "agents:\n    -   name: m\n        type: local\n");
  const char* want =
      "agents:\n"
      "    -   args:\n"
      "            -   \"--fast\"\n"
      "            -   \"42\"\n"
      "            -   \"yes\"\n"
      "        created_at: 2026-01-02T03:04:05Z\n"
      "        description: \"the coder: main\"\n"
      "        env:\n"
      "            -   API_KEY=s3cret\n"
      "        host: ::1\n"
      "        image: img:1\n"
      "        key_path: ~/.ssh/id\n"
      "        mounts:\n"
      "            /a: /mnt/a\n"
      "            /b: /mnt/b\n"
      "        name: coder\n"
      "        path: /usr/bin/coder\n"
      "        port: 2222\n"
      "        remote_cmd: run --all\n"
      "        tags:\n"
      "            -   x\n"
      "        type: ssh\n"
      "        updated_at: 2026-01-02T03:04:05.5Z\n"
      "        user: dev\n";
  // Encoding and decoding are both held to the same literal. A plain round trip would still pass
  // if the two sides changed their form together.
  EXPECT_EQ(EncodeFile(File{{Full()}}).value(), want);
  EXPECT_EQ(DecodeFile(want).value(), File{{Full()}});
}

// Reading is looser than writing: comments, other indentation, inline lists and maps, and unknown
// keys such as version and color are all accepted.
TEST(RegistryFormatTest, ReadsHandWrittenFiles) {
  auto f = DecodeFile(
      "# mine\n"
      "version: 2\n"
      "agents:\n"
      "  - name: a\n"
      "    type: local\n"
      "    port: 22\n"
      "    color: blue\n"
      "    args: [one, 'two, three']\n"
      "  - {name: b, type: docker, image: alpine}\n");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_EQ(f->Agents.size(), 2u);
  EXPECT_EQ(f->Agents[0].Port, 22);
  // The quotes keep the comma inside one argument, so the list has two entries and not three.
  EXPECT_EQ(f->Agents[0].Args, (std::vector<std::string>{"one", "two, three"}));
  EXPECT_EQ(f->Agents[1].Image, "alpine");
  // An empty file and an agents key without a value both count as a registry with no agents, not
  // as errors.
  EXPECT_TRUE(DecodeFile("").value().Agents.empty());
  EXPECT_TRUE(DecodeFile("agents:\n").value().Agents.empty());

  // In order: an unclosed list, a list at the top level, a scalar in place of the agent list, a
  // port that is not a number, a time that does not parse, and a map in place of args.
  for (const char* bad : {"agents: [", "- a\n- b\n", "agents: x\n", "agents:\n  - name: a\n    port: many\n",
                          "agents:\n  - created_at: yesterday\n", "agents:\n  - args: {a: b}\n"}) {
    EXPECT_FALSE(DecodeFile(bad).has_value()) << bad;
  }
}

// Found by fuzzing: a value that is not UTF-8 was written as it is and read back as other bytes.
TEST(RegistryFormatTest, RefusesToWriteWhatWouldNotReadBack) {
  // The byte e5 opens a three-byte UTF-8 sequence, but another e5 follows where a continuation
  // byte must stand, so the name is invalid.
  AgentRecord r{.Name = "n\xe5\xe5\x12ll", .Type = "ssh"};
  EXPECT_FALSE(EncodeFile(File{{r}}).has_value());
  // The name is made valid first, so the next refusal can come only from the env entry.
  r.Name = "ok";
  r.Env = {"K=\xff"};
  EXPECT_FALSE(EncodeFile(File{{r}}).has_value());
  r.Env = {};
  // Found by fuzzing too: a NUL and the noncharacter U+FFFF read back as other bytes.
  for (const std::string& arg : {std::string("--a\0b", 5), std::string("--a\xef\xbf\xbf")}) {
    // The explicit length 5 above keeps the NUL and the b after it; built from the bare literal,
    // the string would end at "--a" and be accepted.
    r.Args = {arg};
    EXPECT_FALSE(EncodeFile(File{{r}}).has_value());
  }
  r.Args = {};
  r.Env = {"K=caf\xc3\xa9 \x12"};  // UTF-8 and control characters are fine
  auto text = EncodeFile(File{{r}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(DecodeFile(*text).value(), File{{r}});
  // A fuzz finding: a trailing CR or blanks at either end came back without them.
  r.Type = "dock\r";
  r.Image = " alpine ";
  text = EncodeFile(File{{r}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(DecodeFile(*text).value(), File{{r}});
}

// Every expected value comes from Full(), apart from CWD, which nothing in the record supplies and
// which therefore stays empty.
TEST(RunnerConfigTest, CarriesLaunchSettingsOnly) {
  runner::AgentConfig c = RunnerConfig(Full());
  EXPECT_EQ(c.Name, "coder");
  EXPECT_EQ(c.Type, "ssh");
  EXPECT_EQ(c.Args, Full().Args);
  EXPECT_EQ(c.Env, Full().Env);
  EXPECT_EQ(c.Mounts, Full().Mounts);
  EXPECT_EQ(c.Port, 2222);
  EXPECT_EQ(c.KeyPath, "~/.ssh/id");
  EXPECT_EQ(c.RemoteCmd, "run --all");
  EXPECT_EQ(c.CWD, "");
}

// Gives each test its own directory and a clock that starts at a known time, so stored timestamps
// can be compared exactly.
class StoreTest : public ::testing::Test {
 protected:
  base::fs::TempDir tmp{"talmo-registry"};
  base::FakeClock clock{At("2026-03-04T05:06:07Z")};
};

// Listing succeeds with nothing in it, while looking up a name fails with a message that gives
// both the agent and the file searched.
TEST_F(StoreTest, MissingFileIsAnEmptyRegistry) {
  Store s((tmp.path() / "none.yaml").string());
  EXPECT_TRUE(s.List().value().empty());
  auto g = s.Get("coder");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Text(), "agent \"coder\" not found in " + (tmp.path() / "none.yaml").string());
}

// The prefix tells the two causes apart: a directory where the file should be fails on reading, a
// malformed file on parsing.
TEST_F(StoreTest, ReadAndParseFailuresAreNamed) {
  stdfs::create_directory(tmp.path() / "dir.yaml");
  auto r = Store((tmp.path() / "dir.yaml").string()).Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("read registry: ")) << r.error().Text();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the store opens it.
  std::ofstream(tmp.path() / "bad.yaml") << "agents: [\n";
  auto p = Store((tmp.path() / "bad.yaml").string()).Get("x");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("parse registry: ")) << p.error().Text();
}

TEST_F(StoreTest, UpsertKeepsPlaceAndFirstRegistration) {
  stdfs::path path = tmp.path() / "new" / "deeper" / "agents.yaml";
  Store s(path.string(), clock);
  // Both records are refused before anything reaches the disk. The check that the path does not
  // exist afterwards depends on these calls coming before the first successful one.
  EXPECT_EQ(s.Upsert(AgentRecord{}).error().Text(), "agent name is required");
  EXPECT_TRUE(s.Upsert(AgentRecord{.Name = "\xff"}).error().Text().starts_with("marshal registry: "));
  EXPECT_FALSE(stdfs::exists(path));

  AgentRecord a{.Name = "a", .Type = "local", .Path = "/bin/a"};
  AgentRecord b{.Name = "b", .Type = "local", .Path = "/bin/b"};
  ASSERT_TRUE(s.Upsert(a).has_value());
  ASSERT_TRUE(s.Upsert(b).has_value());
  // Without the hour's step the two stamps would be equal, and the test could not tell a kept
  // CreatedAt (05:06:07) from a renewed UpdatedAt (06:06:07).
  clock.Advance(std::chrono::hours(1));
  a.Path = "/bin/a2";
  a.CreatedAt = At("2020-01-01T00:00:00Z");  // the stored registration wins
  ASSERT_TRUE(s.Upsert(a).has_value());

  auto list = s.List().value();
  ASSERT_EQ(list.size(), 2u);
  // The updated record stays ahead of b although it was written last: an update replaces the entry
  // in its place and does not append.
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[0].Path, "/bin/a2");
  EXPECT_EQ(list[0].CreatedAt, At("2026-03-04T05:06:07Z"));
  EXPECT_EQ(list[0].UpdatedAt, At("2026-03-04T06:06:07Z"));
  EXPECT_EQ(list[1].Name, "b");
  EXPECT_EQ(s.Get("b").value().Path, "/bin/b");
}

// The records' env entries hold API keys: the file is the owner's only, in folders made private,
// also when an older, readable file is replaced.
TEST_F(StoreTest, WritesThePrivateFileAtomically) {
  stdfs::path path = tmp.path() / "cfg" / "agents.yaml";
  // The folder is made here, so this half concerns only the file's mode; further down the store
  // has to make the folder itself, and that folder's mode is checked too.
  stdfs::create_directory(tmp.path() / "cfg");
  std::ofstream(path) << "agents: []\n";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(Store(path.string(), clock).Upsert({.Name = "k", .Type = "local", .Env = {"KEY=1"}}).has_value());
  EXPECT_EQ(Mode(path), 0600);

  stdfs::path fresh = tmp.path() / "made" / "agents.yaml";
  ASSERT_TRUE(Store(fresh.string(), clock).Upsert({.Name = "k", .Type = "local"}).has_value());
  EXPECT_EQ(Mode(fresh), 0600);
  EXPECT_EQ(Mode(fresh.parent_path()), 0700);
  for (const auto& e : stdfs::directory_iterator(fresh.parent_path())) {
    EXPECT_EQ(e.path().filename(), "agents.yaml");  // no temporary file left behind
  }
}

// The environment variable wins when it is not empty; otherwise the path is built from HOME. The
// working directory plays no part.
TEST_F(StoreTest, DefaultPath) {
  testsupport::ScopedEnv env;
  stdfs::path home = tmp.path() / "home";
  env.Set("HOME", home.string());
  env.Set(kRegistryEnv, (tmp.path() / "x" / "r.yaml").string());
  EXPECT_EQ(DefaultPath().value(), (tmp.path() / "x" / "r.yaml").string());  // even when missing
  // Set but empty counts the same as not set.
  env.Set(kRegistryEnv, "");
  EXPECT_EQ(DefaultPath().value(), (home / ".talmo" / "agents.yaml").string());

  // A registry inside the working directory (say, a cloned repository) is not picked on its own.
  stdfs::create_directories(tmp.path() / "repo" / "config");
  std::ofstream(tmp.path() / "repo" / "config" / "agents.yaml") << "agents: []\n";
  env.Chdir(tmp.path() / "repo");
  EXPECT_EQ(DefaultPath().value(), (home / ".talmo" / "agents.yaml").string());
}

}  // namespace
}  // namespace talmo::registry
