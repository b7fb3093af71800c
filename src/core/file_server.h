// The local file strategy's HTTP server: serves exactly the files registered with Serve, each at
// its relative path, for GET and HEAD; every other path is 404 and no directory is listed. Bound in
// Start (so a taken port is Start's error), it runs on its own thread until destroyed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::core {

class FileServer {
 public:
  // Binds `host`:`port` (port 0: any free port) and starts serving.
  static base::Result<std::unique_ptr<FileServer>> Start(const std::string& host, int port);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // The bound port.
  int port() const { return port_; }
  // Offers the file at `absPath` under the URL path "/" + `relPath` ("/" separated, unescaped).
  void Serve(std::string relPath, std::string absPath);

  struct Impl;

 private:
  FileServer();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace talmo::core
