// The compression of an artifact's embedded database: gzip whose bytes depend on the input alone
// (best compression, no name, comment or extra field, time 0, fixed flags and system byte), and a
// reader for any standard gzip content, concatenated members included.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace talmo::vuz_artifact {

// The fixed ten header bytes: 1F 8B 08 00 00 00 00 00 02 FF.
inline constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);

// One gzip member: the header above, raw deflate at level 9, CRC-32 and length.
base::Result<std::string> deterministicGZIP(std::string_view data);

// Where a stream's bytes go, piece by piece.
using ByteSink = std::function<base::Result<void>(std::string_view)>;

// deterministicGZIP of data given in pieces, its bytes handed to `out` as they come: the same
// bytes whatever the pieces (deflate waits for its whole window before it decides), in memory
// bounded by the compressor's own.
class GzipStream {
 public:
  explicit GzipStream(ByteSink out);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  base::Result<void> Write(std::string_view data);
  // The end of the member: what the compressor holds, then the CRC-32 and length.
  base::Result<void> Finish();

 private:
  base::Result<void> Deflate(std::string_view data, int flush);
  ByteSink out_;
  struct State;
  std::unique_ptr<State> state_;
};

// The concatenation of every member's data. Errors: "EOF" for empty content, "unexpected EOF"
// for content cut short, "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input",
// and "gzip: decompressed data larger than N bytes" past `max_bytes` (the guard against a small
// section that inflates without end).
base::Result<std::string> gunzip(std::string_view data, size_t max_bytes = base::fs::kDefaultReadLimit);

}  // namespace talmo::vuz_artifact
