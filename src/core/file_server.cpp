// The library was built with these; the class layouts in its header depend on them.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include "core/file_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/fd.h"

namespace talmo::core {

struct FileServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::map<std::string, std::string> files;  // URL path without the leading "/" -> absolute path

  std::optional<std::string> Lookup(const std::string& urlPath) {
    if (urlPath.empty() || urlPath.front() != '/') return std::nullopt;
    std::lock_guard lk(mu);
    auto it = files.find(urlPath.substr(1));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    auto path = Lookup(req.path);
    if (!path) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    // The registered path has no links left in it; refusing one now keeps a file swapped for a
    // link after registration from sending anything outside the base directory.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    auto file = std::make_shared<base::Fd>(fd);
    res.status = 200;
    res.set_content_provider(
        static_cast<size_t>(st.st_size), "application/octet-stream",
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          size_t want = std::min(length, sizeof buf);
          ssize_t n = ::pread(file->get(), buf, want, static_cast<off_t>(offset));
          if (n <= 0) return false;  // shrunk or unreadable: end the reply short
          return sink.write(buf, static_cast<size_t>(n));
        },
        [file](bool) {});
  }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<FileServer>> FileServer::Start(const std::string& host, int port) {
  std::unique_ptr<FileServer> s(new FileServer());
  Impl& impl = *s->impl_;
  // The library's default shares the port (SO_REUSEPORT) with any later listener of the same
  // user, which could then take the connections meant for this server: only reuse a closed one.
  impl.server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  impl.server.set_keep_alive_max_count(1);  // one request per connection: stopping never waits on idle peers
  impl.server.Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) { impl.Handle(req, res); });

  errno = 0;
  if (port == 0) {
    s->port_ = impl.server.bind_to_any_port(host);
  } else {
    s->port_ = impl.server.bind_to_port(host, port) ? port : -1;
  }
  if (s->port_ <= 0) {
    std::string what = "listen tcp " + host + ":" + std::to_string(port);
    if (errno != 0) return base::Fail(base::ErrnoError(what, errno));
    return base::Fail(base::Error(what + ": cannot bind", base::ErrorKind::kIO));
  }
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    impl.finished = true;
  });
  // stop() only takes effect once the accept loop runs, so wait for it (or for its end).
  while (!impl.server.is_running() && !impl.finished) std::this_thread::yield();
  return s;
}

FileServer::~FileServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FileServer::Serve(std::string relPath, std::string absPath) {
  std::lock_guard lk(impl_->mu);
  impl_->files[std::move(relPath)] = std::move(absPath);
}

}  // namespace talmo::core
