// Served with the program's own small HTTP server code rather than an HTTP library: linked in,
// the library cost every command about a millisecond at start-up for a server few runs start.
#include "core/file_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/fd.h"
#include "base/http_wire.h"
#include "base/loopback_server.h"
#include "base/url.h"

namespace talmo::core {

namespace hw = base::http_wire;

struct FileServer::Impl {
  std::unique_ptr<base::ConnectionServer> server;
  std::mutex mu;
  std::map<std::string, std::string> files;  // URL path without the leading "/" -> absolute path

  std::optional<std::string> Lookup(const std::string& urlPath) {
    if (urlPath.empty() || urlPath.front() != '/') return std::nullopt;
    std::lock_guard lk(mu);
    auto it = files.find(urlPath.substr(1));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  // One request per connection: GET or HEAD of a registered file, 404 for everything else.
  void Handle(int fd) {
    // A peer that stops sending or reading cannot hold the connection's thread for long.
    hw::SetTimeout(fd, SO_RCVTIMEO, std::chrono::seconds(30));
    hw::SetTimeout(fd, SO_SNDTIMEO, std::chrono::seconds(30));
    std::string buf;
    auto head = hw::ReadHead(fd, buf);
    if (!head) {
      hw::SendAll(fd, hw::ResponseBytes(400, "text/plain; charset=utf-8", "400 Bad Request\n"));
      return;
    }
    if (!*head) return;
    const hw::RequestHead& req = **head;
    const bool headOnly = req.Method == "HEAD";
    auto notFound = [fd] { hw::SendAll(fd, hw::ResponseBytes(404, "text/plain; charset=utf-8", "404 page not found\n")); };
    auto urlPath = base::url::PathUnescape(req.Path);
    auto path = (req.Method == "GET" || headOnly) && urlPath ? Lookup(*urlPath) : std::nullopt;
    if (!path) return notFound();
    // The registered path has no links left in it; refusing one now keeps a file swapped for a
    // link after registration from sending anything outside the base directory.
    base::Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
    if (!hw::SendAll(fd, reply) || headOnly) return;
    char chunk[64 * 1024];
    for (off_t offset = 0; offset < st.st_size;) {
      const size_t want = static_cast<size_t>(std::min<off_t>(st.st_size - offset, sizeof chunk));
      ssize_t n = ::pread(file.get(), chunk, want, offset);
      if (n <= 0) return;  // shrunk or unreadable: end the reply short
      if (!hw::SendAll(fd, std::string_view(chunk, static_cast<size_t>(n)))) return;
      offset += n;
    }
  }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {}

base::Result<std::unique_ptr<FileServer>> FileServer::Start(const std::string& host, int port) {
  auto bound = base::ConnectionServer::Bind(host, port);
  if (!bound) return base::Fail(std::move(bound).error());
  std::unique_ptr<FileServer> s(new FileServer());
  Impl& impl = *s->impl_;
  impl.server = std::move(*bound);
  s->port_ = impl.server->Port();
  impl.server->Start([&impl](base::ConnectionServer::Conn& c) { impl.Handle(c.fd()); });
  return s;
}

FileServer::~FileServer() {
  if (impl_->server) impl_->server->Stop(/*spare_busy=*/false);
}

void FileServer::Serve(std::string relPath, std::string absPath) {
  std::lock_guard lk(impl_->mu);
  impl_->files[std::move(relPath)] = std::move(absPath);
}

}  // namespace talmo::core
