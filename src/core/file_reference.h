// A reference to a plugin or manifest file offered for capability registration: where it is,
// what it holds (SHA-256 of its bytes) and where other nodes can fetch it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_mapping.h"
#include "base/time.h"

namespace talmo::core {

struct FileReference {
  std::string OriginalPath;  // absolute path
  std::string RelativePath;  // relative to the base directory, "/" as separator
  std::string ContentHash;   // 64 lower-case hexadecimal digits, no prefix
  std::string LocationHint;  // where the file can be fetched
  int64_t FileSize = 0;
  std::optional<base::ZonedTime> LastModified;
};

template <class IO>
void mapping(IO& io, FileReference& r) {
  namespace json = base::json;
  io.record("FileReference");
  io.member("original_path", r.OriginalPath);
  io.member("relative_path", r.RelativePath);
  io.member("content_hash", r.ContentHash);
  io.member("location_hint", r.LocationHint);
  io.member("file_size", r.FileSize);
  io.member("last_modified", r.LastModified, json::rfc3339);
}

}  // namespace talmo::core
