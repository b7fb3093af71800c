/*
 * Writes the documents built into the program to a `docs` directory under the given home.
 * Installing walks a fixed table, looks up each embedded text and compares it with the file on
 * disk, so a repeated run writes only what is missing or different.
 */
#include "pellix/docs/docs.h"

#include <filesystem>

#include "base/fs.h"

namespace pellix::docs {

namespace fsx = talmo::base::fs;

namespace {

constexpr Document kDocuments[] = {
    {"README.md", "README.md"},
    {"extensions.md", "docs/extensions.md"},
    {"rpc.md", "docs/rpc.md"},
    {"skills.md", "docs/skills.md"},
    {"themes.md", "docs/themes.md"},
};

base::Result<std::string_view> Embedded(std::string_view name) {
  for (const base::Resource& r : embedded::EmbeddedResources()) {
    if (r.name == name) return r.bytes;
  }
  return base::Fail("open " + std::string(name) + ": file does not exist", base::ErrorKind::kNotFound);
}

// True when the file holds exactly `want`. A file larger than `want` cannot match, so the read
// stops one byte past it.
bool SameContent(const std::filesystem::path& path, std::string_view want) {
  auto have = fsx::ReadFile(path, want.size());
  return have && *have == want;
}

}  // namespace

std::span<const Document> InstalledDocuments() { return kDocuments; }

std::string DocsDir(std::string_view home) { return (std::filesystem::path(home) / "docs").string(); }

// Stops at the first error and reports it in the result next to the directory; files written
// before it stay in place, and a later call picks up the rest.
Installation EnsureInstalled(std::string_view home) {
  const std::filesystem::path dir = DocsDir(home);
  Installation out{dir.string(), std::nullopt};
  if (auto r = fsx::MkdirAll(dir, 0755); !r) {
    out.error = std::move(r).error();
    return out;
  }
  for (const Document& d : kDocuments) {
    auto bytes = Embedded(d.embedded);
    if (!bytes) {
      out.error = std::move(bytes).error();
      return out;
    }
    const std::filesystem::path target = dir / d.target;
    // Matching files are left untouched, while one edited locally is replaced by the embedded
    // text.
    if (SameContent(target, *bytes)) continue;
    if (auto w = fsx::WriteFileAtomic(target, *bytes, 0644); !w) {
      out.error = std::move(w).error();
      return out;
    }
  }
  return out;
}

}  // namespace pellix::docs
