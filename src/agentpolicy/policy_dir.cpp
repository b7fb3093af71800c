/*
 * Reads policy directories, from disk or from the program's own resources, through one FileSystem
 * interface, and picks the number for the next policy file. loadDiskDir checks the directory and
 * hands a DiskFS to loadMarkdownDir, which lists, sorts, reads and parses; EmbeddedFS answers the
 * same ReadDir and ReadFile calls from memory. A directory that does not exist counts as empty for
 * both loading and numbering, while other failures go up to the caller.
 */
#include "agentpolicy/policy_dir.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>

#include "agentpolicy/policy_file.h"
#include "base/fs.h"
#include "base/text.h"

namespace talmo::agentpolicy {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// "Does not exist" in the narrow sense: ENOENT, or a missing embedded entry. A path through a
// regular file (ENOTDIR) is a real error.
bool IsNotExist(const Error& err) {
  const Error* e = err.Find(ErrorKind::kNotFound);
  return e != nullptr && (e->sys_errno() == 0 || e->sys_errno() == ENOENT);
}

// Loading and numbering share this filter, so a directory named "07-x.md" is neither read as a
// policy nor counted as number 7.
bool IsMarkdown(const DirEntry& e) { return !e.is_dir && base::text::HasSuffix(e.name, ".md"); }

std::string JoinSlash(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

Result<std::vector<DirEntry>> ListDisk(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return base::Fail(base::ErrnoError("open " + dir.string(), ec.value()));
  std::vector<DirEntry> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // type_ec is kept apart from ec so that an entry whose type cannot be read does not fail the
    // listing; it is listed as a non-directory.
    out.push_back({it->path().filename().string(), it->is_directory(type_ec)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error shows up only here.
  if (ec) return base::Fail(base::ErrnoError("readdirent " + dir.string(), ec.value()));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

stdfs::path DiskFS::Resolve(std::string_view name) const {
  if (name.empty() || name == ".") return root_;
  return root_ / std::string(name);
}

Result<std::vector<DirEntry>> DiskFS::ReadDir(std::string_view dir) const { return ListDisk(Resolve(dir)); }

Result<std::string> DiskFS::ReadFile(std::string_view name) const {
  const stdfs::path path = Resolve(name);
  if (!no_follow_) return base::fs::ReadFile(path);
  // Without blocking: a FIFO in the file's place must not stall the load. ReadAll refuses
  // anything but a regular file.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  return base::fs::ReadAll(fd.get(), path);
}

Result<std::vector<DirEntry>> EmbeddedFS::ReadDir(std::string_view dir) const {
  std::string want = dir.empty() ? std::string(".") : std::string(dir);
  // Resources carry names relative to the prefix; directories are implied by their paths.
  std::map<std::string, bool> entries;
  bool found = false;
  for (const base::Resource& r : resources_) {
    std::string full = JoinSlash(prefix_, r.name);
    std::string_view rest = full;
    if (want != ".") {
      // The added slash keeps "defaults" from matching a path such as "defaults2/a.md".
      if (!base::text::HasPrefix(rest, want + "/")) continue;
      rest.remove_prefix(want.size() + 1);
    }
    found = true;
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      entries.emplace(std::string(rest), false);
    } else {
      entries[std::string(rest.substr(0, slash))] = true;
    }
  }
  // The root and the prefix exist even when there are no resources, so they give an empty list
  // instead of an error.
  if (!found && want != "." && want != prefix_) {
    return base::Fail("open " + std::string(dir) + ": file does not exist", ErrorKind::kNotFound);
  }
  std::vector<DirEntry> out;
  for (auto& [name, is_dir] : entries) out.push_back({name, is_dir});
  return out;
}

Result<std::string> EmbeddedFS::ReadFile(std::string_view name) const {
  for (const base::Resource& r : resources_) {
    if (JoinSlash(prefix_, r.name) == name) return std::string(r.bytes);
  }
  return base::Fail("open " + std::string(name) + ": file does not exist", ErrorKind::kNotFound);
}

Result<std::vector<Policy>> loadMarkdownDir(const FileSystem& fs, std::string_view dir) {
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    if (IsNotExist(entries.error())) return std::vector<Policy>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    if (IsMarkdown(e)) names.push_back(e.name);
  }
  // Positions in this list become the G and P references, so the order is fixed here whatever the
  // FileSystem returned.
  std::sort(names.begin(), names.end());
  std::vector<Policy> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto content = fs.ReadFile(JoinSlash(dir, name));
    if (!content) return base::Fail(base::Wrap("read policy " + name, content.error()));
    out.push_back(parsePolicyMarkdown(*content, name));
  }
  return out;
}

// stat follows links, so a dangling link counts as not existing, while a regular file at the path
// counts as existing.
Result<bool> statExists(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::ErrnoError("stat " + path.string(), errno));
}

Result<std::vector<Policy>> loadDiskDir(const stdfs::path& dir, bool no_follow) {
  struct stat st {};
  // O_NOFOLLOW in DiskFS::ReadFile guards just the last part of a path, so a linked directory has
  // to be caught here, before stat follows it.
  if (no_follow && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Fail(base::ErrnoError("open " + dir.string(), ELOOP));
  }
  auto exists = statExists(dir);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return std::vector<Policy>{};
  return loadMarkdownDir(DiskFS(dir, no_follow), ".");
}

// Takes the highest prefix and does not fill gaps: "01-a.md", "07-b.md" and "12.md" give 8, since
// "12.md" has no '-' after its digits.
Result<int64_t> nextFilePrefix(const stdfs::path& dir) {
  auto entries = ListDisk(dir);
  if (!entries) {
    if (IsNotExist(entries.error())) return 1;
    return base::Fail(entries.error());
  }
  int64_t largest = 0;
  for (const DirEntry& e : *entries) {
    if (!IsMarkdown(e)) continue;
    size_t digits = 0;
    while (digits < e.name.size() && e.name[digits] >= '0' && e.name[digits] <= '9') ++digits;
    if (digits == 0 || digits >= e.name.size() || e.name[digits] != '-') continue;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(e.name.data(), e.name.data() + digits, v);
    // Too large to number after: ignored like a prefix that does not convert.
    if (ec != std::errc() || v == std::numeric_limits<int64_t>::max()) continue;
    largest = std::max(largest, v);
  }
  // The largest int64_t was skipped above, so adding 1 cannot overflow; with no numbered file the
  // result is 1.
  return largest + 1;
}

}  // namespace talmo::agentpolicy
