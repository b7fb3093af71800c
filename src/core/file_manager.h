// The file manager validates the plugin and manifest files of a capability registration and
// describes each by a FileReference. Where other nodes fetch a file from comes from a
// FileReferenceStrategy: the local strategy serves the referenced files itself over HTTP, the web
// strategy points at a web server that already publishes the base directory; without one the hint
// is a "file://" reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/file_reference.h"

namespace talmo::core {

class FileServer;  // file_server.h: the local strategy's HTTP server

class FileReferenceStrategy {
 public:
  virtual ~FileReferenceStrategy() = default;
  // Checks that the file can be offered (exists, regular, inside the base directory) and makes it
  // reachable where GenerateLocationHint says.
  virtual base::Result<void> EnsureAccessibility(std::string_view path) = 0;
  virtual base::Result<std::string> GenerateLocationHint(std::string_view path) = 0;
  // The path relative to the base directory, with "/" as separator.
  virtual base::Result<std::string> GetRelativePath(std::string_view path) = 0;
};

// Serves the referenced files from this machine: "http://<LocalIP>:<port>/<relative path>". The
// server is bound by the first EnsureAccessibility (a bind failure is that call's error), serves
// only the files made accessible through this strategy, lists no directory, and stops when the
// strategy is destroyed.
class LocalFileServerStrategy : public FileReferenceStrategy {
 public:
  ~LocalFileServerStrategy() override;

  base::Result<void> EnsureAccessibility(std::string_view path) override;
  base::Result<std::string> GenerateLocationHint(std::string_view path) override;
  base::Result<std::string> GetRelativePath(std::string_view path) override;

  std::string BaseDir;
  int ServerPort = 0;       // 0: any free port, known once the server is bound
  std::string LocalIP;      // the machine's address, found at creation; the hints name it
  std::string BindAddress;  // where the server listens; empty: LocalIP

 private:
  friend base::Result<std::unique_ptr<LocalFileServerStrategy>> NewLocalFileServerStrategy(std::string_view,
                                                                                             int);
  LocalFileServerStrategy() = default;
  std::unique_ptr<FileServer> server;
};

// Points at a web server that publishes BaseDir under BaseURL; EnsureAccessibility checks with a
// HEAD request that the file is there.
class WebServerStrategy : public FileReferenceStrategy {
 public:
  base::Result<void> EnsureAccessibility(std::string_view path) override;
  base::Result<std::string> GenerateLocationHint(std::string_view path) override;
  base::Result<std::string> GetRelativePath(std::string_view path) override;

  std::string BaseDir;
  std::string BaseURL;  // without a trailing "/"
};

// Finds the local address; the file server is not started yet.
base::Result<std::unique_ptr<LocalFileServerStrategy>> NewLocalFileServerStrategy(std::string_view baseDir,
                                                                                    int port);
std::unique_ptr<WebServerStrategy> NewWebServerStrategy(std::string_view baseDir, std::string_view baseURL);

// What the registration commands choose from their flags.
struct FileReferenceStrategySettings {
  std::string Kind;  // "local" or "web"
  std::string BaseDir;
  int ServerPort = 0;
  std::string BaseURL;
  std::string BindAddress;  // the local server's listening address; empty: the machine's address
  // Carried for the registration commands; SetFileReferenceStrategy does not read them.
  std::vector<std::string> LocationHints;
  bool Enabled = false;
};

class FileManager {
 public:
  // Replaces the strategy: "local" or "web"; any other kind fails with
  // "unsupported file reference strategy: %s".
  base::Result<void> SetFileReferenceStrategy(const FileReferenceStrategySettings& settings);
  // Uses `strategy` from now on (none: "file://" hints).
  void SetStrategy(std::unique_ptr<FileReferenceStrategy> strategy) { strategy_ = std::move(strategy); }
  FileReferenceStrategy* strategy() const { return strategy_.get(); }
  const std::string& baseDir() const { return baseDir_; }

  base::Result<void> ValidatePluginFile(std::string_view path) const;
  base::Result<void> ValidateManifestFile(std::string_view path) const;
  base::Result<FileReference> GenerateFileReference(std::string_view path);

 private:
  friend base::Result<std::unique_ptr<FileManager>> NewFileManager(std::string_view baseDir);
  std::string baseDir_;
  std::unique_ptr<FileReferenceStrategy> strategy_;
};

// Creates `baseDir` with its missing parents (0755); no strategy is set.
base::Result<std::unique_ptr<FileManager>> NewFileManager(std::string_view baseDir);

// The file exists, is a regular file and opens for reading.
base::Result<void> ValidateFileExists(std::string_view path);

// The lower-case hexadecimal SHA-256 of the file's bytes, read as a stream.
base::Result<std::string> ContentHash(std::string_view path);

// The machine's first non-loopback IPv4 address in dotted form, else "127.0.0.1".
base::Result<std::string> getLocalIP();

}  // namespace talmo::core
