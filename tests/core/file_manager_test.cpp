/*
 * Runs a FileManager against real files in a temporary base directory. The first tests check
 * plugin and manifest validation, the later ones the references made with no strategy, with the
 * built-in local HTTP server and with an outside web server. Such a test writes files, sets a
 * strategy, asks for a reference and compares its path and location hint, or the whole error text,
 * so a change of wording in the manager shows up here. The local server test then fetches over
 * loopback to see what is really offered. A strategy has to be set before the reference that is to
 * use it.
 */
#include "core/file_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http.h"
#include "base/sync.h"
#include "support/fake_http_server.h"

namespace talmo::core {
namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHttpServer;
using testsupport::Reply;

// `base_` sits one level below the temporary directory, so a test can also place files beside it,
// outside what the manager may serve.
class FileManagerTest : public ::testing::Test {
 protected:
  FileManagerTest() { stdfs::create_directories(base_); }
  // `rel` may name nested files such as "sub/a.so", since missing parent directories are created
  // first. A failed write marks the test as failed but does not stop it.
  stdfs::path Write(const std::string& rel, std::string_view content) {
    stdfs::path p = base_ / rel;
    stdfs::create_directories(p.parent_path());
    EXPECT_TRUE(base::fs::WriteFile(p, content).has_value());
    return p;
  }
  std::unique_ptr<FileManager> Manager() {
    auto m = NewFileManager(base_.string());
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  // A local strategy listening on 127.0.0.1 at a free port, its hints naming 127.0.0.1 too.
  std::unique_ptr<FileManager> LocalManager() {
    auto m = Manager();
    // Port 0 leaves the choice to the system. The strategy writes the real port back to ServerPort
    // once it is bound, and the serving test reads it there.
    EXPECT_TRUE(m->SetFileReferenceStrategy({.Kind = "local", .BaseDir = base_.string(), .ServerPort = 0,
                                             .BindAddress = "127.0.0.1"})
                    .has_value());
    // The cast relies on Kind "local" having just installed this type. LocalIP is the address put
    // into hints, separate from BindAddress, so it is set before a test makes its first reference.
    static_cast<LocalFileServerStrategy*>(m->strategy())->LocalIP = "127.0.0.1";
    return m;
  }
  // GET of `url`: status and body.
  std::pair<int, std::string> Fetch(const std::string& url) {
    auto t = base::http::NewCurlTransport();
    base::http::Request req;
    req.url = url;
    auto r = t->RoundTrip(base::Context::Background(), req);
    // Status 0 is no HTTP status, so a caller can tell a server that is gone from one that answers
    // with a refusal.
    if (!r) return {0, r.error().Text()};
    return {r->status, r->body};
  }

  // Must stay declared before `base_`, whose initializer reads its path; members are built in
  // declaration order.
  base::fs::TempDir tmp_;
  stdfs::path base_ = tmp_.path() / "base";
};

// Even a regular file ending in .so fails, at the last step. The directory lacks the extension
// too, yet is reported as not regular, so the file type is checked before the extension. The
// extension is compared with its case, hence .SO is refused.
TEST_F(FileManagerTest, PluginValidationNeverPasses) {
  auto m = Manager();
  auto so = Write("x.so", "ELF");
  auto upper = Write("x.SO", "ELF");
  auto bare = Write("plugin", "ELF");
  // The only dot is in the directory name, so the extension must come out empty and not as
  // something cut from "v1.0/plugin".
  auto dotdir = Write("v1.0/plugin", "ELF");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {so.string(), "invalid plugin file: plugin: not implemented"},
      {upper.string(), "invalid plugin file extension: .SO (expected .so)"},
      {bare.string(), "invalid plugin file extension:  (expected .so)"},
      {dotdir.string(), "invalid plugin file extension:  (expected .so)"},
      {base_.string(), "not a regular file: " + base_.string()},
      {(base_ / "gone.so").string(), "file does not exist: " + (base_ / "gone.so").string()},
  };
  for (const Case& cs : cases) {
    auto r = m->ValidatePluginFile(cs.path);
    ASSERT_FALSE(r.has_value()) << cs.path;
    EXPECT_EQ(r.error().Text(), cs.error);
  }
}

// JSON manifests are parsed and need name, version and description, spelled in exactly that case.
// A null version counts as present, and for {} the error names just the first missing field. YAML
// files pass on their extension alone, even when empty or malformed.
TEST_F(FileManagerTest, ManifestValidation) {
  auto m = Manager();
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: valid
  } cases[] = {
      {"ok.json", R"({"name":"a","version":null,"description":"d"})", ""},
      {"noversion.json", R"({"name":"a","description":"d"})", "missing required field in manifest: version"},
      {"none.json", R"({})", "missing required field in manifest: name"},
      {"case.json", R"({"Name":"a","version":"1","description":"d"})", "missing required field in manifest: name"},
      {"array.json", R"([1,2])",
       "invalid JSON in manifest file: json: cannot unmarshal array into value of type map[string]interface {}"},
      {"broken.json", R"({"name":)", "invalid JSON in manifest file: unexpected end of JSON input"},
      {"any.yaml", "::: not yaml [", ""},
      {"any.yml", "", ""},
      {"m.toml", "x", "invalid manifest file extension: .toml (expected .json, .yaml, or .yml)"},
  };
  for (const Case& cs : cases) {
    auto r = m->ValidateManifestFile(Write(cs.name, cs.content).string());
    if (cs.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on a valid result.
      EXPECT_TRUE(r.has_value()) << cs.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << cs.name;
      EXPECT_EQ(r.error().Text(), cs.error);
    }
  }
  EXPECT_EQ(m->ValidateManifestFile(base_.string()).error().Text(), "not a regular file: " + base_.string());
}

TEST_F(FileManagerTest, ReferencesWithoutAStrategy) {
  auto f = Write("sub/a.so", "");
  auto ref = Manager()->GenerateFileReference(f.string());
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ(ref->OriginalPath, f.string());
  EXPECT_EQ(ref->RelativePath, "sub/a.so");
  EXPECT_EQ(ref->LocationHint, "file://sub/a.so");
  EXPECT_EQ(ref->ContentHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ref->FileSize, 0);
  ASSERT_TRUE(ref->LastModified.has_value());

  // A relative base directory gives the base name.
  ::testing::internal::FilePath here(stdfs::current_path().string());
  // The working directory belongs to the whole process. It is moved so that "base" resolves, and
  // put back before the assertions, because a failing ASSERT leaves the test at once and would
  // strand later tests here.
  stdfs::current_path(tmp_.path());
  auto rel = NewFileManager("base");
  ASSERT_TRUE(rel.has_value());
  auto r2 = (*rel)->GenerateFileReference("base/sub/a.so");
  stdfs::current_path(here.string());
  ASSERT_TRUE(r2.has_value()) << r2.error().Text();
  EXPECT_EQ(r2->RelativePath, "a.so");
  EXPECT_EQ(r2->LocationHint, "file://a.so");
  // The path was passed as "base/sub/a.so" but comes back in full, resolved against the working
  // directory at the time of the call.
  EXPECT_EQ(r2->OriginalPath, f.string());

  // A find result of 0 means the JSON begins with this text, which fixes the names and order of
  // the first members and leaves the rest open.
  auto json = base::json::ToJSON(*ref);
  EXPECT_EQ(json.find(R"({"original_path":")" + f.string() + R"(","relative_path":"sub/a.so","content_hash":"e3b0)"), 0u)
      << json;

  // An unknown kind is refused when it is set, not at the first reference.
  auto bad = Manager()->SetFileReferenceStrategy({.Kind = "ftp"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported file reference strategy: ftp");
}

TEST_F(FileManagerTest, LocalStrategyServesOnlyReferencedFiles) {
  auto plugin = Write("sub/my plugin.so", "plugin-bytes");
  Write("secret.txt", "not offered");
  auto m = LocalManager();
  auto* local = static_cast<LocalFileServerStrategy*>(m->strategy());

  auto ref = m->GenerateFileReference(plugin.string());
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  ASSERT_GT(local->ServerPort, 0);  // bound before the reference was made
  const std::string root = "http://127.0.0.1:" + std::to_string(local->ServerPort);
  EXPECT_EQ(ref->RelativePath, "sub/my plugin.so");
  // The space is escaped in the hint but kept in RelativePath; the fetch below shows that the
  // server decodes it again.
  EXPECT_EQ(ref->LocationHint, root + "/sub/my%20plugin.so");

  EXPECT_EQ(Fetch(ref->LocationHint), std::make_pair(200, std::string("plugin-bytes")));
  // Neither an unreferenced file, a directory, nor a parent step, plain or percent-encoded, may
  // yield anything but 404.
  for (const char* path : {"/secret.txt", "/", "/sub/", "/sub", "/../secret.txt", "/sub/%2E%2E/secret.txt"}) {
    auto [status, body] = Fetch(root + path);
    EXPECT_EQ(status, 404) << path;
    EXPECT_EQ(body.find("not offered"), std::string::npos) << path;
  }

  // Outside the base directory, lexically or through a link: refused, not served.
  auto sibling = tmp_.path() / "sibling.so";
  ASSERT_TRUE(base::fs::WriteFile(sibling, "x").has_value());
  auto out = m->GenerateFileReference(sibling.string());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "failed to ensure file accessibility: file is outside the base directory: " +
                                    sibling.string());
  // By name the link is inside the base directory, but its target is not, so the check has to
  // follow links. The error still names the path as it was given.
  stdfs::create_symlink(sibling, base_ / "link.so");
  auto linked = m->GenerateFileReference((base_ / "link.so").string());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Text(), "failed to ensure file accessibility: file is outside the base directory: " +
                                       (base_ / "link.so").string());
  EXPECT_EQ(Fetch(root + "/link.so").first, 404);

  // The server ends with the strategy.
  m.reset();
  // `local` points to the destroyed strategy by now, whereas `root` is a separate string and can
  // still be used.
  EXPECT_EQ(Fetch(root + "/sub/my%20plugin.so").first, 0);
}

// inet_pton returns 1 only for valid dotted IPv4 text, so the check holds whatever address the
// machine has.
TEST_F(FileManagerTest, LocalAddressIsDottedIPv4) {
  auto s = NewLocalFileServerStrategy(base_.string(), 8090);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  in_addr addr{};
  EXPECT_EQ(::inet_pton(AF_INET, (*s)->LocalIP.c_str(), &addr), 1) << (*s)->LocalIP;
  EXPECT_EQ((*s)->ServerPort, 8090);
  EXPECT_TRUE((*s)->BindAddress.empty());
}

// Setting the strategy succeeds although the port is taken. The server starts with the first
// reference, and that call reports the failure.
TEST_F(FileManagerTest, LocalStrategyBindFailureIsReturned) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // bind was given port 0, so the system picked a free one; getsockname returned it in network
  // byte order.
  const int taken = ntohs(addr.sin_port);

  auto f = Write("a.so", "x");
  auto m = Manager();
  ASSERT_TRUE(m->SetFileReferenceStrategy({.Kind = "local", .BaseDir = base_.string(), .ServerPort = taken,
                                           .BindAddress = "127.0.0.1"})
                  .has_value());
  // Must run while `fd` still holds the port. The socket is closed before the assertions, so a
  // failing one does not leak it.
  auto r = m->GenerateFileReference(f.string());
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to ensure file accessibility: failed to start file server: listen tcp 127.0.0.1:" +
                                  std::to_string(taken) + ": address already in use");
}

// This strategy publishes nothing itself: it sends a HEAD request for the base URL plus the
// relative path, and a 404 there refuses the reference.
TEST_F(FileManagerTest, WebStrategyChecksTheFileIsPublished) {
  auto srv = FakeHttpServer::Start();
  srv->On("HEAD", "/pub/sub/a.so", {Reply::Text(200, "")});
  srv->On("HEAD", "/pub/b.so", {Reply::Text(404, "")});
  auto a = Write("sub/a.so", "a");
  auto b = Write("b.so", "b");
  auto m = Manager();
  ASSERT_TRUE(m->SetFileReferenceStrategy({.Kind = "web", .BaseDir = base_.string(), .BaseURL = srv->url() + "/pub"})
                  .has_value());
  auto ok = m->GenerateFileReference(a.string());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->LocationHint, srv->url() + "/pub/sub/a.so");
  EXPECT_EQ(ok->RelativePath, "sub/a.so");

  auto missing = m->GenerateFileReference(b.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "failed to ensure file accessibility: file is not accessible via web server: " +
                                        srv->url() + "/pub/b.so (status: 404 Not Found)");
  auto sibling = tmp_.path() / "c.so";
  ASSERT_TRUE(base::fs::WriteFile(sibling, "c").has_value());
  // Called on the strategy directly, so the text lacks the prefix that GenerateFileReference puts
  // in front.
  EXPECT_EQ(m->strategy()->EnsureAccessibility(sibling.string()).error().Text(),
            "file is outside the base directory: " + sibling.string());
  // One HEAD each for a.so and b.so; the file outside the base directory was refused without
  // asking the server.
  EXPECT_EQ(srv->RequestCount(), 2u);
}

}  // namespace
}  // namespace talmo::core
