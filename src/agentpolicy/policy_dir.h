// Reading and numbering policy directories. Policies are read through a small read-only file
// system interface so the same loader serves directories on disk and the defaults carried in the
// program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentpolicy/policy.h"
#include "base/error.h"
#include "base/resource.h"

namespace talmo::agentpolicy {

namespace stdfs = std::filesystem;

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Read-only view of a tree with "/"-separated names relative to its root ("." is the root).
// A missing directory is an error of kind kNotFound.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Entries sorted by name.
  virtual base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const = 0;
  virtual base::Result<std::string> ReadFile(std::string_view name) const = 0;
};

// A directory on disk. With `no_follow` a file that is a symbolic link is refused ("open <path>:
// too many levels of symbolic links") instead of read.
class DiskFS : public FileSystem {
 public:
  explicit DiskFS(stdfs::path root, bool no_follow = false) : root_(std::move(root)), no_follow_(no_follow) {}
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override;
  base::Result<std::string> ReadFile(std::string_view name) const override;

 private:
  stdfs::path Resolve(std::string_view name) const;
  stdfs::path root_;
  bool no_follow_;
};

// Resources carried in the program, seen under `prefix` ("defaults/01-x.md").
class EmbeddedFS : public FileSystem {
 public:
  EmbeddedFS(std::span<const base::Resource> resources, std::string prefix)
      : resources_(resources), prefix_(std::move(prefix)) {}
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override;
  base::Result<std::string> ReadFile(std::string_view name) const override;

 private:
  std::span<const base::Resource> resources_;
  std::string prefix_;
};

// The "*.md" files (not directories) of `dir`, sorted bytewise and parsed; a missing directory
// gives an empty list; an unreadable file fails with "read policy %s: %w".
base::Result<std::vector<Policy>> loadMarkdownDir(const FileSystem& fs, std::string_view dir);

// loadMarkdownDir over a directory on disk; a missing directory gives an empty list. With
// `no_follow` the directory and its policy files must not be symbolic links (the project's
// directory, which the agent can write, never leads the load to a file elsewhere).
base::Result<std::vector<Policy>> loadDiskDir(const stdfs::path& dir, bool no_follow = false);

// Whether `path` exists. Only ENOENT counts as absent; any other failure to examine it (a file
// in the way, no permission) is an error, so a broken setup is reported instead of papered over.
base::Result<bool> statExists(const stdfs::path& path);

// One more than the largest "<digits>-" prefix among the "*.md" files of `dir`; 1 when none or
// when the directory does not exist.
base::Result<int64_t> nextFilePrefix(const stdfs::path& dir);

// EnsureGlobalDefaults with the defaults read from `embedded` (directory "defaults").
base::Result<stdfs::path> ensureGlobalDefaultsFrom(const FileSystem& embedded);

}  // namespace talmo::agentpolicy
