#include "core/file_manager.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/url.h"
#include "core/file_server.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

// A manifest is a small hand-written file; anything larger is not one.
constexpr size_t kManifestReadLimit = size_t{64} << 20;

// The text from the last "." to the end, unless a separator follows that ".".
std::string_view Extension(std::string_view path) {
  // "x.tar.gz" gives ".gz". For "/a.d/file" the last dot belongs to a directory, the rest contains
  // a separator, and the result is empty.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = path.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ext;
}

// Lexical relative path from `base` to `target`, both absolute and clean; empty when none.
std::string LexicalRel(const std::string& base, const std::string& target) {
  // Works on the text alone and does not touch the disk: base "/a/b" gives "c/d" for "/a/b/c/d",
  // "../x" for "/a/x" and "." for "/a/b" itself.
  return std::filesystem::path(target).lexically_relative(base).generic_string();
}

// Tests for a whole ".." segment, so a file inside the base directory named "..notes" is not
// mistaken for one outside.
bool IsOutside(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// Each "/"-separated segment escaped, so a file name cannot turn into a query or fragment.
std::string EscapeRelPath(std::string_view rel) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = rel.find('/', i);
    // The slashes are copied between the escaped pieces, since escaping the path as a whole would
    // have to treat separators and name characters alike.
    out += base::url::PathSegmentEscape(rel.substr(i, j == std::string_view::npos ? rel.npos : j - i));
    if (j == std::string_view::npos) break;
    out += '/';
    i = j + 1;
  }
  return out;
}

// Both paths are made absolute first, because a relative path cannot be compared with an absolute
// one. A result starting with ".." is still a success here; refusing it is left to CheckOffered.
Result<std::string> RelativePath(std::string_view baseDir, std::string_view path) {
  auto absFile = base::fs::AbsPath(path);
  if (!absFile) return Fail(Wrap("failed to get absolute file path", std::move(absFile).error()));
  auto absBase = base::fs::AbsPath(baseDir);
  if (!absBase) return Fail(Wrap("failed to get absolute base path", std::move(absBase).error()));
  std::string rel = LexicalRel(*absBase, *absFile);
  if (rel.empty()) {
    return Fail(Wrap("failed to get relative path",
                     Error(fmt::format("Rel: can't make {} relative to {}", *absFile, *absBase), base::ErrorKind::kInvalid)));
  }
  return rel;
}

// The checks both strategies make before offering a file; gives its relative path.
Result<std::string> CheckOffered(std::string_view baseDir, std::string_view path) {
  TALMO_TRY(ValidateFileExists(path));
  auto rel = RelativePath(baseDir, path);
  if (!rel) return Fail(std::move(rel).error());
  if (IsOutside(*rel)) return Fail(Error(fmt::format("file is outside the base directory: {}", path)));
  return rel;
}

// Standard reason phrases, for status lines of replies whose own phrase the transport drops.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

std::string StatusLine(int status) {
  std::string_view phrase = ReasonPhrase(status);
  // A status without a listed phrase repeats its number: 299 gives "299 status code 299".
  if (phrase.empty()) return fmt::format("{} status code {}", status, status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace

// ---- File checks -----------------------------------------------------------------------------

Result<std::string> getLocalIP() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(base::ErrnoError("route ip+net: netlinkrib", errno));
  std::string found;
  for (struct ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // getifaddrs lists interfaces without an address with a null pointer.
    if (a->ifa_addr == nullptr) continue;
    unsigned char v4[4];
    if (a->ifa_addr->sa_family == AF_INET) {
      std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&six)) continue;
      // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) keeps the IPv4 address in its last four
      // bytes, from offset 12.
      std::memcpy(v4, six.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 127) continue;  // loopback
    found = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  ::freeifaddrs(list);
  return found.empty() ? std::string("127.0.0.1") : found;
}

// ---- Local strategy --------------------------------------------------------------------------

Result<std::unique_ptr<LocalFileServerStrategy>> NewLocalFileServerStrategy(std::string_view baseDir, int port) {
  auto ip = getLocalIP();
  if (!ip) return Fail(Wrap("failed to get local IP address", std::move(ip).error()));
  std::unique_ptr<LocalFileServerStrategy> s(new LocalFileServerStrategy());
  s->BaseDir = std::string(baseDir);
  s->ServerPort = port;
  s->LocalIP = std::move(*ip);
  return s;
}

LocalFileServerStrategy::~LocalFileServerStrategy() = default;

Result<std::string> LocalFileServerStrategy::GetRelativePath(std::string_view path) {
  return RelativePath(BaseDir, path);
}

Result<std::string> LocalFileServerStrategy::GenerateLocationHint(std::string_view path) {
  auto rel = GetRelativePath(path);
  if (!rel) return Fail(std::move(rel).error());
  // Reads ServerPort at the time of the call, so a hint made before the server runs carries the
  // configured port.
  return fmt::format("http://{}:{}/{}", LocalIP, ServerPort, EscapeRelPath(*rel));
}

// Checks the path twice, first as text and then with links resolved, and then registers the file
// with the server, starting it on first use.
Result<void> LocalFileServerStrategy::EnsureAccessibility(std::string_view path) {
  auto rel = CheckOffered(BaseDir, path);
  if (!rel) return Fail(std::move(rel).error());
  // The lexical test cannot see links: a link inside the base directory may name any file. Only
  // what lies inside the base directory once every link is resolved is served.
  std::error_code ec;
  // The base directory is resolved too. If it were itself reached through a link, every resolved
  // file would otherwise appear to lie outside it.
  auto realBase = std::filesystem::canonical(BaseDir, ec);
  if (ec) return Fail(Wrap("failed to get absolute base path", base::ErrnoError("realpath " + BaseDir, ec.value())));
  auto realFile = std::filesystem::canonical(std::string(path), ec);
  if (ec) return Fail(Wrap("failed to access file", base::ErrnoError("realpath " + std::string(path), ec.value())));
  if (IsOutside(LexicalRel(realBase.string(), realFile.string()))) {
    return Fail(Error(fmt::format("file is outside the base directory: {}", path)));
  }
  if (!server) {
    // An explicit bind address wins over the detected one. It affects only where the server
    // listens; the hint still names LocalIP.
    const std::string host = BindAddress.empty() ? LocalIP : BindAddress;
    auto started = FileServer::Start(host, ServerPort);
    if (!started) return Fail(Wrap("failed to start file server", std::move(started).error()));
    server = std::move(*started);
    // Takes over the port the server reports, so later hints name the one actually in use.
    ServerPort = server->port();
  }
  // The file is offered under its relative name but registered with its resolved path, the one
  // that passed the check above.
  server->Serve(*rel, realFile.string());
  return {};
}

// ---- Web strategy ----------------------------------------------------------------------------

std::unique_ptr<WebServerStrategy> NewWebServerStrategy(std::string_view baseDir, std::string_view baseURL) {
  auto s = std::make_unique<WebServerStrategy>();
  s->BaseDir = std::string(baseDir);
  s->BaseURL = std::string(baseURL);
  return s;
}

Result<std::string> WebServerStrategy::GetRelativePath(std::string_view path) { return RelativePath(BaseDir, path); }

Result<std::string> WebServerStrategy::GenerateLocationHint(std::string_view path) {
  auto rel = GetRelativePath(path);
  if (!rel) return Fail(std::move(rel).error());
  return fmt::format("{}/{}", BaseURL, EscapeRelPath(*rel));
}

// Nothing is uploaded: the file must exist locally under the base directory, and the web server
// must already answer for the matching URL.
Result<void> WebServerStrategy::EnsureAccessibility(std::string_view path) {
  auto rel = CheckOffered(BaseDir, path);
  if (!rel) return Fail(std::move(rel).error());
  const std::string url = fmt::format("{}/{}", BaseURL, EscapeRelPath(*rel));
  base::http::TransportOptions opts;
  opts.follow_redirects = true;
  auto transport = base::http::NewCurlTransport(opts);
  base::http::Request req;
  // HEAD asks for the status without transferring the file. Redirects are followed, so the status
  // tested below is normally that of the final address, and a success code other than 200, such as
  // 204, is refused as well.
  req.method = "HEAD";
  req.url = url;
  if (auto ok = base::http::ValidateURL(url); !ok) {
    return Fail(Wrap("failed to access file via web server", std::move(ok).error()));
  }
  auto resp = transport->RoundTrip(base::Context::Background(), req);
  if (!resp) return Fail(Wrap("failed to access file via web server", std::move(resp).error()));
  if (resp->status != 200) {
    return Fail(Error(fmt::format("file is not accessible via web server: {} (status: {})", url,
                                  StatusLine(resp->status))));
  }
  return {};
}

// ---- File manager ----------------------------------------------------------------------------

Result<std::unique_ptr<FileManager>> NewFileManager(std::string_view baseDir) {
  // Creates the directory, so a manager can be set up before any file exists; the mode is subject
  // to the process umask.
  if (auto ok = base::fs::MkdirAll(std::string(baseDir), 0755); !ok) {
    return Fail(Wrap("failed to create base directory", std::move(ok).error()));
  }
  std::unique_ptr<FileManager> m(new FileManager());
  m->baseDir_ = std::string(baseDir);
  return m;
}

// The new strategy replaces the old one only after it has been built, so an unknown kind or a
// failed address lookup leaves the previous one in place.
Result<void> FileManager::SetFileReferenceStrategy(const FileReferenceStrategySettings& settings) {
  if (settings.Kind == "local") {
    auto s = NewLocalFileServerStrategy(settings.BaseDir, settings.ServerPort);
    if (!s) return Fail(std::move(s).error());
    (*s)->BindAddress = settings.BindAddress;
    strategy_ = std::move(*s);
    return {};
  }
  if (settings.Kind == "web") {
    strategy_ = NewWebServerStrategy(settings.BaseDir, settings.BaseURL);
    return {};
  }
  return Fail(Error(fmt::format("unsupported file reference strategy: {}", settings.Kind), base::ErrorKind::kInvalid));
}

Result<void> FileManager::ValidatePluginFile(std::string_view path) const {
  TALMO_TRY(ValidateFileExists(path));
  std::string_view ext = Extension(path);
  if (ext != ".so") {
    return Fail(Error(fmt::format("invalid plugin file extension: {} (expected .so)", ext), base::ErrorKind::kInvalid));
  }
  // Plugins are never loaded into this program, so no plugin file validates.
  return Fail(Wrap("invalid plugin file", Error("plugin: not implemented", base::ErrorKind::kUnsupported)));
}

Result<void> FileManager::ValidateManifestFile(std::string_view path) const {
  TALMO_TRY(ValidateFileExists(path));
  std::string_view ext = Extension(path);
  // The comparison is case-sensitive: "plugin.JSON" is refused.
  if (ext != ".json" && ext != ".yaml" && ext != ".yml") {
    return Fail(Error(fmt::format("invalid manifest file extension: {} (expected .json, .yaml, or .yml)", ext),
                      base::ErrorKind::kInvalid));
  }
  auto data = base::fs::ReadFile(std::string(path), kManifestReadLimit);
  if (!data) return Fail(Wrap("failed to read manifest file", std::move(data).error()));
  // YAML manifests are only checked for being readable within the size limit; their content is not
  // parsed.
  if (ext != ".json") return {};
  auto v = base::json::Parse(*data);
  if (!v) return Fail(Wrap("invalid JSON in manifest file", std::move(v).error()));
  if (!v->is_object()) {
    return Fail(Wrap("invalid JSON in manifest file", base::json::KindError(*v, "map[string]interface {}")));
  }
  for (std::string_view field : {"name", "version", "description"}) {
    // Only the presence of the key is tested, so a field with the value null or of another type
    // passes.
    if (v->find(field) == v->end()) {
      return Fail(Error(fmt::format("missing required field in manifest: {}", field), base::ErrorKind::kInvalid));
    }
  }
  return {};
}

// Works with or without a strategy. Once one is set, a failure in any of its steps fails the whole
// call, and no partly filled reference is returned.
Result<FileReference> FileManager::GenerateFileReference(std::string_view path) {
  auto abs = base::fs::AbsPath(path);
  if (!abs) return Fail(Wrap("failed to get absolute path", std::move(abs).error()));
  struct stat st {};
  // Size and time come from this stat, while the hash is read afterwards; a file changed between
  // the two yields a reference whose parts describe different states.
  if (::stat(abs->c_str(), &st) != 0) return Fail(Wrap("failed to get file info", base::ErrnoError("stat " + *abs, errno)));
  auto hash = ContentHash(*abs);
  if (!hash) return Fail(Wrap("failed to calculate content hash", std::move(hash).error()));

  FileReference ref;
  ref.OriginalPath = *abs;
  ref.ContentHash = std::move(*hash);
  if (strategy_) {
    auto rel = strategy_->GetRelativePath(*abs);
    if (!rel) return Fail(Wrap("failed to get relative path", std::move(rel).error()));
    // Must precede the hint: the local strategy may learn its real port only here.
    if (auto ok = strategy_->EnsureAccessibility(*abs); !ok) {
      return Fail(Wrap("failed to ensure file accessibility", std::move(ok).error()));
    }
    auto hint = strategy_->GenerateLocationHint(*abs);
    if (!hint) return Fail(Wrap("failed to generate location hint", std::move(hint).error()));
    ref.RelativePath = std::move(*rel);
    ref.LocationHint = std::move(*hint);
  } else {
    std::string rel;
    if (!baseDir_.empty() && baseDir_.front() == '/') rel = LexicalRel(base::fs::CleanPath(baseDir_), *abs);
    if (rel.empty()) rel = std::filesystem::path(*abs).filename().string();
    ref.LocationHint = "file://" + rel;
    ref.RelativePath = std::move(rel);
  }
  ref.FileSize = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are added so that the fraction of a second is kept. The offset is
  // looked up for this very time, since local offsets change over the year with daylight saving.
  base::SysTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  ref.LastModified = base::ZonedTime{mtime, base::LocalOffsetSeconds(mtime)};
  return ref;
}

}  // namespace talmo::core
