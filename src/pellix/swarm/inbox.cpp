/*
 * Carries lines of text from a parent process to an agent over a Unix-domain socket. The sender
 * gets a path from inboxSocketPath, and Inbox dials it, checks the peer's user and keeps the
 * connection between lines. On the other side Listen binds the path and starts an accept thread,
 * which gives each accepted connection a reader thread that feeds complete lines into one channel.
 * The mutex guards the active descriptor and the reader list. Closing cancels the context first,
 * then wakes the blocked threads; the accept thread joins the readers and closes the channel last.
 */
#include "pellix/swarm/inbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"

namespace pellix::swarm {

namespace stdfs = std::filesystem;

namespace {

// The directory holding shortened socket paths: the per-user runtime directory when there is one
// (private by definition), else the shared temporary directory.
stdfs::path SocketBaseDir() {
  if (auto rt = base::proc::Getenv("XDG_RUNTIME_DIR"); rt && !rt->empty()) return *rt;
  // The error-code form reports a failure without throwing, and /tmp then stands in.
  std::error_code ec;
  stdfs::path tmp = stdfs::temp_directory_path(ec);
  return ec ? stdfs::path("/tmp") : tmp;
}

// Makes `dir` (parents as needed) without following a link in its place, then checks that it is
// a directory of this user that nobody else can write into; with `exact`, one nobody else can
// enter either (kept at 0700). In a shared directory another user could have made the name first.
base::Result<void> EnsureOwnDir(const stdfs::path& dir, bool exact) {
  if (dir.has_parent_path()) TALMO_TRY(base::fs::MkdirAll(dir.parent_path(), 0700));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("mkdir " + dir.string(), errno));
  }
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link fails the directory test below instead of
  // being followed to its target.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(dir.string() + " is not a directory", base::ErrorKind::kPermission);
  }
  if (st.st_uid != ::geteuid()) {
    return base::Fail(dir.string() + " belongs to another user", base::ErrorKind::kPermission);
  }
  // With `exact`, 0755 has bits in 077 and is cut to 0700. Without it only the write bits in 022
  // count, so 0755 stays as it is, while 0775 has a bad bit and becomes 0700.
  const mode_t bad = exact ? 077 : 022;
  if ((st.st_mode & bad) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700 & ~bad) != 0) {
    return base::Fail(base::ErrnoError("chmod " + dir.string(), errno));
  }
  return {};
}

bool FillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path exactly as long as the array is refused too, because the zero byte left by memset must
  // still fit behind it.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// One connection attempt of at most 50 ms. Returns the connected socket or the errno.
std::pair<base::Fd, int> ConnectOnce(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddr(path, addr)) return {base::Fd(), ENAMETOOLONG};
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {base::Fd(), errno};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err != EINPROGRESS && err != EAGAIN) return {base::Fd(), err};
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) return {base::Fd(), ETIMEDOUT};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return {base::Fd(), soerr};
  }
  // Blocking mode comes back once connected, so a later send waits for room in the socket buffer
  // instead of failing with EAGAIN.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return {std::move(fd), 0};
}

}  // namespace

std::string shortHash(std::string_view text) {
  const base::crypto::Sha1Digest digest = base::crypto::Sha1Sum(text);
  return base::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
}

base::Result<std::string> inboxSocketPath(const std::string& root, const std::string& id) {
  std::string direct = (stdfs::path(root) / "agents" / id / "in.sock").string();
  // The fixed parts add 16 characters, so a 70-character root with a 14-character id gives exactly
  // 100 and is still used directly; one more moves the socket to the short directory.
  if (direct.size() <= kMaxSocketPath) return direct;
  // The hash of the root keeps agents with the same id under different roots apart.
  stdfs::path dir = SocketBaseDir() / ("pellix-swarm-" + shortHash(root));
  if (auto r = EnsureOwnDir(dir, /*exact=*/true); !r) {
    return base::Fail(base::Wrap("socket tmp dir", r.error()));
  }
  std::string by_id = (dir / (id + ".sock")).string();
  if (by_id.size() <= kMaxSocketPath) return by_id;
  std::string by_hash = (dir / (shortHash(id) + ".sock")).string();
  if (by_hash.size() <= kMaxSocketPath) return by_hash;
  return base::Fail("unix socket path too long even after shortening: " + by_hash + " (" +
                    std::to_string(by_hash.size()) + " bytes, limit " +
                    std::to_string(kMaxSocketPath) + " on linux)");
}

std::string stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

std::vector<std::string> takeInboxLines(std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = pending.find('\n', start)) != std::string::npos) {
    // With "us" pending, the chunk "er hi\r\ncan" yields "user hi" and leaves "can" for the next
    // call. A blank line yields an empty string; it is not skipped.
    lines.push_back(stripLineEnd(std::string_view(pending).substr(start, nl + 1 - start)));
    start = nl + 1;
  }
  pending.erase(0, start);
  return lines;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Credentials that can't be read count as a different user, so callers refuse the connection.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

base::Result<base::Fd> dialUnix(const std::string& path, std::chrono::milliseconds total) {
  const auto deadline = std::chrono::steady_clock::now() + total;
  int last = 0;
  for (;;) {
    auto [fd, err] = ConnectOnce(path);
    if (err == 0) return std::move(fd);
    last = err;
    // Checked after an attempt, so even a zero `total` tries once. The call can outlast `total`,
    // since an attempt may wait 50 ms and the pause adds 20 ms.
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct stat st{};
  // Looked up afresh, so a socket file that has gone by now reads as not ready whatever the last
  // connect error was.
  const bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing || last == ECONNREFUSED || last == ENOENT) {
    return base::Fail("swarm: agent inbox not ready", base::ErrorKind::kNotFound);
  }
  return base::Fail(base::Wrap("swarm: dial " + path, base::ErrnoError("connect", last)));
}

base::Result<void> Inbox::SendInput(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("swarm: input must be a single line (it contains a line break)",
                      base::ErrorKind::kInvalid);
  }
  std::lock_guard lk(mu_);
  std::string line(text);
  line.push_back('\n');
  // A connection kept from an earlier line may have lost its listener (the child ended or was
  // replaced); that one is dialled again once, so the caller learns whether anybody listens now.
  for (bool kept = conn_.get() >= 0;; kept = false) {
    if (conn_.get() < 0) {
      auto fd = dialUnix(path_, std::chrono::milliseconds(200));
      if (!fd) return base::Fail(fd.error());
      // Another user's process in the agent's place must not receive our prompts.
      if (!PeerIsSameUser(fd->get())) {
        return base::Fail("swarm: inbox " + path_ + " is served by another user",
                          base::ErrorKind::kPermission);
      }
      conn_ = std::move(*fd);
    }
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default, instead of returning EPIPE.
    ssize_t n = ::send(conn_.get(), line.data(), line.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(line.size())) return {};
    int err = n < 0 ? errno : EIO;
    conn_.Reset();
    // A short write is reported as EIO and not retried, since part of the line has already gone
    // out and sending it again would repeat that part.
    if (kept && n < 0 && (err == EPIPE || err == ECONNRESET || err == ENOTCONN)) continue;
    return base::Fail(base::ErrnoError("swarm: write " + path_, err));
  }
}

base::Result<void> Inbox::Close() {
  std::lock_guard lk(mu_);
  if (conn_.get() < 0) return {};
  if (conn_.Close() != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
  return {};
}

Listener::Listener(std::string path, base::Fd ln)
    : path_(std::move(path)), ln_(std::move(ln)), done_(base::Context::WithCancel(base::Context::Background())) {}

Listener::~Listener() {
  (void)Close();
  // The accept thread joins its readers before it ends, so after this join none of them can touch
  // the members about to be destroyed.
  if (accept_.joinable()) accept_.join();
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  stdfs::path p(path);
  if (p.has_parent_path()) {
    if (auto r = EnsureOwnDir(p.parent_path(), /*exact=*/false); !r) {
      return base::Fail(base::Wrap("inbox dir", r.error()));
    }
  }
  ::unlink(path.c_str());
  sockaddr_un addr;
  if (!FillAddr(path, addr)) {
    return base::Fail(base::Wrap("inbox listen", base::ErrnoError("bind " + path, ENAMETOOLONG)));
  }
  base::Fd ln(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (ln.get() < 0) return base::Fail(base::Wrap("inbox listen", base::ErrnoError("socket", errno)));
  if (::bind(ln.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Wrap("inbox listen", base::ErrnoError("bind " + path, errno)));
  }
  // Connections are refused until listen is called, so the 0600 mode is in place before the first
  // one can succeed.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(ln.get(), 16) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Wrap("inbox listen", base::ErrnoError("listen " + path, err)));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Wrap("inbox listen", base::ErrnoError("pipe", err)));
  }
  // The constructor is private and open to this friend function, which make_unique could not use
  // on its behalf.
  std::unique_ptr<Listener> l(new Listener(path, std::move(ln)));
  l->wake_read_ = base::Fd(wake[0]);
  l->wake_write_ = base::Fd(wake[1]);
  // Started last, because the loop polls the wake pipe at once and needs both its ends in place.
  l->accept_ = std::jthread([raw = l.get()] { raw->AcceptLoop(); });
  return l;
}

void Listener::AcceptLoop() {
  while (!done_.Done()) {
    pollfd fds[2] = {{ln_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    // Close cancels `done_` before it writes to the pipe, so the wake byte need not be read: this
    // check ends the loop.
    if (done_.Done()) break;
    if (r < 0 || (fds[0].revents & POLLIN) == 0) {
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int fd = ::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that could not be accepted, say for want of descriptors, keeps the socket
      // readable and poll returns at once; the pause prevents a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The socket's directory already keeps other users out; the credential check holds even
    // where that directory is shared.
    if (!PeerIsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    // Close cancels before it takes this mutex. Either it finds the new descriptor in `active_`
    // and shuts it down, or this check sees the cancellation; no reader is left blocked on a
    // connection that Close missed.
    if (done_.Done()) {
      ::close(fd);
      break;
    }
    // Shut down, not closed: the older reader still owns the descriptor, and closing it here could
    // let its number be reused under that reader's read. The shutdown ends the read, and the
    // reader closes it.
    if (active_ >= 0) ::shutdown(active_, SHUT_RDWR);
    active_ = fd;
    readers_.emplace_back([this, fd] { ReadConnection(fd); });
  }
  std::vector<std::jthread> readers;
  {
    std::lock_guard lk(mu_);
    // Each reader takes `mu_` before it ends, so joining with the lock held would deadlock. Only
    // this thread adds readers, so none can appear after the swap.
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
  ln_.Reset();
  // Closed after the joins, when no reader can still be sending.
  out_.Close();
}

void Listener::ReadConnection(int fd) {
  std::string pending;
  char buf[4096];
  bool stopped = false;
  while (!stopped) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Text after the last line feed is delivered as a line of its own when the connection ends.
      if (!pending.empty()) (void)out_.Send(stripLineEnd(pending), done_);
      break;
    }
    for (auto& line : takeInboxLines(pending, std::string_view(buf, static_cast<size_t>(n)))) {
      if (!out_.Send(std::move(line), done_)) {
        stopped = true;
        break;
      }
    }
  }
  std::lock_guard lk(mu_);
  // A newer connection may already be in `active_` and must stay there. Clearing and closing under
  // one lock keeps others from shutting down a number that has been closed and reused.
  if (active_ == fd) active_ = -1;
  ::close(fd);
}

base::Result<void> Listener::Close() {
  // The exchange lets exactly one caller through, even when an explicit Close and another thread's
  // call meet.
  if (closed_.exchange(true)) return {};
  done_.Cancel();
  {
    std::lock_guard lk(mu_);
    if (active_ >= 0) ::shutdown(active_, SHUT_RDWR);
  }
  if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), "x", 1);
  // The accept loop closes the listening socket itself once it has woken, so the descriptor is
  // never closed under its poll.
  ::unlink(path_.c_str());
  return {};
}

}  // namespace pellix::swarm
