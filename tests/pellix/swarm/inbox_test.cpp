/*
 * Exercises both ends of an agent's line-based Unix socket: inboxSocketPath chooses where it
 * lives, Listen serves it and Inbox writes to it. Text travels from a raw client or from
 * Inbox::SendInput into the listener, which cuts it into lines and hands them out through the
 * channel returned by Out(). Several tests prove that something was not delivered by sending a
 * known line afterwards and checking that it is the first to come out. The cases about another
 * user need root, because they fork a child that drops to uid 65534.
 */
#include "pellix/swarm/inbox.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace pellix::swarm {
namespace {

namespace stdfs = std::filesystem;

// Waits up to 20 seconds. An empty line comes back as "", so the "<nothing>" marker keeps a
// timeout or a closed channel distinct from it.
std::string Next(Listener& l) {
  auto line = l.Out().ReceiveFor(std::chrono::seconds(20));
  return line.value_or("<nothing>");
}

// A failed dial is recorded as a non-fatal failure and yields an empty Fd, so the caller carries
// on and its next send fails too.
base::Fd RawConnect(const std::string& path) {
  auto fd = dialUnix(path, std::chrono::milliseconds(2000));
  EXPECT_TRUE(fd) << (fd ? "" : fd.error().Text());
  return fd ? std::move(*fd) : base::Fd();
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test process. The ASSERT leaves this helper only, not the calling test.
void RawSend(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

TEST(InboxPath, DirectThenShortenedThenHashed) {
  base::fs::TempDir rt;
  talmo::testsupport::ScopedEnv env("XDG_RUNTIME_DIR", rt.path().string());
  EXPECT_EQ(*inboxSocketPath("/r", "abc-1"), "/r/agents/abc-1/in.sock");

  // The root has 91 characters, and "/agents/abc-1/in.sock" adds 21. The direct path would be 112
  // long, over the limit of 100, so the socket moves to a directory named by the root's hash under
  // XDG_RUNTIME_DIR.
  const std::string longRoot = "/" + std::string(90, 'r');
  const stdfs::path sockDir = rt.path() / ("pellix-swarm-" + shortHash(longRoot));
  EXPECT_EQ(*inboxSocketPath(longRoot, "abc-1"), (sockDir / "abc-1.sock").string());
  // lstat does not follow links, so a symlink in this place would fail the S_ISDIR check.
  struct stat st{};
  ASSERT_EQ(::lstat(sockDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An id of 100 characters fills the limit by itself, so the file name falls back to the id's
  // 8-digit hash.
  const std::string longId(100, 'i');
  EXPECT_EQ(*inboxSocketPath(longRoot, longId), (sockDir / (shortHash(longId) + ".sock")).string());
  EXPECT_EQ(shortHash("abc").size(), 8u);
  EXPECT_EQ(shortHash("abc"), "a9993e36");  // SHA-1("abc") begins a9993e36

  // At 96 characters this runtime directory leaves no room even for the hashed form, which needs
  // 22 more for "/pellix-swarm-" and the hash alone. The result is an error, not a cut path.
  talmo::testsupport::ScopedEnv deep("XDG_RUNTIME_DIR", "/" + std::string(95, 'd'));
  auto tooLong = inboxSocketPath(longRoot, "abc-1");
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().Text().find("too long"), std::string::npos);
  EXPECT_NE(tooLong.error().Text().find("limit 100"), std::string::npos);
}

TEST(InboxPath, SharedDirectoryIsCheckedToBeOurs) {
  base::fs::TempDir base_dir;
  // With XDG_RUNTIME_DIR unset the short directory is placed under TMPDIR instead.
  talmo::testsupport::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  talmo::testsupport::ScopedEnv tmpdir("TMPDIR", base_dir.path().string());
  const std::string longRoot = "/" + std::string(90, 'r');
  const stdfs::path sockDir = base_dir.path() / ("pellix-swarm-" + shortHash(longRoot));

  // A name planted as a link to somewhere else is not followed.
  stdfs::create_directory(base_dir.path() / "elsewhere");
  stdfs::create_directory_symlink(base_dir.path() / "elsewhere", sockDir);
  auto linked = inboxSocketPath(longRoot, "abc-1");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Text().starts_with("socket tmp dir: ")) << linked.error().Text();
  stdfs::remove(sockDir);

  // Our own directory left too open is closed up again.
  ASSERT_EQ(::mkdir(sockDir.c_str(), 0777), 0);
  ::chmod(sockDir.c_str(), 0777);
  ASSERT_TRUE(inboxSocketPath(longRoot, "abc-1"));
  struct stat st{};
  ASSERT_EQ(::lstat(sockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Giving a directory to another owner takes root, so this part runs only then.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(sockDir.c_str(), 65534, 65534), 0);
    auto foreign = inboxSocketPath(longRoot, "abc-1");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().Text().find("another user"), std::string::npos);
  }
}

TEST(Listener, DeliversLinesWithoutLineEnds) {
  base::fs::TempDir tmp;
  const std::string path = (tmp.path() / "a" / "in.sock").string();
  // The parent directory "a" does not exist yet; Listen has to create it.
  auto l = Listen(path);
  ASSERT_TRUE(l) << l.error().Text();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::Fd c = RawConnect(path);
  // One send carries two complete lines and the start of a third. The "\r\n" is removed whole, the
  // bare "\n" gives an empty line, and "split " is held back until its newline arrives in the next
  // send.
  RawSend(c.get(), "user hello\r\n\nsplit ");
  EXPECT_EQ(Next(**l), "user hello");
  EXPECT_EQ(Next(**l), "");
  RawSend(c.get(), "line\n");
  EXPECT_EQ(Next(**l), "split line");
  RawSend(c.get(), "no newline at end");
  // Closing the client ends the stream, and the unfinished last line is then delivered instead of
  // being lost.
  c.Reset();
  EXPECT_EQ(Next(**l), "no newline at end");

  ASSERT_TRUE((*l)->Close());
  ASSERT_TRUE((*l)->Close());
  EXPECT_FALSE((*l)->Out().Receive());  // closed once the readers have ended
  EXPECT_FALSE(stdfs::exists(path));
}

TEST(Listener, NewerClientReplacesOlder) {
  base::fs::TempDir tmp;
  const std::string path = (tmp.path() / "in.sock").string();
  auto l = Listen(path);
  ASSERT_TRUE(l);
  base::Fd first = RawConnect(path);
  RawSend(first.get(), "one\n");
  // Receiving "one" also shows that the listener has read it. On Linux, closing a Unix stream with
  // unread bytes gives the peer ECONNRESET, not the clean end checked below.
  EXPECT_EQ(Next(**l), "one");
  base::Fd second = RawConnect(path);
  RawSend(second.get(), "two\n");
  EXPECT_EQ(Next(**l), "two");
  // The older connection was closed by the listener: reading it ends.
  char buf[8];
  EXPECT_EQ(::recv(first.get(), buf, sizeof buf, 0), 0);
  (void)::send(first.get(), "ignored\n", 8, MSG_NOSIGNAL);
  RawSend(second.get(), "three\n");
  EXPECT_EQ(Next(**l), "three");
}

TEST(Inbox, SendsLinesAndReconnects) {
  base::fs::TempDir tmp;
  const std::string path = (tmp.path() / "in.sock").string();
  // Constructing an Inbox needs no listener. The connection is made on sending, which is why the
  // same object fails below and then works once Listen has run.
  Inbox inbox(path);
  EXPECT_EQ(inbox.Path(), path);

  auto absent = inbox.SendInput("user early");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "swarm: agent inbox not ready");

  auto l = Listen(path);
  ASSERT_TRUE(l);
  ASSERT_TRUE(inbox.SendInput("user one"));
  ASSERT_TRUE(inbox.SendInput("cancel"));
  EXPECT_EQ(Next(**l), "user one");
  EXPECT_EQ(Next(**l), "cancel");
  // Close may be repeated and is not final: the next SendInput connects again.
  ASSERT_TRUE(inbox.Close());
  ASSERT_TRUE(inbox.Close());
  ASSERT_TRUE(inbox.SendInput("user two"));
  EXPECT_EQ(Next(**l), "user two");
}

TEST(Inbox, RefusesLineBreaksInInput) {
  base::fs::TempDir tmp;
  const std::string path = (tmp.path() / "in.sock").string();
  auto l = Listen(path);
  ASSERT_TRUE(l);
  Inbox inbox(path);
  // A newline ends a message on the wire, so "user hi\nshutdown" would arrive as two inputs. A
  // lone "\r" and a newline at the very end are refused as well.
  for (const char* text : {"user hi\nshutdown", "user hi\rshutdown", "user hi\n"}) {
    auto r = inbox.SendInput(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().Text().find("line break"), std::string::npos);
  }
  ASSERT_TRUE(inbox.SendInput("user fine"));
  EXPECT_EQ(Next(**l), "user fine");  // nothing of the refused texts arrived before it
}

TEST(Listener, PeerCredentialsAreChecked) {
  // Both ends of a socketpair belong to this process, so the check must accept them. This half
  // runs without root.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(PeerIsSameUser(sv[0]));
  ::close(sv[0]);
  ::close(sv[1]);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

  // Another user reaches the socket (its directory and mode opened up on purpose here), but the
  // listener drops the connection without delivering anything.
  base::fs::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0711);
  const std::string path = (tmp.path() / "in.sock").string();
  auto l = Listen(path);
  ASSERT_TRUE(l);
  ::chmod(path.c_str(), 0666);
  // The child leaves through _exit on each path, so the TempDir destructor and gtest's reporting
  // run in the parent alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the uid is dropped, the process may no longer change its gid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    timeval limit{5, 0};  // a served connection would stay open: fail instead of waiting
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const char msg[] = "user from another user\n";
    (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    char buf[1];
    // The listener closes the connection: the read ends instead of blocking.
    ::_exit(::recv(fd, buf, 1, 0) <= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the foreign client could not connect, or was served";
  // The other user's text was sent earlier, so getting "user ours" as the first line shows it was
  // not queued.
  Inbox ours(path);
  ASSERT_TRUE(ours.SendInput("user ours"));
  EXPECT_EQ(Next(**l), "user ours");
}

TEST(Inbox, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The directory is opened to everyone because the child has to bind a socket in it after giving
  // up root.
  base::fs::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  const std::string path = (tmp.path() / "in.sock").string();
  // The pipe tells the parent that the child is listening; without it SendInput could run before
  // the socket exists and fail for the wrong reason.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another user's process has taken the agent's socket path.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int ln = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln, 4) != 0) ::_exit(11);
    ::chmod(path.c_str(), 0666);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(ln, nullptr, nullptr);
    timeval limit{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64];
    // Exit 0 when nothing arrives.
    ::_exit(::recv(c, buf, sizeof buf, 0) > 0 ? 12 : 0);
  }
  ::close(ready[1]);
  char r;
  // The parent has closed its own write end, so if the child dies early this read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  Inbox inbox(path);
  // The refusal must come before any text is written. The error alone cannot show that; the
  // child's exit status does, being 12 if a single byte reached it.
  auto sent = inbox.SendInput("user secret prompt");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Text().find("another user"), std::string::npos) << sent.error().Text();
  ASSERT_TRUE(inbox.Close());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pellix::swarm
