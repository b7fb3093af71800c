// The compression of an artifact's embedded database: gzip whose bytes depend on the input alone
// (best compression, no name, comment or extra field, time 0, fixed flags and system byte), and a
// reader for any standard gzip content, concatenated members included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace talmo::vuz_artifact {

// The fixed ten header bytes: 1F 8B 08 00 00 00 00 00 02 FF.
inline constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);

// One gzip member: the header above, raw deflate at level 9, CRC-32 and length.
base::Result<std::string> deterministicGZIP(std::string_view data);

// The concatenation of every member's data. Errors: "EOF" for empty content, "unexpected EOF"
// for content cut short, "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input",
// and "gzip: decompressed data larger than N bytes" past `max_bytes` (the guard against a small
// section that inflates without end).
base::Result<std::string> gunzip(std::string_view data, size_t max_bytes = base::fs::kDefaultReadLimit);

}  // namespace talmo::vuz_artifact
