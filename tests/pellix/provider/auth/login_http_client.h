// A browser stand-in for the login servers' tests: one raw HTTP/1.1 request on a fresh
// connection to 127.0.0.1, with exactly the headers the test writes (Host and Origin included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

#include "base/text.h"

namespace pellix::provider::auth::testing {

struct RawReply {
  int status = 0;  // 0: no connection or no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

inline RawReply SendRaw(int port, const std::string& request) {
  RawReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || !data.starts_with("HTTP/1.1 ")) return out;
  out.status = std::stoi(data.substr(9, 3));
  std::string_view head(data.data(), end);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      out.headers[talmo::base::text::ToLower(line.substr(0, colon))] =
          std::string(talmo::base::text::TrimSpace(line.substr(colon + 1)));
    }
    pos = next;
  }
  out.body = data.substr(end + 4);
  return out;
}

// A request with Host "127.0.0.1:<port>" unless `host` names another.
inline RawReply Request(int port, std::string_view method, std::string_view target, std::string extra_headers = "",
                        std::string body = "", std::string host = "") {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || (method != "GET" && method != "HEAD")) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return SendRaw(port, req);
}

inline RawReply Get(int port, std::string_view target) { return Request(port, "GET", target); }

// Posts an urlencoded form as a browser on the server's own page would.
inline RawReply PostForm(int port, std::string_view target, std::string body, std::string origin = "default") {
  std::string headers = "Content-Type: application/x-www-form-urlencoded\r\n";
  if (origin == "default") origin = "http://127.0.0.1:" + std::to_string(port);
  if (!origin.empty()) headers += "Origin: " + origin + "\r\n";
  return Request(port, "POST", target, headers, std::move(body));
}

// The value of the hidden form field `name` in a page.
inline std::string HiddenField(const std::string& page, std::string_view name) {
  const std::string marker = "name=\"" + std::string(name) + "\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

}  // namespace pellix::provider::auth::testing
