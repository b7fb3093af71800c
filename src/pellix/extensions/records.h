// Records the extension host keeps on disk.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_mapping.h"

namespace pellix::extensions {

struct TrustEntry {
  std::string Project;  // absolute project directory
  std::string Dir;      // absolute extension directory
  std::string Digest;   // hex SHA-256 over the directory's files
};
struct TrustFile {
  std::vector<TrustEntry> Trusted;
};
template <class IO>
void mapping(IO& io, TrustEntry& t);
template <class IO>
void mapping(IO& io, TrustFile& t);

// A missing file is an empty record.
talmo::base::Result<TrustFile> LoadTrust(const std::filesystem::path& path);
// Written whole, 0600, in a 0700 directory.
talmo::base::Result<void> SaveTrust(const std::filesystem::path& path, const TrustFile& t);

}  // namespace pellix::extensions
