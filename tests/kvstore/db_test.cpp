/*
 * Checks an append-only key-value file by comparing its raw bytes with the keys a transaction
 * sees. Most tests open the database with background work off, so expiry passes, rewrites and
 * catching up happen at the point where the test calls Tick, Shrink or CatchUp. FileOps subclasses
 * make chosen file calls fail or report, and option hooks run code in the middle of a rewrite. The
 * multi-process tests fork writers and use pipes to fix the order of events, then reopen the file
 * to see what survived.
 */
#include "kvstore/db.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "kvstore/format.h"

namespace talmo::kvstore {
namespace {

using namespace std::chrono_literals;

// Encodes one set command as the engine appends it: a part count, then each part with its length.
// Set("a", "1") gives "*3", "$3", "set", "$1", "a", "$1", "1", each ended by CR LF, 27 bytes in
// all. Tests use it both to build files and to state the expected bytes.
std::string Set(std::string_view k, std::string_view v) {
  std::string out;
  AppendSet(out, k, v);
  return out;
}

// The marker text keeps a file that can't be read apart from an empty one, which some tests
// expect.
std::string ReadAll(const std::string& path) {
  auto r = base::fs::ReadFile(path);
  return r ? *r : std::string("<unreadable>");
}

// Returns void because ASSERT_TRUE needs that. A failure ends only this helper; the calling test
// goes on with the failure recorded.
void WriteRaw(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::WriteFile(path, data, 0600));
}

// Options for repeatable runs: no background work, so the file changes only through calls the test
// makes, and no delay within a rewrite.
Options Quiet() {
  Options o;
  o.background = false;
  o.rewrite_delay = 0ms;
  return o;
}

// Copies all visible keys within one read transaction, so the result is a single consistent state.
// It shows this database object's memory, which can lag behind the file when others append.
std::map<std::string, std::string> Dump(DB& db) {
  std::map<std::string, std::string> out;
  auto r = db.View([&](Tx& tx) {
    return tx.AscendKeys("*", [&](std::string_view k, std::string_view v) {
      out.emplace(k, v);
      return true;
    });
  });
  EXPECT_TRUE(r);
  return out;
}

// One key per transaction, so each successful call makes its own append.
base::Result<void> Put(DB& db, std::string_view k, std::string_view v) {
  return db.Update([&](Tx& tx) { return tx.Set(k, v); });
}

// Gives each test a fresh directory and database path, and sends the engine's log to a temporary
// file so that tests can inspect the messages.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    base::log::Default().SetOutput(log_);
  }
  void TearDown() override {
    // The logger must let go of the file before it is closed, or a later message would write to a
    // closed stream.
    base::log::Default().SetOutput(stderr);
    std::fclose(log_);
  }
  // What the engine logged so far.
  std::string Logged() {
    std::fflush(log_);
    std::string out;
    std::rewind(log_);
    // Reading on to the end matters: it leaves the position after the last message, and C allows
    // writing to follow reading directly only once the end was met.
    for (int c; (c = std::fgetc(log_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }
  // Names of the files beside the database whose names contain `part`, sorted.
  std::vector<std::string> FilesNamed(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.find(part) != std::string::npos) out.push_back(name);
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay ahead of path_, whose initializer uses it.
  base::fs::TempDir dir_{"kvtest"};
  std::string path_ = (dir_.path() / "data.db").string();
  FILE* log_ = nullptr;
};

// ---- loading ----------------------------------------------------------------------------------

TEST_F(DBTest, LoadAcceptsTheCommandForms) {
  // An hour ahead, in Unix seconds. The case that uses it writes the length as "$10", which fits
  // because such times have ten digits.
  const int64_t future = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // Raw file bytes and the keys they must yield. The deleting cases that first store "old" show
  // that a set already expired removes the earlier value as well, instead of being skipped and
  // leaving it visible. "*03" and "$003" read as plain 3.
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"plain", Set("a", "1") + Set("b", "2"), {{"a", "1"}, {"b", "2"}}},
      {"nul bytes between commands", std::string("\0\0", 2) + Set("a", "1") + std::string(1, '\0'),
       {{"a", "1"}}},
      {"empty command", "*0\r\n" + Set("a", "1"), {{"a", "1"}}},
      {"names ignore case",
       "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n*3\r\n$3\r\nSeT\r\n$1\r\nb\r\n$1\r\n2\r\n"
       "*2\r\n$3\r\nDEL\r\n$1\r\na\r\n",
       {{"b", "2"}}},
      {"flushdb any case", Set("a", "1") + "*1\r\n$7\r\nFlushDB\r\n" + Set("c", "3"), {{"c", "3"}}},
      {"values larger than the read buffer",
       Set("a", "1") + Set("big", std::string(3 << 20, 'b')) + Set("big2", std::string(5 << 20, 'c')) +
           Set("z", "2"),
       {{"a", "1"}, {"big", std::string(3 << 20, 'b')}, {"big2", std::string(5 << 20, 'c')}, {"z", "2"}}},
      {"binary value", Set("k", std::string("\r\n\0*$", 5)), {{"k", std::string("\r\n\0*$", 5)}}},
      {"empty key and value", "*3\r\n$3\r\nset\r\n$0\r\n\r\n$0\r\n\r\n", {{"", ""}}},
      {"lengths with leading zeros", "*03\r\n$003\r\nset\r\n$1\r\na\r\n$01\r\n1\r\n", {{"a", "1"}}},
      {"names are matched by their beginning",
       Set("b", "2") + "*3\r\n$5\r\nSETNX\r\n$1\r\na\r\n$1\r\n1\r\n*2\r\n$6\r\nDelete\r\n$1\r\nb\r\n",
       {{"a", "1"}}},
      {"ae in the future", "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nae\r\n$10\r\n" +
                               std::to_string(future) + "\r\n",
       {{"k", "v"}}},
      {"ae in the past deletes", Set("k", "old") +
                                     "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nAE\r\n$2\r\n10\r\n",
       {}},
      {"ex relative to the file time", "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$4\r\n3600\r\n",
       {{"k", "v"}}},
      {"ex negative deletes", Set("k", "old") +
                                  "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$2\r\n-5\r\n",
       {}},
      // Another writer keeps the relative expiry unsigned: -5 s comes out as 2^64 - 5.
      {"ex negative stored unsigned deletes",
       Set("k", "old") + Set("j", "kept") +
           "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nEX\r\n$20\r\n18446744073709551611\r\n",
       {{"j", "kept"}}},
      {"ex at the top of the unsigned range deletes",
       "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$20\r\n18446744073709551615\r\n" +
           Set("j", "kept"),
       {{"j", "kept"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(path_, c.file);
    auto db = DB::Open(path_, Quiet());
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ(Dump(**db), c.want);
    EXPECT_EQ(ReadAll(path_), c.file);  // a whole file is never changed by loading
    ASSERT_TRUE((*db)->Close());
  }
}

// "ex" counts from the file's modification time, not from the time of loading.
TEST_F(DBTest, LoadTakesExRelativeToTheFileTime) {
  // Builds a set command with a relative expiry in seconds, the form this test needs to control
  // exactly.
  const auto ex = [](std::string_view key, std::string_view secs) {
    std::string out;
    AppendCommand(out, {"set", key, "v", "ex", secs});
    return out;
  };
  // With a file time two hours (7,200 s) back, 3,600 s ran out an hour ago, while 10,800 s leaves
  // one more hour. Counted from loading, both keys would still be alive.
  WriteRaw(path_, ex("gone", "3600") + ex("kept", "10800"));
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  // Must come after the write, which sets the modification time itself, and before the open that
  // reads it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), two_hours_ago, 0), 0);
  auto db = DB::Open(path_, Quiet());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(Dump(**db), (std::map<std::string, std::string>{{"kept", "v"}}));
  // Written back as an absolute "ae" expiry when the file is rewritten.
  ASSERT_TRUE((*db)->Shrink());
  const std::string file = ReadAll(path_);
  // Only the beginning is compared, because the expiry second itself depends on when the test
  // runs.
  EXPECT_TRUE(file.starts_with("*5\r\n$3\r\nset\r\n$4\r\nkept\r\n$1\r\nv\r\n$2\r\nae\r\n$10\r\n"))
      << file;
}

TEST_F(DBTest, LoadCutsOffATruncatedLastCommandAtEveryByte) {
  // Skipped NUL bytes count: the cut lands after the last whole command, not short of it.
  const std::string first = std::string("\0\0", 2) + Set("a", "1");
  const std::string last = Set("key", "value");
  // The last command has 33 bytes, so the cuts run from 1 to 32. Lengths 0 and 33 would leave a
  // file of whole commands with nothing to cut.
  for (size_t cut = 1; cut < last.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteRaw(path_, first + last.substr(0, cut));
    auto db = DB::Open(path_, Quiet());
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ(Dump(**db), (std::map<std::string, std::string>{{"a", "1"}}));
    // Loading shortens the file on disk too; otherwise the next append would follow half a
    // command.
    EXPECT_EQ(ReadAll(path_), first);
    // Later writes follow the last whole command.
    ASSERT_TRUE(Put(**db, "b", "2"));
    ASSERT_TRUE((*db)->Close());
    EXPECT_EQ(ReadAll(path_), first + Set("b", "2"));
  }
}

// Cutting off is meant for a torn last append, but a length damaged in mid-file looks the same
// and would take every later record with it: the bytes cut off are kept in a side copy.
TEST_F(DBTest, LoadKeepsWhatItCutsOffInASideCopy) {
  const std::string first = Set("a", "1");
  std::string damaged = Set("b", std::string(200, 'x')) + Set("c", "3");
  // The length now claims 800 bytes, but fewer than 300 follow. The reader runs into the end of
  // the file while still inside "b", and the intact record for "c" is swallowed with it.
  damaged.replace(damaged.find("$200"), 4, "$800");
  // The first 20 of 27 bytes: the command stops right after its key, before the value's length.
  const std::string torn = Set("d", "4").substr(0, 20);
  struct Case {
    std::string name;
    std::string cut;
  } cases[] = {{"damaged length in mid-file", damaged}, {"torn last append", torn}};
  // These seconds are 2026-01-02 03:04:05 UTC. The fixed time makes the side copy's name,
  // nanoseconds included, predictable.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1'767'323'045) + 123456789ns));
  const std::string copy_name = "data.db.cutoff-20260102T030405.123456789Z";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so a copy left by the previous case would take the expected name.
    for (const auto& name : FilesNamed(".cutoff-")) std::filesystem::remove(dir_.path() / name);
    std::fflush(log_);
    // Empties the log between cases but does not move the stream's position, so a later message
    // may follow a run of NUL bytes. Neither the search nor the newline count below is affected.
    ASSERT_EQ(::ftruncate(::fileno(log_), 0), 0);
    WriteRaw(path_, first + c.cut);
    Options o = Quiet();
    o.clock = &clock;
    auto db = DB::Open(path_, o);
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ(Dump(**db), (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(ReadAll(path_), first);
    ASSERT_EQ(FilesNamed(".cutoff-"), std::vector<std::string>{copy_name});
    const std::string copy = (dir_.path() / copy_name).string();
    // The copy holds exactly the bytes removed, so file and copy together still make up the
    // original.
    EXPECT_EQ(ReadAll(copy), c.cut);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The copy contains database values, so it gets the same owner-only mode as the database.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string logged = Logged();
    EXPECT_NE(logged.find(copy), std::string::npos) << logged;
    // One cut gives one log line, and that line names the copy.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    ASSERT_TRUE((*db)->Close());
  }

  // A second cut in the same instant never replaces the first copy.
  WriteRaw(path_, first + torn);
  Options o = Quiet();
  o.clock = &clock;
  ASSERT_TRUE(DB::Open(path_, o));
  EXPECT_EQ(FilesNamed(".cutoff-"), (std::vector<std::string>{copy_name, copy_name + "-1"}));
  // The loop's last case was the torn append, so both copies hold the same bytes.
  EXPECT_EQ(ReadAll((dir_.path() / copy_name).string()), torn);
  EXPECT_EQ(ReadAll((dir_.path() / (copy_name + "-1")).string()), torn);
}

// Without a copy nothing is cut: the open fails and leaves the file as it was.
TEST_F(DBTest, LoadCutsNothingWhenTheSideCopyFails) {
  // Fails one chosen step of making the side copy and passes calls for other files through. Only
  // Open sees a path, so it recognises the copy by name and remembers the descriptor for Write and
  // Sync.
  struct SideCopyFails : FileOps {
    enum { kOpen, kWrite, kSync } mode = kOpen;
    int side_fd = -1;
    base::Result<int> Open(const std::string& path, int flags, int m) override {
      if (path.find(".cutoff-") == std::string::npos) return FileOps::Open(path, flags, m);
      if (mode == kOpen) return std::unexpected(base::ErrnoError("open " + path, EACCES));
      auto fd = FileOps::Open(path, flags, m);
      if (fd) side_fd = *fd;
      return fd;
    }
    base::Result<size_t> Write(int fd, std::string_view data) override {
      if (mode == kWrite && fd == side_fd) return std::unexpected(base::ErrnoError("write", ENOSPC));
      return FileOps::Write(fd, data);
    }
    base::Result<void> Sync(int fd) override {
      if (mode == kSync && fd == side_fd) return std::unexpected(base::ErrnoError("sync", EIO));
      return FileOps::Sync(fd);
    }
  };
  // One whole command followed by 9 bytes of a second, enough to make loading want to cut.
  const std::string file = Set("a", "1") + Set("b", "2").substr(0, 9);
  for (auto mode : {SideCopyFails::kOpen, SideCopyFails::kWrite, SideCopyFails::kSync}) {
    SCOPED_TRACE(mode);
    WriteRaw(path_, file);
    SideCopyFails ops;
    ops.mode = mode;
    Options o = Quiet();
    o.file_ops = &ops;
    auto db = DB::Open(path_, o);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().Text().starts_with("keep the cut-off end of the database file: "))
        << db.error().Text();
    // The torn end must still be there: with no complete, synced copy, removing it would lose the
    // only bytes.
    EXPECT_EQ(ReadAll(path_), file);
    // When writing or syncing fails the copy has already been created, so it must be removed
    // again.
    EXPECT_EQ(FilesNamed(".cutoff-"), std::vector<std::string>{});
  }
}

TEST_F(DBTest, LoadRefusesMalformedFilesAndLeavesThemUntouched) {
  const std::string good = Set("a", "1");
  // Bytes that can't be the beginning of a valid command, as opposed to a command that merely
  // stops early. In most cases a good record follows the bad bytes, so the damage isn't at the end
  // of the file. At the number limits, 18446744073709551616 is 2^64, one more than the unsigned
  // range holds, and -9223372036854775809 is one below the signed minimum.
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"stray line", good + "hello\r\n" + good},
      {"stray bytes at the end", good + "xyz"},
      {"count without CR", good + "*3\n$3\r\nset\r\n"},
      {"empty count", "*\r\n" + good},
      {"count not digits", "*3a\r\n" + good},
      {"length not digits", "*1\r\n$x\r\nset\r\n" + good},
      {"data not followed by CR LF", "*3\r\n$3\r\nsetX\r\n$1\r\nk\r\n$1\r\nv\r\n" + good},
      {"part without $", "*2\r\n#3\r\ndel\r\n$1\r\nk\r\n" + good},
      {"unknown command", "*2\r\n$3\r\nget\r\n$1\r\nk\r\n" + good},
      {"short name", "*2\r\n$2\r\nde\r\n$1\r\nk\r\n" + good},
      {"set with 4 parts", "*4\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n" + good},
      {"set with 2 parts", "*2\r\n$3\r\nset\r\n$1\r\nk\r\n" + good},
      {"del with 3 parts", "*3\r\n$3\r\ndel\r\n$1\r\nk\r\n$1\r\nv\r\n" + good},
      {"unknown expiry", "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\npx\r\n$1\r\n1\r\n" + good},
      {"expiry not a number", "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$1\r\nz\r\n" + good},
      {"count overflows", "*99999999999999999999999\r\n" + good},
      // Only an unsigned relative expiry is read past the signed range.
      {"ex past the unsigned range",
       "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$20\r\n18446744073709551616\r\n" + good},
      {"ex below the signed range",
       "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$20\r\n-9223372036854775809\r\n" + good},
      {"ex with a sign past the signed range",
       "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$21\r\n+18446744073709551611\r\n" + good},
      {"ae past the signed range",
       "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nae\r\n$20\r\n18446744073709551611\r\n" + good},
      {"expiry empty", "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$0\r\n\r\n" + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(path_, c.file);
    auto db = DB::Open(path_, Quiet());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), "invalid database");
    EXPECT_TRUE(db.error().Is(base::ErrorKind::kInvalid));
    // A refused file is left alone entirely: even the good records ahead of the damage are not
    // split off.
    EXPECT_EQ(ReadAll(path_), c.file);
  }
}

TEST_F(DBTest, OpenCreatesAPrivateFile) {
  auto db = DB::Open(path_, Quiet());
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Values may be private, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(DBTest, ConfigStartsFromTheOptionsAndRefusesNegativeLimits) {
  Options o = Quiet();
  // Each value differs from the defaults that matter here, so reading them back shows that the
  // options were applied at open.
  o.config = Config{.sync_policy = SyncPolicy::kNever, .auto_shrink_disabled = true,
                    .auto_shrink_percentage = 50, .auto_shrink_min_size = 10};
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened) << opened.error().Text();
  DB& db = **opened;
  auto config = db.ReadConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sync_policy, SyncPolicy::kNever);
  EXPECT_TRUE(config->auto_shrink_disabled);
  EXPECT_EQ(config->auto_shrink_percentage, 50);
  EXPECT_EQ(config->auto_shrink_min_size, 10);

  const std::string other = (dir_.path() / "other.db").string();
  // Both limits are tried one at a time, through SetConfig on an open database and through the
  // options of a new one.
  for (const Config& bad : {Config{.auto_shrink_percentage = -1}, Config{.auto_shrink_min_size = -1}}) {
    auto set = db.SetConfig(bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), "invalid config");
    EXPECT_EQ(db.ReadConfig()->auto_shrink_percentage, 50);  // unchanged
    Options bad_opts = Quiet();
    bad_opts.config = bad;
    auto refused = DB::Open(other, bad_opts);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "invalid config");
    // If the existence check itself fails it counts as "exists", so such an error can't pass for
    // success.
    EXPECT_FALSE(base::fs::Exists(other).value_or(true));  // refused before the file is made
  }
}

// ---- writing ----------------------------------------------------------------------------------

TEST_F(DBTest, EachChangedTransactionAppendsItsFinalState) {
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(db.SetConfig(Config{.sync_policy = SyncPolicy::kAlways}));

  ASSERT_TRUE(Put(db, "k", "v"));
  // The bytes are spelled out instead of using Set, so a mistake in the encoder can't hide by
  // appearing on both sides.
  EXPECT_EQ(ReadAll(path_), "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n");

  // Several changes of one key: only the final state is written.
  ASSERT_TRUE(db.Update([](Tx& tx) -> base::Result<void> {
    TALMO_TRY(tx.Set("x", "1"));
    TALMO_TRY(tx.Set("x", "2"));
    TALMO_TRY(tx.Delete("k"));
    return {};
  }));
  // "x" was set twice, but only the value 2 reaches the file, and the deletion of "k" comes ahead
  // of it. From here on want holds the whole expected file, growing with each transaction.
  std::string want = Set("k", "v") + "*2\r\n$3\r\ndel\r\n$1\r\nk\r\n" + Set("x", "2");
  EXPECT_EQ(ReadAll(path_), want);

  // Delete everything, then set: "flushdb" first, earlier deletes folded into it.
  ASSERT_TRUE(db.Update([](Tx& tx) -> base::Result<void> {
    TALMO_TRY(tx.Delete("x"));
    TALMO_TRY(tx.DeleteAll());
    return tx.Set("y", "3");
  }));
  // No "del" for "x" is written, since "flushdb" already removes it. "y" has to follow the flush,
  // or replaying the file would delete it.
  want += "*1\r\n$7\r\nflushdb\r\n" + Set("y", "3");
  EXPECT_EQ(ReadAll(path_), want);

  // Nothing changed, nothing written; read transactions cannot write.
  ASSERT_TRUE(db.Update([](Tx&) -> base::Result<void> { return {}; }));
  // The refusal comes from Set inside the transaction and is passed out through View.
  auto r = db.View([](Tx& tx) { return tx.Set("z", "1"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tx not writable");
  EXPECT_EQ(ReadAll(path_), want);

  ASSERT_TRUE(db.Close());
  auto again = DB::Open(path_, Quiet());
  ASSERT_TRUE(again);
  // Replaying the log gives the same state as memory had: the flush drops "k" and "x", and only
  // "y" is left.
  EXPECT_EQ(Dump(**again), (std::map<std::string, std::string>{{"y", "3"}}));
}

TEST_F(DBTest, FailedTransactionIsUndoneEntirely) {
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(Put(db, "b", "2"));
  const std::string before = ReadAll(path_);
  // Stacks the changes that are hardest to undo. "b" is deleted, flushed and set again, so undoing
  // has to bring back 2 rather than an intermediate state, while "c" must disappear. The error
  // returned by the callback is what triggers the undo.
  auto r = db.Update([](Tx& tx) -> base::Result<void> {
    TALMO_TRY(tx.Set("a", "changed"));
    TALMO_TRY(tx.Delete("b"));
    TALMO_TRY(tx.DeleteAll());
    TALMO_TRY(tx.Set("b", "after-flush"));
    TALMO_TRY(tx.Set("c", "new"));
    return base::Fail("caller gave up");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "caller gave up");
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // The append comes only after the callback succeeds, so the file shows no trace of the attempt.
  EXPECT_EQ(ReadAll(path_), before);
}

TEST_F(DBTest, GetAndDeleteReportNotFound) {
  auto db = DB::Open(path_, Quiet());
  ASSERT_TRUE(db);
  auto r = (*db)->Update([](Tx& tx) -> base::Result<void> {
    auto g = tx.Get("missing");
    EXPECT_FALSE(g);
    EXPECT_TRUE(g.error().Is(base::ErrorKind::kNotFound));
    EXPECT_EQ(g.error().Text(), "not found");
    auto d = tx.Delete("missing");
    EXPECT_FALSE(d);
    EXPECT_TRUE(d.error().Is(base::ErrorKind::kNotFound));
    // The not-found results were handled inside the callback, so the transaction itself succeeds.
    // It changed nothing, and the file stays empty.
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(ReadAll(path_), "");
}

// A file layer whose writes, syncs or truncations can be made to fail.
class FailingOps : public FileOps {
 public:
  // kWriteError writes nothing, kShortWrite writes half the data and reports that smaller count,
  // and kSyncError lets the write through and fails afterwards. The three leave none, part or all
  // of an append in the file.
  enum Mode { kNone, kWriteError, kShortWrite, kSyncError };
  Mode mode = kNone;
  bool fail_truncate = false;
  std::function<void()> before_write;  // runs once, before the next write
  base::Result<size_t> Write(int fd, std::string_view data) override {
    // The hook is cleared before it runs, so it can't fire a second time.
    if (before_write) std::exchange(before_write, nullptr)();
    if (mode == kWriteError) return std::unexpected(base::ErrnoError("write", ENOSPC));
    if (mode == kShortWrite) return FileOps::Write(fd, data.substr(0, data.size() / 2));
    return FileOps::Write(fd, data);
  }
  base::Result<void> Sync(int fd) override {
    if (mode == kSyncError) return std::unexpected(base::ErrnoError("sync", EIO));
    return FileOps::Sync(fd);
  }
  base::Result<void> Truncate(int fd, int64_t size) override {
    // Stands for a file that can't be shortened, which leaves a failed append in place.
    if (fail_truncate) return std::unexpected(base::ErrnoError("truncate", EROFS));
    return FileOps::Truncate(fd, size);
  }
};

TEST_F(DBTest, FailedAppendIsCutOffAndUndone) {
  // Each mode starts from a removed file. Whatever part of the append got through, both memory and
  // file must return to their state before the transaction.
  for (auto mode : {FailingOps::kWriteError, FailingOps::kShortWrite, FailingOps::kSyncError}) {
    SCOPED_TRACE(mode);
    std::remove(path_.c_str());
    FailingOps ops;
    Options o = Quiet();
    o.file_ops = &ops;
    auto opened = DB::Open(path_, o);
    ASSERT_TRUE(opened);
    DB& db = **opened;
    // Syncing after each append is needed for kSyncError to reach the transaction's result.
    ASSERT_TRUE(db.SetConfig(Config{.sync_policy = SyncPolicy::kAlways}));
    ASSERT_TRUE(Put(db, "a", "1"));
    const std::string before = ReadAll(path_);

    // Switched on only after the first record is stored, so there is an earlier state to return
    // to.
    ops.mode = mode;
    auto r = db.Update([](Tx& tx) -> base::Result<void> {
      TALMO_TRY(tx.Set("a", "2"));
      // The long value makes a half write treacherous. The two commands take 27 + 128 = 155 bytes;
      // written in one go, the first 77 hold the whole command for "a" and a torn "b". Left in the
      // file, the next load would accept a = 2 from a failed transaction.
      return tx.Set("b", std::string(100, 'b'));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(ReadAll(path_), before);

    ops.mode = FailingOps::kNone;
    // A failure that was cleaned up does not block the database; the next write lands directly
    // after "before".
    ASSERT_TRUE(Put(db, "c", "3"));
    ASSERT_TRUE(db.Close());
    auto again = DB::Open(path_, Quiet());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(Dump(**again), (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
  }
}

// Another process appends between our last look at the file and our failing append: cutting off
// our bytes must leave its acknowledged record in place.
TEST_F(DBTest, FailedAppendCutsOffOnlyItsOwnBytes) {
  for (auto mode : {FailingOps::kWriteError, FailingOps::kShortWrite, FailingOps::kSyncError}) {
    SCOPED_TRACE(mode);
    std::remove(path_.c_str());
    FailingOps ops;
    Options o = Quiet();
    o.file_ops = &ops;
    auto opened = DB::Open(path_, o);
    ASSERT_TRUE(opened);
    DB& db = **opened;
    ASSERT_TRUE(db.SetConfig(Config{.sync_policy = SyncPolicy::kAlways}));
    ASSERT_TRUE(Put(db, "a", "1"));
    const std::string before = ReadAll(path_);

    // Plays the other process: a separate descriptor appends a record just before our own write
    // goes out, after the engine last had reason to look at the file's length.
    ops.before_write = [&] {
      int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      const std::string rec = Set("other", "x");
      ASSERT_EQ(::write(fd, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
      ::close(fd);
    };
    ops.mode = mode;
    ASSERT_FALSE(Put(db, "b", std::string(100, 'b')));
    // Cutting back to the length of "before" would also remove the other record. The cut has to
    // begin where our own bytes begin.
    EXPECT_EQ(ReadAll(path_), before + Set("other", "x"));

    ops.mode = FailingOps::kNone;
    ASSERT_TRUE(Put(db, "c", "3"));
    ASSERT_TRUE(db.Close());
    auto again = DB::Open(path_, Quiet());
    ASSERT_TRUE(again) << again.error().Text();
    // The reopened database reads "other" from the file, next to the writes made before and after
    // the failure.
    EXPECT_EQ(Dump(**again),
              (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}, {"other", "x"}}));
  }
}

TEST_F(DBTest, AppendThatCannotBeCutOffStopsFurtherWrites) {
  FailingOps ops;
  Options o = Quiet();
  o.file_ops = &ops;
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(Put(db, "a", "1"));
  // Half of the 27-byte command, 13 bytes, stays in the file because the cut fails too.
  ops.mode = FailingOps::kShortWrite;
  ops.fail_truncate = true;
  ASSERT_FALSE(Put(db, "b", "2"));
  ops.mode = FailingOps::kNone;
  // The file layer works again, yet the write must be refused. A command appended after half a
  // command would turn a repairable end into damage in mid-file.
  auto r = Put(db, "c", "3");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("database file damaged"), std::string::npos);
  // Memory is still undone and stays readable; only writing has stopped.
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "1"}}));
  ASSERT_TRUE(db.Close());
  // The half-written command is the last one, so the next load cuts it off.
  auto again = DB::Open(path_, Quiet());
  ASSERT_TRUE(again);
  EXPECT_EQ(Dump(**again), (std::map<std::string, std::string>{{"a", "1"}}));
}

// ---- iteration --------------------------------------------------------------------------------

TEST_F(DBTest, PatternIterationSeesExactlyThePrefixInOrder) {
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(db.Update([](Tx& tx) -> base::Result<void> {
    // The keys crowd the edges of the prefix "event:". "event" sorts just before it, and "event;"
    // just after the whole range because ";" is the character following ":". Sloppy bounds would
    // let one of them in. Each key is its own value, so the visitor can check that pairs stay
    // together.
    for (const char* k : {"event:b", "event:a", "event", "event;", "eventz:", "ev", "event:a:1",
                          "session:a"}) {
      TALMO_TRY(tx.Set(k, k));
    }
    return {};
  }));
  auto keys = [&](std::string_view pattern) {
    std::vector<std::string> out;
    EXPECT_TRUE(db.View([&](Tx& tx) {
      return tx.AscendKeys(pattern, [&](std::string_view k, std::string_view v) {
        EXPECT_EQ(k, v);
        out.emplace_back(k);
        return true;
      });
    }));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys("event:*"), (V{"event:a", "event:a:1", "event:b"}));
  // "?" stands for exactly one character, so "event:a:1" is left out.
  EXPECT_EQ(keys("event:?"), (V{"event:a", "event:b"}));
  EXPECT_EQ(keys("event*1"), (V{"event:a:1"}));
  EXPECT_EQ(keys("nothing:*"), V{});
  EXPECT_EQ(keys("*").size(), 8u);
  // Stopping early.
  int seen = 0;
  ASSERT_TRUE(db.View([&](Tx& tx) {
    // Returning false ends the walk: the first call gives 1 < 2 and goes on, the second gives 2 <
    // 2 and stops.
    return tx.AscendKeys("*", [&](std::string_view, std::string_view) { return ++seen < 2; });
  }));
  EXPECT_EQ(seen, 2);
}

// ---- expiry and background ---------------------------------------------------------------------

TEST_F(DBTest, ExpiredKeysVanishAndTheBackgroundPassDeletesThem) {
  // A clock moved by hand lets the test pass the expiry without sleeping.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1'700'000'000)));
  Options o = Quiet();
  o.clock = &clock;
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(db.Update([&](Tx& tx) -> base::Result<void> {
    TALMO_TRY(tx.Set("keep", "1"));
    // 1,700,000,000 + 10.9 s is stored as 1,700,000,010, the number expected in the file below.
    return tx.Set("tmp", "2", clock.Now() + 10900ms);  // kept as whole seconds, rounded down
  }));
  EXPECT_EQ(ReadAll(path_), Set("keep", "1") +
                                "*5\r\n$3\r\nset\r\n$3\r\ntmp\r\n$1\r\n2\r\n$2\r\nae\r\n$10\r\n1700000010\r\n");
  // The time is now 1,700,000,011, one second past the stored expiry.
  clock.Advance(11s);
  auto r = db.View([](Tx& tx) -> base::Result<void> {
    // Reading hides the expired key at once, although no deletion has been written yet.
    EXPECT_FALSE(tx.Get("tmp"));
    return {};
  });
  ASSERT_TRUE(r);
  const auto size_before = ReadAll(path_).size();
  // Runs the background pass on this thread. The deletion has to reach the file as an ordinary
  // "del" record, and the bytes after size_before show exactly that one command.
  db.Tick();
  EXPECT_EQ(ReadAll(path_).substr(size_before), "*2\r\n$3\r\ndel\r\n$3\r\ntmp\r\n");
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"keep", "1"}}));
}

TEST_F(DBTest, CloseStopsEverything) {
  Options o;
  // The background work is on here, so Close also has to bring that to an end.
  o.background = true;
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(db.Close());
  // The calls run from left to right after the first Close. A second Close gets the same refusal
  // as the other operations instead of counting as success.
  for (auto r : {Put(db, "b", "2"), db.View([](Tx&) -> base::Result<void> { return {}; }),
                 db.Close(), db.Shrink()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "database closed");
  }
  EXPECT_FALSE(db.ReadConfig());
}

// ---- rewrite ----------------------------------------------------------------------------------

TEST_F(DBTest, RewriteKeepsLiveKeysAndWritesMadeMeanwhile) {
  Options o = Quiet();
  // The hooks go into the options before the database exists, so they reach it through this
  // pointer, which is set once Open has returned.
  DB* self = nullptr;
  int batches = 0;
  // The hooks write through the normal transaction path while Shrink is running, on the same
  // thread. That works only if the rewrite calls them at points where it isn't holding up writers.
  o.on_rewrite_wait = [&] { ASSERT_TRUE(Put(*self, "during-wait", "w")); };
  o.on_rewrite_batch = [&] {
    ++batches;
    if (batches == 1) {
      // Between batches: change a key already copied, delete one not yet copied, add a new one.
      ASSERT_TRUE(Put(*self, "k0000", "changed"));
      // 2400 is not a multiple of 7, so the key is still alive, and it sorts beyond the first
      // batch. It must not come back after the rewrite.
      ASSERT_TRUE(self->Update([](Tx& tx) { return tx.Delete("k2400"); }));
      ASSERT_TRUE(Put(*self, "zz-new", "n"));
    }
  };
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  self = &db;
  std::map<std::string, std::string> want;
  // 2,500 keys, each overwritten twice, and some deleted: plenty of dead records.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(db.Update([&](Tx& tx) -> base::Result<void> {
      for (int i = 0; i < 2500; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%04d", i);
        std::string value = "value-" + std::to_string(round) + "-" + std::to_string(i);
        TALMO_TRY(tx.Set(key, value));
        // want follows each change in step with the database and serves as the reference for the
        // whole test.
        want[key] = value;
      }
      return {};
    }));
  }
  ASSERT_TRUE(db.Update([&](Tx& tx) -> base::Result<void> {
    // Multiples of 7 up to 2,499 make 358 keys, leaving 2,142 alive. That is more than two batches
    // of 1,001 and less than three.
    for (int i = 0; i < 2500; i += 7) {
      char key[16];
      std::snprintf(key, sizeof key, "k%04d", i);
      TALMO_TRY(tx.Delete(key));
      want.erase(key);
    }
    return {};
  }));
  const auto size_before = ReadAll(path_).size();
  ASSERT_TRUE(db.Shrink());
  EXPECT_EQ(batches, 3);  // 1,001 + 1,001 + the rest
  want["during-wait"] = "w";
  want["k0000"] = "changed";
  want.erase("k2400");
  want["zz-new"] = "n";
  EXPECT_EQ(Dump(db), want);
  // About 2,100 records remain of the 7,500 sets and 358 deletes, well below half.
  EXPECT_LT(ReadAll(path_).size(), size_before / 2);
  // The temporary file has taken the database's name, so nothing may be left under its own.
  EXPECT_FALSE(base::fs::Exists(path_ + ".tmp").value_or(true));

  // Writes after the rewrite land in the new file.
  ASSERT_TRUE(Put(db, "after", "a"));
  want["after"] = "a";
  ASSERT_TRUE(db.Close());
  auto again = DB::Open(path_, Quiet());
  ASSERT_TRUE(again) << again.error().Text();
  // Reopening proves that the file alone, not just memory, holds the writes made during and after
  // the rewrite.
  EXPECT_EQ(Dump(**again), want);
}

TEST_F(DBTest, RewriteStartsWhenTheFileOutgrowsItsLimits) {
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened);
  DB& db = **opened;
  auto config = db.ReadConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->auto_shrink_min_size, 32 * 1024 * 1024);
  EXPECT_EQ(config->auto_shrink_percentage, 100);
  // The default of 32 MiB is out of reach for a small test, so the minimum is lowered and the
  // percentage kept.
  config->auto_shrink_min_size = 1000;
  ASSERT_TRUE(db.SetConfig(*config));
  const std::string value(100, 'v');
  ASSERT_TRUE(Put(db, "k", value));  // 123 bytes: below the minimum
  db.Tick();
  // Still the single original record, because the size limit has not been met.
  EXPECT_EQ(ReadAll(path_), Set("k", value));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(Put(db, "k", value));  // 1,230 bytes, base 0
  db.Tick();
  // Ten records for one key have passed the 1,000-byte minimum, and the rewrite keeps only the
  // live one.
  EXPECT_EQ(ReadAll(path_), Set("k", value));
}

TEST_F(DBTest, FailedRewriteKeepsTheOldFile) {
  // Renaming puts the new file in place, so failing there exercises a rewrite that has done its
  // copying but can't finish.
  struct RenameFails : FileOps {
    base::Result<void> Rename(const std::string&, const std::string&) override {
      return std::unexpected(base::ErrnoError("rename", EXDEV));
    }
  } ops;
  Options o = Quiet();
  o.file_ops = &ops;
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(Put(db, "a", "2"));
  const std::string before = ReadAll(path_);
  ASSERT_FALSE(db.Shrink());
  EXPECT_EQ(ReadAll(path_), before);
  // The unused new file must be cleaned up.
  EXPECT_FALSE(base::fs::Exists(path_ + ".tmp").value_or(true));
  ASSERT_TRUE(Put(db, "b", "3"));
  // The database goes on appending to the old file, dead records included.
  EXPECT_EQ(ReadAll(path_), before + Set("b", "3"));
}

// Neither the file nor the rewrite's temporary file is opened through a link put in its place;
// what the link points to keeps its bytes.
TEST_F(DBTest, LinksInPlaceOfTheFilesAreNotFollowed) {
  const std::string other = path_ + ".other";
  ASSERT_TRUE(base::fs::WriteFile(other, "keep", 0600));
  std::filesystem::create_symlink(other, path_);
  auto linked = DB::Open(path_, Quiet());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "open " + path_ + ": too many levels of symbolic links");
  // Removes the link itself, not the file it points to, so the next open can create a real
  // database.
  std::filesystem::remove(path_);

  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(Put(db, "a", "1"));
  // The rewrite would write its new contents under this name. Following the link would overwrite
  // the other file.
  std::filesystem::create_symlink(other, path_ + ".tmp");
  const std::string before = ReadAll(path_);
  ASSERT_FALSE(db.Shrink());
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(ReadAll(other), "keep");
}

// ---- concurrency and crashes ------------------------------------------------------------------

TEST_F(DBTest, ConcurrentWritersNeverLoseAnUpdate) {
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(Put(db, "n", "0"));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of 4 threads adds 1 fifty times, and 4 x 50 = 200 is expected at the end.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Reading and writing within one Update is what protects the count. With Get and Set in
        // separate transactions, two threads could read the same number and one increment would
        // vanish.
        ASSERT_TRUE(db.Update([](Tx& tx) -> base::Result<void> {
          auto v = tx.Get("n");
          if (!v) return std::unexpected(v.error());
          return tx.Set("n", std::to_string(std::stoi(*v) + 1));
        }));
        ASSERT_TRUE(db.View([](Tx& tx) -> base::Result<void> {
          TALMO_TRY(tx.Get("n"));
          return {};
        }));
      }
    });
  }
  // Destroying the threads joins them, so the database is closed only once the last writer is
  // done.
  threads.clear();
  ASSERT_TRUE(db.Close());
  auto again = DB::Open(path_, Quiet());
  ASSERT_TRUE(again);
  EXPECT_EQ(Dump(**again)["n"], "200");
}

// Runs write transactions in a child process and reports each acknowledged one on `fd`.
[[noreturn]] void WriterChild(const std::string& path, int fd, const std::string& tag, int count) {
  auto db = DB::Open(path, Quiet());
  if (!db) ::_exit(2);
  (void)(*db)->SetConfig(Config{.sync_policy = SyncPolicy::kAlways});
  for (int i = 0; i < count; ++i) {
    std::string key = tag + std::to_string(i);
    // A large value makes a kill in the middle of an append likely.
    auto r = (*db)->Update([&](Tx& tx) -> base::Result<void> {
      // Two keys per transaction let the reader tell a complete transaction from a partial one.
      TALMO_TRY(tx.Set(key, std::string(8192, 'x')));
      return tx.Set(key + "-meta", std::to_string(i));
    });
    if (!r) ::_exit(3);
    int32_t n = i;
    // The number goes out only after Update has succeeded, so whatever the parent reads was
    // acknowledged before.
    if (::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
  }
  ::_exit(0);
}

TEST_F(DBTest, KilledWriterLosesNoAcknowledgedTransaction) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The count is far higher than the parent waits for, so the child is still writing when the
    // kill arrives. This call does not return.
    WriterChild(path_, fds[1], "k", 1'000'000);
  }
  ::close(fds[1]);
  // The parent has closed its copy of the write end above. Without that, the drain below would
  // wait for good after the child's death instead of meeting the end of the pipe.
  int last = -1;
  for (int got = 0; got < 40; ++got) {
    int32_t n;
    ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
    last = n;
  }
  ::kill(pid, SIGKILL);
  // Drain acknowledgements sent before the kill landed.
  int32_t n;
  while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last = n;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must have died from the signal; a normal exit would mean one of its own steps failed
  // first.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = DB::Open(path_, Quiet());
  ASSERT_TRUE(db) << db.error().Text();
  auto all = Dump(**db);
  // Transactions up to the last acknowledged one must be complete. A missing key reads as an empty
  // string here and fails the comparison.
  for (int i = 0; i <= last; ++i) {
    ASSERT_EQ(all["k" + std::to_string(i) + "-meta"], std::to_string(i));
    ASSERT_EQ(all["k" + std::to_string(i)].size(), 8192u);
  }
  // Transactions are all or nothing even at the cut.
  for (const auto& [k, v] : all) {
    if (k.ends_with("-meta")) {
      // Removing the 5 characters of "-meta" gives the partner key, for example "k7" for
      // "k7-meta".
      EXPECT_TRUE(all.contains(k.substr(0, k.size() - 5)));
    }
  }
}

TEST_F(DBTest, TwoProcessesAppendingNeverInterleaveCommands) {
  { ASSERT_TRUE(DB::Open(path_, Quiet())); }
  // Nobody reads these acknowledgements, so they are discarded; a pipe without a reader could fill
  // up and stall the writers.
  int sink = ::open("/dev/null", O_WRONLY);
  std::vector<pid_t> pids;
  for (const char* tag : {"a", "b"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child opens the database itself after the fork. The parent's brief open has ended by
    // then, so they inherit no descriptor or lock from it.
    if (pid == 0) WriterChild(path_, sink, tag, 150);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(sink);
  auto db = DB::Open(path_, Quiet());
  // A command broken up by bytes of the other process would make this load fail or lose keys.
  ASSERT_TRUE(db) << db.error().Text();
  auto all = Dump(**db);
  // 2 writers x 150 transactions x 2 keys = 600.
  EXPECT_EQ(all.size(), 600u);
  EXPECT_EQ(all["b149-meta"], "149");
}

// ---- several processes on one file ------------------------------------------------------------

// One byte through a pipe; a reply that does not come within a minute fails instead of hanging.
bool Send(int fd, char c) { return ::write(fd, &c, 1) == 1; }
// A timeout, a closed pipe and a different byte all give false, so a partner that died is noticed
// too.
bool Expect(int fd, char want) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == want;
}

std::string Key(std::string_view tag, int i) { return std::string(tag) + std::to_string(i); }

// Covers from up to but not including to, one transaction per key, and stops at the first failure.
base::Result<void> PutRange(DB& db, std::string_view tag, int from, int to) {
  for (int i = from; i < to; ++i) TALMO_TRY(Put(db, Key(tag, i), "v" + std::to_string(i)));
  return {};
}

// A rewrite replaces the file by renaming another over it, so a changed inode shows that it ran
// and an equal one that it did not. A missing file gives 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The second process: opens the database, writes c0..c9, reports 'R', and on 'G' tries a rewrite
// (which the parent's open must make it skip), writes c10..c19 and closes. The exit code says
// which step failed.
int HolderChild(const std::string& path, int in, int out) {
  auto db = DB::Open(path, Quiet());
  if (!db) return 2;
  if (!PutRange(**db, "c", 0, 10)) return 3;
  if (!Send(out, 'R') || !Expect(in, 'G')) return 4;
  auto r = (*db)->Shrink();
  // A rewrite that succeeds is the failure here, and so is any error other than kInUse.
  if (r || r.error().code() != kInUse) return 5;
  // Appending must still work after the refused rewrite.
  if (!PutRange(**db, "c", 10, 20)) return 6;
  if (!(*db)->Close()) return 7;
  return 0;
}

TEST_F(DBTest, RewriteWaitsUntilNoOtherProcessHoldsTheFile) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // Forked before this process opens anything, so the child inherits no lock.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    ::_exit(HolderChild(path_, to_child[0], to_parent[1]));
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  ASSERT_TRUE(Expect(to_parent[0], 'R'));

  // The child has reported that its database is open, so from here on two processes hold the file.
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened) << opened.error().Text();
  DB& db = **opened;
  ASSERT_TRUE(PutRange(db, "p", 0, 10));
  ASSERT_TRUE(PutRange(db, "p", 0, 10));  // dead records: a rewrite has something to do
  const ino_t inode = Inode(path_);
  const std::string bytes = ReadAll(path_);

  auto r = db.Shrink();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kInUse);
  EXPECT_EQ(r.error().Text(), "rewrite skipped: another process has the database file open");
  // The background pass skips it the same way.
  ASSERT_TRUE(db.SetConfig(Config{.auto_shrink_percentage = 0, .auto_shrink_min_size = 0}));
  // With both limits at 0 the size can't be what stops the rewrite, so the unchanged inode and
  // bytes come from the other holder alone.
  db.Tick();
  EXPECT_EQ(Inode(path_), inode);
  EXPECT_EQ(ReadAll(path_), bytes);

  ASSERT_TRUE(PutRange(db, "p", 10, 20));
  // The child's own rewrite must be skipped too: the failed attempts above kept our shared lock.
  ASSERT_TRUE(Send(to_child[1], 'G'));
  int status = 0;
  // Waiting for the child's exit also means that its hold on the file has ended, which the rewrite
  // below needs.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ::close(to_child[1]);
  ::close(to_parent[0]);

  // Alone now: the rewrite runs and takes in what the child wrote after our open.
  ASSERT_TRUE(db.Shrink());
  EXPECT_NE(Inode(path_), inode);
  {
    // The new file is held just as the old one was.
    auto second = DB::Open(path_, Quiet());
    // A second open within the same process counts as another holder as well, so it is enough to
    // show that the lock was carried over to the new file.
    ASSERT_TRUE(second);
    auto skipped = (*second)->Shrink();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().code(), kInUse);
  }
  std::map<std::string, std::string> want;
  for (int i = 0; i < 20; ++i) {
    want[Key("c", i)] = "v" + std::to_string(i);
    want[Key("p", i)] = "v" + std::to_string(i);
  }
  // Holds c10 to c19 too, which the child appended after this database had loaded the file.
  EXPECT_EQ(Dump(db), want);
  ASSERT_TRUE(Put(db, "after", "a"));
  want["after"] = "a";
  ASSERT_TRUE(db.Close());
  auto again = DB::Open(path_, Quiet());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Dump(**again), want);
}

// A file layer that says on `fd` when a shared lock has to wait for a rewrite.
struct ReportsWaiting : FileOps {
  // The pipe end for reports; it has to be set before the database is opened.
  int fd = -1;
  base::Result<bool> Lock(int file, LockMode kind, bool wait) override {
    if (wait && kind == LockMode::kShared) {
      // Tries without waiting first. Success or an error is returned directly, and only a lock
      // held elsewhere leads to the report and then to the real, waiting request. The report
      // therefore proves that the caller was blocked.
      auto now = FileOps::Lock(file, kind, false);
      if (!now || *now) return now;
      if (!Send(fd, 'B')) return std::unexpected(base::Error("report"));
    }
    return FileOps::Lock(file, kind, wait);
  }
};

TEST_F(DBTest, OpenerWaitingOnARewriteEndsUpOnTheNewFile) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    ReportsWaiting ops;
    ops.fd = to_parent[1];
    Options o = Quiet();
    o.file_ops = &ops;
    // Holds the open back until the parent is inside its rewrite.
    if (!Expect(to_child[0], 'O')) ::_exit(2);
    auto db = DB::Open(path_, o);  // waits for the parent's rewrite
    if (!db) ::_exit(3);
    // The parent wrote p0 to p9 twice, which makes ten distinct keys.
    if (Dump(**db).size() != 10) ::_exit(4);
    // If the child had stayed on the replaced file, this write would succeed here and be missing
    // for the parent's reopen.
    if (!Put(**db, "child", "c") || !(*db)->Close()) ::_exit(5);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);

  Options o = Quiet();
  o.on_rewrite_wait = [&] {
    // The exclusive lock is held: the child's open has to wait until the new file is in place.
    ASSERT_TRUE(Send(to_child[1], 'O'));
    // The rewrite goes on only after the child has found the lock taken, so the order doesn't
    // depend on timing.
    ASSERT_TRUE(Expect(to_parent[0], 'B'));
  };
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(PutRange(db, "p", 0, 10));
  ASSERT_TRUE(PutRange(db, "p", 0, 10));
  ASSERT_TRUE(db.Shrink());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ::close(to_child[1]);
  ::close(to_parent[0]);
  ASSERT_TRUE(db.Close());
  auto again = DB::Open(path_, Quiet());
  ASSERT_TRUE(again);
  auto all = Dump(**again);
  // Ten keys from the parent and one from the child.
  EXPECT_EQ(all.size(), 11u);
  EXPECT_EQ(all["child"], "c");
}

// Records another process appended (and then closed) are not in this process's memory; a
// rewrite must take them in, wherever they sit relative to our own appends.
TEST_F(DBTest, RewriteKeepsRecordsOfOtherWriters) {
  // Appends two records directly to the file: a new key and the deletion of "a", which this
  // database wrote itself. A rewrite made from memory alone would drop the first and bring "a"
  // back.
  const auto other = [&] {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string rec = Set("other", "x") + "*2\r\n$3\r\ndel\r\n$1\r\na\r\n";
    ASSERT_EQ(::write(fd, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
    ::close(fd);
  };
  // The foreign records sit either between our two appends or after both, so looking only at the
  // end of the file would not be enough.
  for (bool before_ours : {false, true}) {
    SCOPED_TRACE(before_ours);
    std::remove(path_.c_str());
    auto opened = DB::Open(path_, Quiet());
    ASSERT_TRUE(opened);
    DB& db = **opened;
    ASSERT_TRUE(Put(db, "a", "1"));
    if (before_ours) other();
    ASSERT_TRUE(Put(db, "b", "2"));
    if (!before_ours) other();
    ASSERT_TRUE(db.Shrink());
    const std::map<std::string, std::string> want{{"b", "2"}, {"other", "x"}};
    EXPECT_EQ(Dump(db), want);
    ASSERT_TRUE(db.Close());
    // The rewritten file has one record per live key, in key order, and the deletion leaves
    // nothing behind.
    EXPECT_EQ(ReadAll(path_), Set("b", "2") + Set("other", "x"));
  }
}

// Where converting a lock is not atomic, another process may rewrite the file in the moment our
// failed upgrade left us without a lock; we must go on with the new file, not the replaced one.
TEST_F(DBTest, SkippedRewriteFollowsAFileReplacedMeanwhile) {
  struct ReplacedDuringUpgrade : FileOps {
    std::function<void()> on_upgrade;
    base::Result<bool> Lock(int fd, LockMode kind, bool wait) override {
      // Catches the first exclusive request that doesn't wait, runs the hook and reports the lock
      // as taken. The hook is empty until the test sets it, so locking during Open is not touched.
      if (kind == LockMode::kExclusive && !wait && on_upgrade) {
        std::exchange(on_upgrade, nullptr)();
        return false;
      }
      return FileOps::Lock(fd, kind, wait);
    }
  } ops;
  Options o = Quiet();
  o.file_ops = &ops;
  auto opened = DB::Open(path_, o);
  ASSERT_TRUE(opened);
  DB& db = **opened;
  ASSERT_TRUE(Put(db, "a", "1"));
  ops.on_upgrade = [&] {
    const std::string tmp = path_ + ".other";
    WriteRaw(tmp, Set("a", "1") + Set("other", "x"));
    // The path now names a new file, while the database still has the old one open.
    ASSERT_EQ(::rename(tmp.c_str(), path_.c_str()), 0);
  };
  auto r = db.Shrink();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kInUse);
  // "other" exists only in the replacement, so seeing it shows that the new file was read in.
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "1"}, {"other", "x"}}));
  ASSERT_TRUE(Put(db, "b", "2"));
  // The append goes to the file now at the path. Written to the old one, it would be lost once
  // that was closed.
  EXPECT_EQ(ReadAll(path_), Set("a", "1") + Set("other", "x") + Set("b", "2"));
}

// The end of the file may be another process's append still being written: only a process that
// has the file to itself cuts it off, here the first rewrite after the other holder is gone.
TEST_F(DBTest, LoadCutsNothingWhileAnotherHolderMayBeAppending) {
  auto holder = DB::Open(path_, Quiet());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(Put(**holder, "a", "1"));
  // The first 9 of 27 bytes, as an append would look when caught halfway.
  const std::string torn = Set("b", "2").substr(0, 9);
  WriteRaw(path_, Set("a", "1") + torn);
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened) << opened.error().Text();
  DB& db = **opened;
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "1"}}));
  // The open succeeds and ignores the torn end, but leaves it in place, since the first database
  // still holds the file.
  EXPECT_EQ(ReadAll(path_), Set("a", "1") + torn);
  EXPECT_EQ(FilesNamed(".cutoff-"), std::vector<std::string>{});

  // Once this holder is gone, the rewrite can get the file for itself and treat the end as
  // abandoned.
  ASSERT_TRUE((*holder)->Close());
  ASSERT_TRUE(db.Shrink());
  EXPECT_EQ(ReadAll(path_), Set("a", "1"));
  auto copies = FilesNamed(".cutoff-");
  ASSERT_EQ(copies.size(), 1u);
  // Cutting during a rewrite keeps a side copy just as loading does.
  EXPECT_EQ(ReadAll((dir_.path() / copies[0]).string()), torn);
}

// Another holder's appends, before and after ours, reach memory on CatchUp; a torn end of one in
// progress is left for later, and a file another process rewrote is followed whole.
TEST_F(DBTest, CatchUpTakesInWhatOtherHoldersWrote) {
  auto opened = DB::Open(path_, Quiet());
  ASSERT_TRUE(opened);
  DB& db = **opened;
  auto other = DB::Open(path_, Quiet());
  ASSERT_TRUE(other);
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(Put(**other, "b", "2"));
  ASSERT_TRUE(Put(db, "c", "3"));
  ASSERT_TRUE(Put(**other, "a", "4"));
  // Memory has only this database's own writes so far; the other's records are in the file alone.
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
  ASSERT_TRUE(db.CatchUp());
  // File order decides: the other's a = 4 was appended after our a = 1 and wins.
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "4"}, {"b", "2"}, {"c", "3"}}));
  ASSERT_TRUE(db.CatchUp());  // nothing new
  EXPECT_EQ(Dump(db).size(), 3u);

  const std::string torn = Set("d", "5").substr(0, 9);
  {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // One whole record followed by a torn one. CatchUp must take "e" and stop before the rest,
    // without cutting or copying anything.
    const std::string tail = Set("e", "6") + torn;
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  ASSERT_TRUE(db.CatchUp());
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"a", "4"}, {"b", "2"}, {"c", "3"}, {"e", "6"}}));
  EXPECT_EQ(FilesNamed(".cutoff-"), std::vector<std::string>{});

  ASSERT_TRUE((*other)->Close());
  const std::string tmp = path_ + ".other";
  WriteRaw(tmp, Set("z", "9"));
  ASSERT_EQ(::rename(tmp.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(db.CatchUp());
  // The old keys are gone, so memory was rebuilt from the new file instead of adding "z" to what
  // was there.
  EXPECT_EQ(Dump(db), (std::map<std::string, std::string>{{"z", "9"}}));
}

}  // namespace
}  // namespace talmo::kvstore
