/*
 * Compresses data into one gzip member piece by piece, and inflates a run of members back into one
 * string. GzipStream keeps its compressor, running CRC and byte count in State between calls:
 * Write updates the sums and feeds Deflate, and Finish drains the compressor and adds the trailer,
 * so it comes once, after the last Write. deterministicGZIP drives that same stream into a string.
 * gunzip moves one position through header, body and trailer, and checks each member's trailer
 * before it reads the next.
 */
#include "vuz_artifact/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace talmo::vuz_artifact {

namespace {

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

// zlib counts in 32-bit units; longer inputs go in pieces of this size.
constexpr size_t kChunk = size_t{1} << 30;

// Lowest byte first, as gzip stores its trailer: 0x01020304 is written as 04 03 02 01.
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Needs at least four bytes in b; gunzip checks that eight remain before it reads the trailer.
uint32_t GetLE32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return v;
}

// Ends the zlib stream on every early return of gunzip. The flag is set only once inflateInit2 has
// succeeded, so a stream that never started is not ended.
struct Inflater {
  z_stream zs{};
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&zs);
  }
};

// Skips a zero-terminated header field; false when the content ends first.
bool SkipZeroTerminated(std::string_view data, size_t& pos) {
  const size_t end = data.find('\0', pos);
  if (end == std::string_view::npos) return false;
  pos = end + 1;
  return true;
}

}  // namespace

// What must last between calls. zlib's internal state points back to its z_stream, so zs must stay
// at one address once opened; holding State through a pointer ensures that.
struct GzipStream::State {
  z_stream zs{};
  bool open = false;
  bool started = false;
  uLong crc = crc32_z(0, nullptr, 0);
  uint64_t size = 0;
  std::string buf = std::string(64 * 1024, '\0');
  ~State() {
    if (open) deflateEnd(&zs);
  }
};

GzipStream::GzipStream(ByteSink out) : out_(std::move(out)), state_(std::make_unique<State>()) {}
GzipStream::~GzipStream() = default;

base::Result<void> GzipStream::Deflate(std::string_view data, int flush) {
  State& s = *state_;
  if (!s.open) {
    // Raw deflate (negative window bits): the header and trailer are written here, byte for byte.
    if (deflateInit2(&s.zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return base::Fail(base::Error("gzip: cannot start compressor", base::ErrorKind::kIO));
    }
    s.open = true;
    TALMO_TRY(out_(kGzipHeader));
  }
  // The body runs once even for empty data, which is how Finish, with nothing to add, still
  // reaches deflate with Z_FINISH.
  do {
    const size_t take = std::min(data.size(), kChunk);
    s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.zs.avail_in = static_cast<uInt>(take);
    // Only the last piece carries the caller's flush; finishing earlier would end the stream with
    // input left over. For 2.5 GiB the pieces are 1, 1 and 0.5 GiB, and the first two go in with
    // Z_NO_FLUSH.
    const int mode = take == data.size() ? flush : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer may mean more is waiting, so deflate is called again. If nothing was,
    // it answers Z_BUF_ERROR, which is no failure here. Under Z_FINISH only Z_STREAM_END ends the
    // loop.
    do {
      s.zs.next_out = reinterpret_cast<Bytef*>(s.buf.data());
      s.zs.avail_out = static_cast<uInt>(s.buf.size());
      rc = deflate(&s.zs, mode);
      if (rc == Z_STREAM_ERROR) return base::Fail(base::Error("gzip: compression failed", base::ErrorKind::kIO));
      const size_t got = s.buf.size() - s.zs.avail_out;
      if (got > 0) TALMO_TRY(out_(std::string_view(s.buf.data(), got)));
    } while (s.zs.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
    data.remove_prefix(take);
  } while (!data.empty());
  return {};
}

base::Result<void> GzipStream::Write(std::string_view data) {
  state_->crc = crc32_z(state_->crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  state_->size += data.size();
  if (data.empty() && state_->open) return {};
  return Deflate(data, Z_NO_FLUSH);
}

// Without an earlier Write, Deflate sends the header first, so the result is still a complete
// member holding no data.
base::Result<void> GzipStream::Finish() {
  TALMO_TRY(Deflate({}, Z_FINISH));
  std::string trailer;
  PutLE32(trailer, static_cast<uint32_t>(state_->crc));
  // The length field holds the size modulo 2^32: 5 GiB of input is recorded as 1 GiB.
  PutLE32(trailer, static_cast<uint32_t>(state_->size & 0xFFFFFFFFu));
  return out_(trailer);
}

base::Result<std::string> deterministicGZIP(std::string_view data) {
  std::string out;
  GzipStream gz([&out](std::string_view b) -> base::Result<void> {
    out.append(b);
    return {};
  });
  TALMO_TRY(gz.Write(data));
  TALMO_TRY(gz.Finish());
  return out;
}

// `out` collects the data of all members, so max_bytes limits their total and not each one.
base::Result<std::string> gunzip(std::string_view data, size_t max_bytes) {
  if (data.empty()) return base::Fail(Invalid("EOF"));
  const auto unexpectedEOF = [] { return base::Fail(Invalid("unexpected EOF")); };
  const auto badHeader = [] { return base::Fail(Invalid("gzip: invalid header")); };
  std::string out;
  size_t pos = 0;
  while (pos < data.size()) {
    // Header.
    const size_t start = pos;
    // Fewer than ten bytes cannot be a header. They count as cut short if what is there starts
    // like gzip, as 1F 8B 08 does, and as a bad header otherwise.
    if (data.size() - pos < 10) {
      if (data[pos] != '\x1f' || (data.size() - pos > 1 && data[pos + 1] != '\x8b')) return badHeader();
      return unexpectedEOF();
    }
    if (data[pos] != '\x1f' || data[pos + 1] != '\x8b' || data[pos + 2] != 8) return badHeader();
    const auto flags = static_cast<uint8_t>(data[pos + 3]);
    // The top three flag bits are reserved; a set one could announce a field this reader cannot
    // skip.
    if ((flags & 0xE0) != 0) return badHeader();
    pos += 10;
    if ((flags & 0x04) != 0) {  // extra field
      if (data.size() - pos < 2) return unexpectedEOF();
      // The length is low byte first: 05 01 means 5 + 256 = 261 bytes to skip.
      const size_t len = static_cast<uint8_t>(data[pos]) | (static_cast<size_t>(static_cast<uint8_t>(data[pos + 1])) << 8);
      pos += 2;
      if (data.size() - pos < len) return unexpectedEOF();
      pos += len;
    }
    if ((flags & 0x08) != 0 && !SkipZeroTerminated(data, pos)) return unexpectedEOF();  // name
    if ((flags & 0x10) != 0 && !SkipZeroTerminated(data, pos)) return unexpectedEOF();  // comment
    if ((flags & 0x02) != 0) {  // header CRC: the low 16 bits of the CRC-32 of the header so far
      if (data.size() - pos < 2) return unexpectedEOF();
      // Taken before pos moves past the stored value, which is not part of its own checksum.
      const uint32_t crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data() + start), pos - start);
      const uint32_t stored = static_cast<uint8_t>(data[pos]) | (static_cast<uint32_t>(static_cast<uint8_t>(data[pos + 1])) << 8);
      if ((crc & 0xFFFF) != stored) return badHeader();
      pos += 2;
    }

    // Body.
    Inflater inf;
    // Raw deflate, since the header is already read and the trailer is checked below.
    if (inflateInit2(&inf.zs, -15) != Z_OK) {
      return base::Fail(base::Error("gzip: cannot start decompressor", base::ErrorKind::kIO));
    }
    inf.open = true;
    const size_t member_start = out.size();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (pos == data.size()) return unexpectedEOF();
      const size_t take = std::min(data.size() - pos, kChunk);
      inf.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
      inf.zs.avail_in = static_cast<uInt>(take);
      do {
        if (out.size() >= max_bytes + 1) {
          return base::Fail(Invalid("gzip: decompressed data larger than " + std::to_string(max_bytes) + " bytes"));
        }
        const size_t have = out.size();
        // The buffer grows by 64 KiB at first and then doubles, up to kChunk at a time. One byte
        // past the limit is allowed so that too much data shows: with a limit of 100 the room is
        // 101, where 100 bytes pass and 101 are refused.
        const size_t room = std::min<size_t>({std::max<size_t>(have, 65536), kChunk, max_bytes + 1 - have});
        out.resize(have + room);
        inf.zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        inf.zs.avail_out = static_cast<uInt>(room);
        rc = inflate(&inf.zs, Z_NO_FLUSH);
        out.resize(have + room - inf.zs.avail_out);
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
          return base::Fail(Invalid("flate: corrupt input"));
        }
        if (rc == Z_MEM_ERROR) return base::Fail(base::Error("gzip: out of memory", base::ErrorKind::kIO));
        if (out.size() > max_bytes) {
          return base::Fail(Invalid("gzip: decompressed data larger than " + std::to_string(max_bytes) + " bytes"));
        }
      } while (rc != Z_STREAM_END && inf.zs.avail_out == 0);
      // Moves past only what inflate used. At the end of the stream the unused input is the
      // trailer, followed by the next member, if there is one.
      pos += take - inf.zs.avail_in;
      // No progress with input still there means damage. With the input used up it only means more
      // is needed, and the loop takes the next piece or reports the early end.
      if (rc == Z_BUF_ERROR && inf.zs.avail_in != 0) return base::Fail(Invalid("flate: corrupt input"));
    }

    // Trailer.
    if (data.size() - pos < 8) return unexpectedEOF();
    // The CRC and length cover this member alone, not what earlier members put in `out`.
    const std::string_view member(out.data() + member_start, out.size() - member_start);
    const uint32_t crc = crc32_z(0, reinterpret_cast<const Bytef*>(member.data()), member.size());
    if (GetLE32(data.substr(pos, 4)) != crc ||
        GetLE32(data.substr(pos + 4, 4)) != static_cast<uint32_t>(member.size() & 0xFFFFFFFFu)) {
      return base::Fail(Invalid("gzip: invalid checksum"));
    }
    pos += 8;
  }
  return out;
}

}  // namespace talmo::vuz_artifact
