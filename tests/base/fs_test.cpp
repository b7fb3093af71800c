#include "base/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace talmo::base::fs {
namespace {

int ModeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 07777);
}

mode_t ModeOfUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

size_t CountEntries(const stdfs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value) ::setenv(key, value, 1); else ::unsetenv(key);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(key_.c_str(), old_->c_str(), 1); else ::unsetenv(key_.c_str());
  }
 private:
  std::string key_;
  std::optional<std::string> old_;
};

TEST(FsAtomic, ReplacesContentSetsModeAndLeavesNoTemp) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto p = dir.path() / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600).has_value());
  EXPECT_EQ(ReadFile(p).value(), "second");
  EXPECT_EQ(ModeOf(p), 0600);
  EXPECT_EQ(CountEntries(dir.path()), 1u);
  // Empty content is a valid write.
  ASSERT_TRUE(WriteFileAtomic(p, "").has_value());
  EXPECT_EQ(ReadFile(p).value(), "");
}

TEST(FsAtomic, FailureLeavesTargetUntouched) {
  TempDir dir;
  auto p = dir.path() / "keep";
  ASSERT_TRUE(WriteFile(p, "original").has_value());
  // A directory in the target's place makes the rename fail after the temp file was written.
  auto d = dir.path() / "adir";
  stdfs::create_directory(d);
  stdfs::create_directory(d / "child");
  auto r = WriteFileAtomic(d, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find(d.string()), std::string::npos) << r.error().Text();
  EXPECT_EQ(CountEntries(dir.path()), 2u);  // no temp file left behind
  // Missing directory: error naming the path, kind not-found.
  auto missing = WriteFileAtomic(dir.path() / "nope" / "f", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(ReadFile(p).value(), "original");
}

// At the open-file limit, with room for one descriptor more or fewer, a write succeeds or names
// the limit: never "file exists", and no temporary file is left behind.
TEST(FsAtomic, TheOpenFileLimitIsNamedAsItIs) {
  TempDir dir;
  const auto p = dir.path() / "state.json";
  // The write and its failure run once first with descriptors to spare: the sanitizer's type
  // checks probe memory through a pipe the first time they meet a type, which a full table
  // refuses (a false report, not the code's).
  ASSERT_TRUE(WriteFileAtomic(p, "x"));
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "missing" / "state.json", "x"));
  // A low limit, as a user's `ulimit -n` sets it, filled up but for a few descriptors.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const rlim_t open = static_cast<rlim_t>(CountEntries("/proc/self/fd"));
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, open + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  bool limited = false, written = false;
  for (int room = 0; room < 6 && !held.empty(); ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    auto w = WriteFileAtomic(p, "x");
    if (w) {
      written = true;
    } else {
      limited = true;
      EXPECT_NE(w.error().Text().find("too many open files"), std::string::npos) << w.error().Text();
      EXPECT_EQ(w.error().Text().find("exists"), std::string::npos) << w.error().Text();
    }
    ::close(held.back());
    held.pop_back();
  }
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(limited && written);
  for (const auto& e : stdfs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "state.json");
}

// A write killed before its rename leaves "<name>.tmp-<12 hex>" (with the secret it held); the
// next write of that file removes it, and only it: not a live writer's temporary (locked), not
// another file's, not look-alikes. The store-wide sweep takes every dead one in the directory.
TEST(FsAtomic, NextWriterSweepsWhatKilledWritesOfItsFileLeft) {
  TempDir dir;
  const stdfs::path d = dir.path();
  auto make = [&](const std::string& name, const std::string& text = "secret") {
    ASSERT_TRUE(WriteFile(d / name, text, 0600).has_value()) << name;
  };
  make("token.tmp-0123456789ab");        // a killed write of "token"
  make("token.tmp-ba9876543210");        // another one
  make("token.tmp-0123456789AB");        // not the pattern: capitals
  make("token.tmp-0123456789a");         // not the pattern: 11 digits
  make("token.tmp-0123456789abc");       // not the pattern: 13 digits
  make("tokens.tmp-0123456789ab");       // another file's
  make("xtoken.tmp-0123456789ab");       // another file's
  make("seed.tmp-00000000000f");         // another file's
  make("token.tmp-live00000000");        // not the pattern
  make("token.tmp-aaaaaaaaaaaa");        // a live writer's: locked
  const int live = ::open((d / "token.tmp-aaaaaaaaaaaa").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  ASSERT_TRUE(stdfs::create_directory(d / "token.tmp-cccccccccccc"));  // not a file

  ASSERT_TRUE(WriteFileAtomic(d / "token", "new", 0600).has_value());
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(d)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"seed.tmp-00000000000f", "token", "token.tmp-0123456789AB",
                                            "token.tmp-0123456789a", "token.tmp-0123456789abc",
                                            "token.tmp-aaaaaaaaaaaa", "token.tmp-cccccccccccc",
                                            "token.tmp-live00000000", "tokens.tmp-0123456789ab",
                                            "xtoken.tmp-0123456789ab"}));
  // The same through the writer that stays below a root.
  make("under.tmp-0123456789ab");
  ASSERT_TRUE(WriteFileAtomicUnder(d, d / "under", "u", 0600).has_value());
  EXPECT_FALSE(stdfs::exists(d / "under.tmp-0123456789ab"));

  // The whole-directory sweep: every dead temporary of any file, still nothing else.
  SweepInterruptedAtomicWrites(d);
  left.clear();
  for (const auto& e : stdfs::directory_iterator(d)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"token", "token.tmp-0123456789AB", "token.tmp-0123456789a",
                                            "token.tmp-0123456789abc", "token.tmp-aaaaaaaaaaaa",
                                            "token.tmp-cccccccccccc", "token.tmp-live00000000", "under"}));
  ::close(live);
  // Once its writer is gone, the live one is dead too.
  ASSERT_TRUE(WriteFileAtomic(d / "token", "newer", 0600).has_value());
  EXPECT_FALSE(stdfs::exists(d / "token.tmp-aaaaaaaaaaaa"));
  EXPECT_EQ(ReadFile(d / "token").value(), "newer");
}

// An exclusive write creates the file whole or not at all and never replaces one; a run killed
// between its link and the removal of its temporary name leaves that name, which the sweep below a
// root takes (a link on the way there sweeps nothing elsewhere).
TEST(FsAtomic, ExclusiveWriteCreatesOnceAndItsLeftoverIsSwept) {
  TempDir dir;
  const stdfs::path d = dir.path();
  ASSERT_TRUE(WriteFileExclusive(d / "key", "first", 0600).has_value());
  auto again = WriteFileExclusive(d / "key", "second", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kExists)) << again.error().Text();
  EXPECT_EQ(ReadFile(d / "key").value(), "first");
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(d)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"key"});

  // What a kill after the link leaves: a second name of the file.
  ASSERT_TRUE(stdfs::create_directories(d / "repo" / "state"));
  ASSERT_TRUE(WriteFileExclusive(d / "repo" / "state" / "key", "k", 0600).has_value());
  stdfs::create_hard_link(d / "repo" / "state" / "key", d / "repo" / "state" / "key.tmp-0123456789ab");
  ASSERT_TRUE(stdfs::create_directories(d / "elsewhere"));
  ASSERT_TRUE(WriteFile(d / "elsewhere" / "x.tmp-0123456789ab", "not ours", 0600).has_value());
  stdfs::create_directory_symlink(d / "elsewhere", d / "repo" / "link");
  SweepInterruptedAtomicWritesUnder(d / "repo", d / "repo" / "link");
  EXPECT_TRUE(stdfs::exists(d / "elsewhere" / "x.tmp-0123456789ab"));
  SweepInterruptedAtomicWritesUnder(d / "repo", d / "repo" / "state");
  EXPECT_FALSE(stdfs::exists(d / "repo" / "state" / "key.tmp-0123456789ab"));
  EXPECT_EQ(ReadFile(d / "repo" / "state" / "key").value(), "k");
}

// A tree is removed entry by entry without following a link: links to a directory or a file
// elsewhere go, what they name stays; a missing entry is no error; a tree too deep is refused.
TEST(FsRemoveTree, RemovesBelowWithoutFollowingLinks) {
  TempDir dir;
  const stdfs::path d = dir.path();
  stdfs::create_directories(d / "elsewhere");
  stdfs::create_directories(d / "tree" / "a" / "b");
  ASSERT_TRUE(WriteFile(d / "elsewhere" / "keep.txt", "keep", 0600).has_value());
  ASSERT_TRUE(WriteFile(d / "tree" / "a" / "b" / "f.txt", "x", 0600).has_value());
  stdfs::create_directory_symlink(d / "elsewhere", d / "tree" / "a" / "dirlink");
  stdfs::create_symlink(d / "elsewhere" / "keep.txt", d / "tree" / "filelink");
  Fd at(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(RemoveTreeAt(at.get(), "tree").has_value());
  EXPECT_FALSE(stdfs::exists(d / "tree"));
  EXPECT_EQ(ReadFile(d / "elsewhere" / "keep.txt").value(), "keep");
  EXPECT_TRUE(RemoveTreeAt(at.get(), "tree").has_value());

  stdfs::path deep = d / "deep";
  for (int i = 0; i < 70; ++i) deep /= "d";
  stdfs::create_directories(deep);
  auto refused = RemoveTreeAt(at.get(), "deep");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("too deep"), std::string::npos) << refused.error().Text();
}

TEST(FsWrite, ModeAppliesToNewFilesOrWhenForced) {
  TempDir dir;
  auto p = dir.path() / "f";
  ::umask(022);
  ASSERT_TRUE(WriteFile(p, "abcdef", 0640).has_value());
  EXPECT_EQ(ModeOf(p), 0640);
  ASSERT_TRUE(WriteFile(p, "xy", 0600).has_value());
  EXPECT_EQ(ReadFile(p).value(), "xy");  // truncated
  EXPECT_EQ(ModeOf(p), 0640);            // existing mode kept
  ASSERT_TRUE(WriteFile(p, "xy", 0600, true).has_value());
  EXPECT_EQ(ModeOf(p), 0600);
}

TEST(FsAppend, AppendsAndCreates) {
  TempDir dir;
  auto p = dir.path() / "log.jsonl";
  ASSERT_TRUE(AppendFile(p, "a\n").has_value());
  ASSERT_TRUE(AppendFile(p, "b\n").has_value());
  EXPECT_EQ(ReadFile(p).value(), "a\nb\n");
  EXPECT_EQ(ModeOf(p), 0600);
}

TEST(FsDirs, MkdirAllPrivateDirAndExists) {
  TempDir dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep).has_value());
  ASSERT_TRUE(MkdirAll(deep).has_value());  // idempotent
  EXPECT_TRUE(Exists(deep).value());
  ASSERT_TRUE(MkdirAll(dir.path() / "t" / "").has_value());  // trailing slash
  EXPECT_TRUE(Exists(dir.path() / "t").value());

  auto priv = dir.path() / "p";
  ASSERT_TRUE(MkdirAll(priv, 0755).has_value());
  ASSERT_TRUE(EnsurePrivateDir(priv).has_value());
  EXPECT_EQ(ModeOf(priv), 0700);

  auto file = dir.path() / "file";
  ASSERT_TRUE(WriteFile(file, "x").has_value());
  auto r = MkdirAll(file / "sub");
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(MkdirAll(file).has_value());  // a file in the way

  EXPECT_FALSE(Exists(dir.path() / "missing").value());
  EXPECT_FALSE(Exists(file / "below-a-file").value());  // ENOTDIR counts as absent
}

TEST(FsRead, MissingFileIsNotFoundNamingPath) {
  auto r = ReadFile("/nonexistent-dir-xyz/f");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  EXPECT_NE(r.error().Text().find("/nonexistent-dir-xyz/f"), std::string::npos);
}

// Runs ReadFile off the test's thread; should it block on a FIFO (as it once did), the FIFO is
// opened and closed for writing so the read ends and the test fails instead of hanging.
Result<std::string> ReadGuarded(const stdfs::path& p, const stdfs::path& fifo, size_t limit) {
  auto pending = std::async(std::launch::async, [&] { return ReadFile(p, limit); });
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "ReadFile(" << p << ") blocked";
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  return pending.get();
}

TEST(FsRead, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  const stdfs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_symlink(fifo, dir.path() / "to-fifo");
  stdfs::create_symlink("/dev/zero", dir.path() / "to-zero");
  stdfs::create_directory(dir.path() / "adir");
  for (const char* name : {"fifo", "to-fifo", "to-zero", "adir"}) {
    const stdfs::path p = dir.path() / name;
    auto r = ReadGuarded(p, fifo, kConfigFileLimit);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text(), "read " + p.string() + ": not a regular file");
    EXPECT_TRUE(r.error().Is(ErrorKind::kUnsupported)) << name;
    EXPECT_NE(r.error().FindCode(kNotRegularFileCode), nullptr) << name;
  }
  // A link to a regular file is read as the file.
  ASSERT_TRUE(WriteFile(dir.path() / "real", "content").has_value());
  stdfs::create_symlink("real", dir.path() / "to-real");
  EXPECT_EQ(ReadFile(dir.path() / "to-real").value(), "content");
}

TEST(FsRead, SizeLimitCountsWhatIsRead) {
  TempDir dir;
  const stdfs::path p = dir.path() / "f";
  ASSERT_TRUE(WriteFile(p, std::string(100, 'x')).has_value());
  EXPECT_EQ(ReadFile(p, 100).value().size(), 100u);  // the limit itself is allowed
  auto r = ReadFile(p, 99);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read " + p.string() + ": larger than 99 bytes");
  EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
  EXPECT_NE(r.error().FindCode(kFileTooLargeCode), nullptr);
  // A file whose size says 0 (as /proc files do) is still bounded by what it yields.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  auto proc = ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(proc.has_value());
  EXPECT_NE(proc.error().FindCode(kFileTooLargeCode), nullptr) << proc.error().Text();
  EXPECT_TRUE(ReadFile("/proc/self/status").has_value());
}

TEST(FsAtomic, WriteTargetKeepsLinksAndReplacesWhatTheyNameLast) {
  TempDir dir;
  const stdfs::path d = dir.path();
  stdfs::create_directories(d / "dots" / "sub");
  ASSERT_TRUE(WriteFile(d / "dots" / "sub" / "real", "old", 0644, true).has_value());
  // home/link -> dots/mid (absolute) -> sub/real (relative to dots/)
  stdfs::create_directory(d / "home");
  stdfs::create_symlink("sub/real", d / "dots" / "mid");
  stdfs::create_symlink(d / "dots" / "mid", d / "home" / "link");
  EXPECT_EQ(ResolveLinks(d / "home" / "link").value(), d / "dots" / "sub" / "real");

  ASSERT_TRUE(WriteFileAtomic(d / "home" / "link", "new", 0600, LinkPolicy::kWriteTarget).has_value());
  EXPECT_TRUE(stdfs::is_symlink(d / "home" / "link"));
  EXPECT_TRUE(stdfs::is_symlink(d / "dots" / "mid"));
  EXPECT_EQ(ReadFile(d / "dots" / "sub" / "real").value(), "new");
  EXPECT_EQ(ModeOf(d / "dots" / "sub" / "real"), 0600);
  EXPECT_EQ(CountEntries(d / "dots" / "sub"), 1u);  // the temporary file was made beside the target
  EXPECT_EQ(CountEntries(d / "home"), 1u);

  // A dangling link: the file is created where it points.
  stdfs::create_symlink("../dots/fresh", d / "home" / "dangling");
  ASSERT_TRUE(WriteFileAtomic(d / "home" / "dangling", "made", 0600, LinkPolicy::kWriteTarget).has_value());
  EXPECT_TRUE(stdfs::is_symlink(d / "home" / "dangling"));
  EXPECT_EQ(ReadFile(d / "dots" / "fresh").value(), "made");

  // Not a link, or nothing there: the path itself.
  EXPECT_EQ(ResolveLinks(d / "dots" / "sub" / "real").value(), d / "dots" / "sub" / "real");
  EXPECT_EQ(ResolveLinks(d / "missing").value(), d / "missing");

  // A loop is an error and writes nothing.
  stdfs::create_symlink("loop-b", d / "loop-a");
  stdfs::create_symlink("loop-a", d / "loop-b");
  auto loop = WriteFileAtomic(d / "loop-a", "x", 0600, LinkPolicy::kWriteTarget);
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Text().find("too many levels of symbolic links"), std::string::npos)
      << loop.error().Text();
  EXPECT_TRUE(stdfs::is_symlink(d / "loop-a"));

  // The default still replaces the link itself.
  ASSERT_TRUE(WriteFileAtomic(d / "home" / "link", "own").has_value());
  EXPECT_FALSE(stdfs::is_symlink(d / "home" / "link"));
  EXPECT_EQ(ReadFile(d / "dots" / "sub" / "real").value(), "new");
}

// a/ and elsewhere/sub/; a/out -> elsewhere/sub (absolute), a/in -> ../a (relative, back inside),
// a/gone -> elsewhere/none (dangling), a/loop -> loop.
TEST(FsResolve, LinksAreFollowedBeforeDotDot) {
  TempDir dir;
  const std::string d = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(d + "/a");
  stdfs::create_directories(d + "/elsewhere/sub");
  stdfs::create_symlink(d + "/elsewhere/sub", d + "/a/out");
  stdfs::create_symlink("../a", d + "/a/in");
  stdfs::create_symlink(d + "/elsewhere/none", d + "/a/gone");
  stdfs::create_symlink("loop", d + "/a/loop");
  ASSERT_TRUE(WriteFile(d + "/a/file", "f").has_value());
  struct {
    std::string in, want;
  } cases[] = {
      {d + "/a/out/../x", d + "/elsewhere/x"},
      {d + "/a/out", d + "/elsewhere/sub"},
      {d + "/a/in/in/./file", d + "/a/file"},
      {d + "/a/gone", d + "/elsewhere/none"},
      {d + "/a/new/deeper/../x", d + "/a/new/x"},
      {d + "/a/new/../out/../y", d + "/elsewhere/y"},  // ".." leaves a missing folder, then a link
      {d + "/a/file/x", d + "/a/file/x"},              // below a file: kept for the open to refuse
      {d + "//a/../../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveAllLinks(c.in).value_or("error"), c.want) << c.in;
  auto loop = ResolveAllLinks(d + "/a/loop/x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text(), "resolve " + d + "/a/loop/x: too many levels of symbolic links");

  // A relative path is taken against the working directory, itself free of links.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(d + "/a");
  EXPECT_EQ(ResolveAllLinks("out/../z").value_or("error"), d + "/elsewhere/z");
  stdfs::current_path(before);
}

TEST(FsResolve, OpenNoFollowRefusesLinksOnTheWay) {
  TempDir dir;
  const std::string d = stdfs::canonical(dir.path()).string();
  stdfs::create_directories(d + "/in");
  stdfs::create_directories(d + "/elsewhere");
  ASSERT_TRUE(WriteFile(d + "/elsewhere/secret", "s").has_value());
  stdfs::create_symlink(d + "/elsewhere", d + "/in/dirlink");
  stdfs::create_symlink(d + "/elsewhere/secret", d + "/in/filelink");

  // Missing folders are made one by one and the file lands exactly at the path.
  auto made = OpenNoFollow(d + "/in/a/b/f", O_WRONLY | O_CREAT | O_TRUNC, 0640, 0750);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(WriteAll(made->get(), "x", d + "/in/a/b/f").has_value());
  made->Reset();
  EXPECT_EQ(ReadFile(d + "/in/a/b/f").value_or(""), "x");
  EXPECT_EQ(ModeOf(d + "/in/a/b"), 0750 & ~ModeOfUmask());
  EXPECT_EQ(ModeOf(d + "/in/a/b/f"), 0640 & ~ModeOfUmask());

  struct {
    std::string path;
    int flags, make_dirs;
    std::string error;
  } cases[] = {
      // A link as the last element, or in place of a folder (planted after a check), is not followed.
      {d + "/in/filelink", O_RDONLY, -1, "too many levels of symbolic links"},
      {d + "/in/filelink", O_WRONLY | O_CREAT | O_TRUNC, 0755, "too many levels of symbolic links"},
      {d + "/in/dirlink/secret", O_RDONLY, -1, "not a directory"},
      {d + "/in/dirlink/new/f", O_WRONLY | O_CREAT, 0755, "not a directory"},
      {d + "/in/missing/f", O_WRONLY | O_CREAT, -1, "no such file or directory"},
      {d + "/in/../elsewhere/secret", O_RDONLY, -1, "invalid argument"},
      {"in/f", O_RDONLY, -1, "invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = OpenNoFollow(c.path, c.flags, 0644, c.make_dirs);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), "open " + c.path + ": " + c.error);
  }
  EXPECT_EQ(ReadFile(d + "/elsewhere/secret").value_or(""), "s");
  EXPECT_EQ(CountEntries(d + "/elsewhere"), 1u);
  EXPECT_FALSE(stdfs::exists(d + "/in/missing"));
  EXPECT_TRUE(OpenNoFollow("/", O_RDONLY | O_DIRECTORY).has_value());
}

// Below a root nothing is made, opened, written or chmod-ed through a symbolic link, whether it
// stands for a directory on the way or for the file; the root itself may be reached by a link.
TEST(FsUnder, NoLinkBelowTheRootIsFollowed) {
  TempDir dir;
  const std::string d = stdfs::canonical(dir.path()).string();
  const std::string root = d + "/root", out = d + "/outside";
  stdfs::create_directories(root);
  stdfs::create_directories(out);
  ::chmod(out.c_str(), 0755);
  ASSERT_TRUE(WriteFile(out + "/t", "keep").has_value());
  stdfs::create_symlink(out, root + "/dirlink");
  stdfs::create_symlink(out + "/t", root + "/filelink");
  stdfs::create_symlink(root, d + "/rootlink");

  ASSERT_TRUE(MkdirAllUnder(root, root + "/a/b", 0750).has_value());
  EXPECT_EQ(ModeOf(root + "/a/b"), 0750 & ~ModeOfUmask());
  ASSERT_TRUE(WriteFile(root + "/a/open", "").has_value());
  ::chmod((root + "/a").c_str(), 0755);
  ASSERT_TRUE(EnsurePrivateDirUnder(root, root + "/a").has_value());
  EXPECT_EQ(ModeOf(root + "/a"), 0700);
  ASSERT_TRUE(AppendFileUnder(d + "/rootlink", d + "/rootlink/a/log", "x\n", 0600).has_value());
  ASSERT_TRUE(AppendFileUnder(root, root + "/a/log", "y\n", 0600).has_value());
  EXPECT_EQ(ReadFile(root + "/a/log").value_or(""), "x\ny\n");
  ASSERT_TRUE(WriteFileAtomicUnder(root, root + "/a/c/../w", "w", 0640).has_value());
  EXPECT_EQ(ReadFile(root + "/a/w").value_or(""), "w");
  EXPECT_EQ(ModeOf(root + "/a/w"), 0640);
  auto opened = OpenFileUnder(root, "a/w", O_RDONLY);
  EXPECT_FALSE(opened) << "a relative path is taken against the working directory, not the root";

  const std::string refused = "refusing to write through the symbolic link ";
  const std::string tail = " (writes under " + root + " follow no links)";
  struct Case {
    std::string name;
    std::function<Result<void>()> op;
    std::string error;
  } cases[] = {
      {"dirs through a link", [&] { return MkdirAllUnder(root, root + "/dirlink/x"); }, refused + root + "/dirlink" + tail},
      {"private dir at a link", [&] { return EnsurePrivateDirUnder(root, root + "/dirlink"); },
       refused + root + "/dirlink" + tail},
      {"append to a linked file", [&] { return AppendFileUnder(root, root + "/filelink", "no"); },
       refused + root + "/filelink" + tail},
      {"append below a linked dir", [&] { return AppendFileUnder(root, root + "/dirlink/new", "no", 0600, 0755); },
       refused + root + "/dirlink" + tail},
      {"atomic write below a linked dir", [&] { return WriteFileAtomicUnder(root, root + "/dirlink/t", "no"); },
       refused + root + "/dirlink" + tail},
      {"outside the root", [&] { return MkdirAllUnder(root, out + "/x"); }, "write " + out + "/x: not under " + root},
      {"out by ..", [&] { return MkdirAllUnder(root, root + "/../outside/x"); },
       "write " + root + "/../outside/x: not under " + root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(ReadFile(out + "/t").value_or(""), "keep");
  EXPECT_EQ(CountEntries(out), 1u);
  EXPECT_EQ(ModeOf(out), 0755);

  // An atomic write replaces a link that stands at the file itself; its target stays.
  ASSERT_TRUE(WriteFileAtomicUnder(root, root + "/filelink", "mine").has_value());
  EXPECT_FALSE(stdfs::is_symlink(root + "/filelink"));
  EXPECT_EQ(ReadFile(out + "/t").value_or(""), "keep");
}

TEST(FsUnder, IsLexicallyWithinAndParentOfElement) {
  EXPECT_TRUE(IsLexicallyWithin("/a/b", "/a/b"));
  EXPECT_TRUE(IsLexicallyWithin("/a/b", "/a/b/c/../d"));
  EXPECT_FALSE(IsLexicallyWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(IsLexicallyWithin("/a/b", "/a/b/../c"));
  EXPECT_TRUE(IsLexicallyWithin("/", "/x"));
  EXPECT_EQ(ParentOfElement("/w/.talmo/ui/chat.db", ".talmo"), "/w");
  EXPECT_EQ(ParentOfElement("/w/.talmo/x/.talmo/ui", ".talmo"), "/w");
  EXPECT_EQ(ParentOfElement("/w/ui/chat.db", ".talmo"), "");
}

// Reads below a root follow no link either: a link standing for the file or for a directory on
// the way is refused by name, whatever it points at; the root itself may be reached by a link.
TEST(FsUnder, ReadFollowsNoLinkBelowTheRoot) {
  TempDir dir;
  const std::string d = stdfs::canonical(dir.path()).string();
  const std::string root = d + "/root", out = d + "/outside";
  stdfs::create_directories(root + "/a");
  stdfs::create_directories(out + "/a");
  ASSERT_TRUE(WriteFile(root + "/a/f", "mine").has_value());
  ASSERT_TRUE(WriteFile(out + "/a/f", "theirs").has_value());
  stdfs::create_symlink(out + "/a", root + "/dirlink");
  stdfs::create_symlink(out + "/a/f", root + "/a/filelink");
  stdfs::create_symlink(d + "/nowhere", root + "/a/dangling");
  stdfs::create_symlink(root, d + "/rootlink");
  ASSERT_EQ(::mkfifo((root + "/a/fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadFileUnder(root, root + "/a/f").value_or("<refused>"), "mine");
  EXPECT_EQ(ReadFileUnder(d + "/rootlink", d + "/rootlink/a/f").value_or("<refused>"), "mine");
  EXPECT_EQ(ReadFileUnder("", root + "/a/filelink").value_or("<refused>"), "theirs");  // no root: ReadFile

  const std::string tail = " (reads under " + root + " follow no links)";
  struct Case {
    std::string path, error;
    ErrorKind kind;
  } cases[] = {
      {root + "/a/filelink", "refusing to read through the symbolic link " + root + "/a/filelink" + tail,
       ErrorKind::kPermission},
      {root + "/a/dangling", "refusing to read through the symbolic link " + root + "/a/dangling" + tail,
       ErrorKind::kPermission},
      {root + "/dirlink/f", "refusing to read through the symbolic link " + root + "/dirlink" + tail,
       ErrorKind::kPermission},
      {root + "/a/missing", "read " + root + "/a/missing: no such file or directory", ErrorKind::kNotFound},
      {root + "/b/f", "read " + root + "/b: no such file or directory", ErrorKind::kNotFound},
      {root + "/a/fifo", "read " + root + "/a/fifo: not a regular file", ErrorKind::kUnsupported},
      {root + "/a", "read " + root + "/a: not a regular file", ErrorKind::kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadFileUnder(root, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(r.error().Is(c.kind));
  }
  auto big = ReadFileUnder(root, root + "/a/f", 3);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().FindCode(kFileTooLargeCode), nullptr);
}

// One key for every record the user's state keeps about a repository: the repository however it
// is reached, and below it the path as written, so a link inside cannot borrow another's record.
TEST(FsPaths, RepositoryRecordKey) {
  TempDir dir;
  const std::string d = stdfs::canonical(dir.path()).string();
  const std::string repo = d + "/repo", other = d + "/other";
  stdfs::create_directories(repo + "/.talmo/keys");
  stdfs::create_directories(other + "/.talmo/policy");
  stdfs::create_symlink(repo, d + "/alias");
  stdfs::create_symlink(other + "/.talmo/policy", repo + "/.talmo/policy");
  stdfs::create_symlink(other + "/.talmo", d + "/alias-talmo");

  struct Case {
    std::string repo, place, key;
  } cases[] = {
      {repo, "", repo},
      {d + "/alias/", "", repo},
      {d + "/alias", d + "/alias/.talmo/keys/", repo + "/.talmo/keys"},
      {repo, repo + "/.talmo/policy/local-guardrail.json", repo + "/.talmo/policy/local-guardrail.json"},
      {repo, repo + "/.talmo/x/../policy/f", repo + "/.talmo/policy/f"},
      {repo, repo, repo},
      // Outside the repository, or with none named: a place of its own, every link followed.
      {repo, d + "/alias-talmo/policy", other + "/.talmo/policy"},
      {"", d + "/alias/.talmo/policy", other + "/.talmo/policy"},
      {"/", "/x/y", "/x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " | " + c.place);
    EXPECT_EQ(RepositoryRecordKey(c.repo, c.place), c.key);
  }
  // The link at .talmo/policy lends nothing: the key is not the one of the place it points at.
  EXPECT_NE(RepositoryRecordKey(repo, repo + "/.talmo/policy/f"), RepositoryRecordKey(other, other + "/.talmo/policy/f"));
}

TEST(FsDirs, XdgAndHome) {
  ScopedEnv home("HOME", "/home/tester");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(UserConfigDir().value(), "/home/tester/.config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(UserConfigDir().value(), "/xdg/config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_FALSE(UserConfigDir().has_value());
  }
  {
    ScopedEnv a("XDG_CACHE_HOME", nullptr), b("XDG_DATA_HOME", "");
    EXPECT_EQ(UserCacheDir().value(), "/home/tester/.cache");
    EXPECT_EQ(UserDataDir().value(), "/home/tester/.local/share");
  }
  EXPECT_EQ(HomeDir().value(), "/home/tester");
  {
    ScopedEnv unset("HOME", nullptr);
    auto h = HomeDir();  // falls back to the passwd entry
    if (h) {
      EXPECT_TRUE(h->is_absolute());
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_FALSE(UserConfigDir().has_value());
  }
}

TEST(FsNames, SafePathElement) {
  for (const char* ok : {"a", "file.json", "..a", "a..", ".hidden", "with space"}) {
    EXPECT_TRUE(IsSafePathElement(ok)) << ok;
  }
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\\b"),
                               std::string_view("/abs"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsSafePathElement(bad)) << bad;
  }
}

TEST(FsPaths, CleanPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},         {"/", "/"},           {"a//b/./c/..", "a/b"},
      {"/../x/", "/x"},   {"../../a", "../../a"}, {"a/../..", ".."}, {"/a/b/.", "/a/b"},
      {"//a///b//", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FsPaths, RelativePathsJoinTheWorkingDirectory) {
  auto a = AbsPath("x/./y/");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("/"));
  EXPECT_TRUE(a->ends_with("/x/y"));
  EXPECT_EQ(*AbsPath("/p/q/../r"), "/p/r");
}

TEST(FsTempDir, RemovedWithContents) {
  stdfs::path kept;
  {
    TempDir dir("fs-test");
    kept = dir.path();
    EXPECT_EQ(ModeOf(kept), 0700);
    ASSERT_TRUE(MkdirAll(kept / "x" / "y").has_value());
    ASSERT_TRUE(WriteFile(kept / "x" / "y" / "f", "z").has_value());
  }
  EXPECT_FALSE(stdfs::exists(kept));
}

}  // namespace
}  // namespace talmo::base::fs
