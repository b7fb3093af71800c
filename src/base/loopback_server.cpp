/*
 * Accepts TCP connections on one thread and runs the serving function for each on another. Bind
 * prepares the listening socket and a wake pipe, Start launches the accept loop, and Stop ends the
 * loop before it cuts and joins the connections. Connection state lives in a table under its own
 * mutex, shared by the accept loop, the connection threads and Stop. A separate mutex covers
 * starting and stopping, which happen once per server.
 */
#include "base/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"

namespace talmo::base {

struct ConnectionServer::Conn::Shared {
  std::mutex mu;
  bool stopping = false;
  // Connections are keyed by a counter because the system reuses descriptor numbers while an old
  // entry may still await joining.
  uint64_t nextID = 0;
  struct Entry {
    int fd = -1;  // -1 once closed
    bool busy = false;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::map<uint64_t, Entry> conns;

  // Joins the connections that have finished; under mu.
  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      // A thread sets done after its last use of mu, so joining it here with mu held cannot
      // deadlock.
      if (*it->second.done) {
        it->second.thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Stop sets stopping under this same mutex before it looks for connections to cut, so a true
// result means its sweep will see the busy mark.
bool ConnectionServer::Conn::MarkBusy() {
  std::lock_guard lk(s_->mu);
  if (s_->stopping) return false;
  s_->conns[id_].busy = true;
  return true;
}

struct ConnectionServer::Impl {
  Fd listener;
  Fd wakeRead, wakeWrite;  // wakes the accept loop for Stop
  std::shared_ptr<Conn::Shared> shared = std::make_shared<Conn::Shared>();
  std::mutex mu;  // guards started, stopped and thread
  bool started = false;
  bool stopped = false;
  std::thread thread;
};

ConnectionServer::ConnectionServer() : impl_(std::make_shared<Impl>()) {}

// Unless Stop already ran, this cuts busy connections too, and it blocks until their serving
// functions return.
ConnectionServer::~ConnectionServer() { Stop(false); }

Result<std::unique_ptr<ConnectionServer>> ConnectionServer::Bind(const std::string& host, int port) {
  const std::string what = "listen tcp " + host + ":" + std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  std::string bare = host;
  // Brackets are dropped for parsing only: "[::1]" is read as "::1", while error texts keep the
  // host as given.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (port < 0 || port > 65535) return Fail(Error(what + ": invalid port", ErrorKind::kInvalid));
  if (auto* in4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, bare.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, bare.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return Fail(Error(what + ": not an IP address", ErrorKind::kInvalid));
  }
  std::unique_ptr<ConnectionServer> s(new ConnectionServer());
  Impl& impl = *s->impl_;
  impl.listener = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl.listener.get() < 0) return Fail(ErrnoError(what, errno));
  int yes = 1;
  ::setsockopt(impl.listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(impl.listener.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(impl.listener.get(), SOMAXCONN) != 0) {
    return Fail(ErrnoError(what, errno));
  }
  // Port 0 is replaced by the system's choice during bind, so the real number has to be read back
  // from the socket.
  if (::getsockname(impl.listener.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(ErrnoError(what, errno));
  }
  s->port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                               : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(ErrnoError(what, errno));
  impl.wakeRead = Fd(pipeFds[0]);
  impl.wakeWrite = Fd(pipeFds[1]);
  return s;
}

void ConnectionServer::Start(ServeFunc serve) {
  std::lock_guard lk(impl_->mu);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  // A plain pointer suffices because the destructor's Stop joins the accept thread before impl_ is
  // released.
  Impl* raw = impl_.get();
  auto fn = std::make_shared<ServeFunc>(std::move(serve));
  impl_->thread = std::thread([raw, fn] {
    const std::shared_ptr<Conn::Shared>& sh = raw->shared;
    for (;;) {
      pollfd fds[2] = {{raw->listener.get(), POLLIN, 0}, {raw->wakeRead.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake byte is never read; any event on the pipe ends the loop, even if a connection is
      // waiting too.
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(raw->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held until the entry has its thread, so neither Stop nor the new thread's own MarkBusy or
      // cleanup sees it half filled.
      std::lock_guard lk2(sh->mu);
      if (sh->stopping) {
        ::close(fd);
        return;
      }
      sh->reap();
      const uint64_t id = sh->nextID++;
      auto done = std::make_shared<std::atomic<bool>>(false);
      Conn::Shared::Entry& e = sh->conns[id];
      e.fd = fd;
      e.done = done;
      e.thread = std::thread([sh, id, fd, done, fn] {
        Conn c(fd, sh, id);
        (*fn)(c);
        {
          // Closed under the lock, so Stop never shuts down a number the system gave out again.
          std::lock_guard lk3(sh->mu);
          // The entry still exists here, since reap erases it only after done is set.
          sh->conns[id].fd = -1;
          ::close(fd);
        }
        *done = true;
      });
    }
  });
}

void ConnectionServer::Stop(bool spare_busy) {
  std::thread accept;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Taking the thread out lets it be joined without holding the mutex.
    accept = std::move(impl_->thread);
  }
  const std::shared_ptr<Conn::Shared>& sh = impl_->shared;
  {
    std::lock_guard lk(sh->mu);
    sh->stopping = true;
  }
  char b = 1;
  (void)!::write(impl_->wakeWrite.get(), &b, 1);
  // Once the accept loop has ended, no entry can be added, so the sweep below covers every
  // connection. The listener is closed only afterwards because the loop polls it.
  if (accept.joinable()) accept.join();
  impl_->listener.Reset();
  {
    std::lock_guard lk(sh->mu);
    for (auto& [id, e] : sh->conns) {
      // Shutdown wakes a thread blocked on the socket but leaves the descriptor open for that
      // thread to close.
      if (e.fd >= 0 && !(spare_busy && e.busy)) ::shutdown(e.fd, SHUT_RDWR);
    }
  }
  // Threads are joined one at a time with the mutex released, because each needs it to close its
  // descriptor. Spared connections are joined as well, so Stop waits for them to finish by
  // themselves.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lk(sh->mu);
      for (auto& [id, e] : sh->conns) {
        if (e.thread.joinable()) {
          t = std::move(e.thread);
          break;
        }
      }
    }
    if (!t.joinable()) break;
    t.join();
  }
}

}  // namespace talmo::base
