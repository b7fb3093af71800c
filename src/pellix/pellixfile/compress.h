// Byte streams read piece by piece, and the two compressions a package arrives in: zstd (what
// packing writes) and gzip (what repository archive hosts serve). Decoders work over bytes held
// in memory and hand out the decompressed stream in pieces, so a large archive never needs its
// whole content in memory at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix::pellixfile {

namespace base = talmo::base;

// A source of bytes. Read fills up to `n` bytes and returns how many; 0 means the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Result<void> Write(std::string_view data) = 0;
};

// Reads from a view whose bytes outlive the reader.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// The decoder's memory bound: frames that ask for a larger window are refused before any of it
// is allocated.
inline constexpr uint64_t kZstdMaxMemory = uint64_t{256} << 20;

// True when `data` begins with a zstd frame (an ordinary or a skippable one).
bool IsZstd(std::string_view data);
// Decompresses the zstd frames of `data` (which must outlive the reader). Errors read
// "zstd: <why>"; content cut short is "zstd: unexpected EOF".
std::unique_ptr<ByteReader> NewZstdReader(std::string_view data);

// Opens `data` as gzip: the header of the first member is checked here ("gzip: invalid header",
// "unexpected EOF"), the rest while reading. Concatenated members are read one after another.
base::Result<std::unique_ptr<ByteReader>> OpenGzip(std::string_view data);

// Compresses with zstd's default level into `out`; Close writes the end of the frame.
class ZstdWriter : public ByteWriter {
 public:
  explicit ZstdWriter(ByteWriter& out);
  ~ZstdWriter() override;
  ZstdWriter(const ZstdWriter&) = delete;
  ZstdWriter& operator=(const ZstdWriter&) = delete;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gzip of `data` (one member); for building fixtures and archives in tests and tools.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace pellix::pellixfile
