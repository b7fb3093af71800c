// Where a package comes from: a package directory, a ".pellix" archive file, or the address of
// an agent directory inside a public GitHub repository. Loading turns any of them into a
// checked package directory on disk with its digest; packing and inspecting work on a package
// without running it.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "pellix/pellixfile/archive.h"
#include "pellix/pellixfile/manifest.h"

namespace pellix::pellixfile {

struct loadedPellixfile {
  std::string Dir;     // absolute package directory (holds manifest.json)
  std::string Digest;  // archive digest or directory digest, by source
  PellixfileManifest Manifest;
};

// Removes what loading made (a temporary directory); empty when there is nothing to remove.
using Cleanup = std::function<void()>;

struct Loaded {
  loadedPellixfile pf;
  Cleanup cleanup;
};

// Runs a clean-up when the scope ends, on every way out.
class CleanupGuard {
 public:
  explicit CleanupGuard(Cleanup c) : c_(std::move(c)) {}
  ~CleanupGuard() {
    if (c_) c_();
  }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  Cleanup c_;
};

// GitHub's public web host: agent addresses must name it, archives are fetched from it.
inline constexpr std::string_view kGitHubHost = "github.com";

base::Result<Loaded> loadPellixfile(const std::string& ref);
base::Result<Loaded> loadRemotePellixfile(const talmo::base::url::URL& u);

struct GitHubAgent {
  std::string owner, repo, ref, sub_path;
};
base::Result<GitHubAgent> parseGitHubAgentURL(const talmo::base::url::URL& u);

// Builds a repository archive address; replaceable so that another source of archives (a test
// server) can stand in.
extern std::function<std::string(const std::string& owner, const std::string& repo, const std::string& ref)>
    githubArchiveURL;
std::string defaultGitHubArchiveURL(const std::string& owner, const std::string& repo, const std::string& ref);

// Downloads a gzip-compressed tar and extracts it into `dest`. The body is read through `limit`
// bytes; a body that fills the limit is refused as too large.
base::Result<void> downloadGitHubArchive(const std::string& url, const std::string& dest,
                                         uint64_t limit = kMaxDownloadBytes + 1);

// Packs a package directory into "<output>.pellix" (written whole, then renamed into place) and
// prints where it went and its digest.
base::Result<void> pellixPack(const std::string& dir, const std::string& output, std::ostream& out);

// Prints a package's name, version, description, digest, permissions and files.
base::Result<void> pellixInspect(const std::string& ref, std::ostream& out);

// Three lines: file scopes for reading, for writing, and the shell mode.
std::string permissionSummary(const tools::PermissionSet& p);

}  // namespace pellix::pellixfile
