/*
 * Wraps zlib and zstd so that compressed bytes held in memory can be pulled out piece by piece and
 * output can be pushed through a compressor. Both decoders keep only a view of their input and
 * remember between Read calls where they stand. Input that ends inside a frame or member is
 * reported as an error, so a caller can take a 0 from a non-empty request as the true end. On the
 * writing side, ZstdWriter forwards each filled buffer to its sink and needs Close as the last
 * call.
 */
#include "pellix/pellixfile/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pellix::pellixfile {

// Each call drops what it copied from the front of the view: ten bytes read with n = 4 come back
// as 4, 4, 2 and then 0.
base::Result<size_t> MemoryReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

namespace {

// Needs at least four bytes. The uint8_t casts keep a char above 0x7f from being sign-extended
// into the higher bytes; 28 B5 2F FD gives 0xFD2FB528.
uint32_t LE32(std::string_view d) {
  return uint32_t(uint8_t(d[0])) | uint32_t(uint8_t(d[1])) << 8 | uint32_t(uint8_t(d[2])) << 16 |
         uint32_t(uint8_t(d[3])) << 24;
}

// windowLog 28 is a 256 MiB window, the largest the bound allows.
constexpr int kZstdWindowLogMax = 28;
// Ties the exponent to the byte bound in the header: both sides are 268435456, and changing one
// alone stops the build.
static_assert((uint64_t{1} << kZstdWindowLogMax) == kZstdMaxMemory);

// Decodes frame after frame. A constructor cannot return a Result, so a setup failure is kept in
// init_error_ and every Read reports it.
class ZstdReader : public ByteReader {
 public:
  explicit ZstdReader(std::string_view data) : in_{data.data(), data.size(), 0} {
    dctx_ = ZSTD_createDCtx();
    // Set before the first frame header is read, so an oversized window is refused outright.
    if (dctx_ != nullptr) {
      size_t rc = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
      if (ZSTD_isError(rc)) init_error_ = ZSTD_getErrorName(rc);
    } else {
      init_error_ = "out of memory";
    }
  }
  ~ZstdReader() override { ZSTD_freeDCtx(dctx_); }
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!init_error_.empty()) return base::Fail("zstd: " + init_error_);
    // With no room for output, the loop below could never see out.pos rise.
    if (n == 0) return 0;
    ZSTD_outBuffer out{buf, n, 0};
    for (;;) {
      // Input may end only between frames. Data that never started a frame, such as an empty view,
      // counts as cut short.
      if (in_.pos == in_.size && !frame_open_) {
        if (started_) return 0;
        return base::Fail("zstd: unexpected EOF");
      }
      // Lets the cut-off test below fire only if the call began with no input left; a call that
      // swallowed the last bytes gets one more turn to flush.
      size_t before = in_.pos;
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in_);
      if (ZSTD_isError(rc)) return base::Fail("zstd: " + std::string(ZSTD_getErrorName(rc)));
      started_ = true;
      // zstd returns 0 once a frame is fully decoded and flushed; anything else means that more of
      // it is due.
      frame_open_ = rc != 0;
      // A header or a skippable frame uses up input without output. Returning 0 then would look
      // like the end, so the loop goes on.
      if (out.pos > 0) break;
      // Nothing came out and nothing more can go in: the frame was cut short.
      if (frame_open_ && in_.pos == in_.size && before == in_.size) {
        return base::Fail("zstd: unexpected EOF");
      }
    }
    return out.pos;
  }

 private:
  ZSTD_DCtx* dctx_ = nullptr;
  ZSTD_inBuffer in_;
  std::string init_error_;
  bool started_ = false;
  bool frame_open_ = false;
};

// Unlike ZstdReader, fills the whole buffer unless the stream ends first. zlib counts input in 32
// bits, so larger data is fed in windows: 5 GiB goes in as 4294967295 bytes and then 1073741825.
class GzipReader : public ByteReader {
 public:
  explicit GzipReader(std::string_view data) : data_(data) {
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
    z_.avail_in = static_cast<uInt>(std::min<size_t>(data_.size(), UINT32_MAX));
    consumed_ = z_.avail_in;
  }
  ~GzipReader() override {
    if (ok_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!ok_) return base::Fail("gzip: out of memory");
    size_t total = 0;
    while (total < n && !done_) {
      if (z_.avail_in == 0 && consumed_ < data_.size()) Refill();
      if (z_.avail_in == 0) return base::Fail("unexpected EOF");
      z_.next_out = reinterpret_cast<Bytef*>(buf + total);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n - total, UINT32_MAX));
      int rc = inflate(&z_, Z_NO_FLUSH);
      total = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (z_.avail_in == 0 && consumed_ < data_.size()) Refill();
        if (z_.avail_in == 0) {
          // Later calls skip the loop and return 0.
          done_ = true;
          break;
        }
        // Another member follows; it must carry a valid header too.
        if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) {
          return base::Fail("gzip: invalid header");
        }
        // The reset leaves next_in and avail_in alone, so decoding resumes at the next member's
        // header and its output follows on in the same buffer.
        inflateReset(&z_);
        continue;
      }
      if (rc == Z_DATA_ERROR) {
        std::string why = z_.msg != nullptr ? z_.msg : "corrupt input";
        // zlib reports a bad trailer with the same code as broken deflate data; only its message
        // text tells them apart.
        if (why == "incorrect data check" || why == "incorrect length check") {
          return base::Fail("gzip: invalid checksum");
        }
        return base::Fail("flate: " + why);
      }
      if (rc == Z_MEM_ERROR) return base::Fail("gzip: out of memory");
      if (rc == Z_BUF_ERROR && z_.avail_in == 0 && consumed_ >= data_.size()) {
        return base::Fail("unexpected EOF");
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail("gzip: invalid header");
    }
    return total;
  }

 private:
  // Overwrites next_in, so it may run only when the current window is used up; its callers check
  // that avail_in is 0.
  void Refill() {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data() + consumed_));
    z_.avail_in = static_cast<uInt>(std::min<size_t>(data_.size() - consumed_, UINT32_MAX));
    consumed_ += z_.avail_in;
  }

  std::string_view data_;
  z_stream z_;
  // Counts bytes handed to zlib, decoded or not, and so is the offset of the next window.
  size_t consumed_ = 0;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace

bool IsZstd(std::string_view data) {
  if (data.size() < 4) return false;
  uint32_t magic = LE32(data);
  // The mask drops the low four bits, so the sixteen skippable magics 0x184D2A50 to 0x184D2A5F all
  // match.
  return magic == 0xFD2FB528u || (magic & 0xFFFFFFF0u) == 0x184D2A50u;
}

std::unique_ptr<ByteReader> NewZstdReader(std::string_view data) {
  return std::make_unique<ZstdReader>(data);
}

base::Result<std::unique_ptr<ByteReader>> OpenGzip(std::string_view data) {
  if (data.size() < 10) return base::Fail("unexpected EOF");
  if (uint8_t(data[0]) != 0x1f || uint8_t(data[1]) != 0x8b || uint8_t(data[2]) != 8) {
    return base::Fail("gzip: invalid header");
  }
  // The reader gets the data from its first byte, because zlib parses the header itself.
  return std::unique_ptr<ByteReader>(std::make_unique<GzipReader>(data));
}

struct ZstdWriter::Impl {
  ByteWriter* out = nullptr;
  ZSTD_CCtx* cctx = nullptr;
  std::vector<char> buf;
  bool closed = false;

  // In continue mode the work is done when all input is taken, though zstd may still hold some of
  // it back; in end mode, only when rc is 0 and the frame's tail has been flushed. An error from
  // the sink stops it at once.
  base::Result<void> Pump(std::string_view data, ZSTD_EndDirective mode) {
    if (cctx == nullptr) return base::Fail("zstd: out of memory");
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      size_t rc = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(rc)) return base::Fail("zstd: " + std::string(ZSTD_getErrorName(rc)));
      if (o.pos > 0) {
        if (auto w = out->Write(std::string_view(buf.data(), o.pos)); !w) return w;
      }
      bool finished = mode == ZSTD_e_continue ? in.pos == in.size : rc == 0;
      if (finished) return {};
    }
  }
};

ZstdWriter::ZstdWriter(ByteWriter& out) : impl_(std::make_unique<Impl>()) {
  impl_->out = &out;
  impl_->cctx = ZSTD_createCCtx();
  impl_->buf.resize(ZSTD_CStreamOutSize());
}

// Frees the context without ending the frame, so a writer dropped before Close leaves its sink
// with an incomplete one.
ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(impl_->cctx); }

base::Result<void> ZstdWriter::Write(std::string_view data) {
  if (impl_->closed) return base::Fail("zstd: writer closed");
  return impl_->Pump(data, ZSTD_e_continue);
}

base::Result<void> ZstdWriter::Close() {
  if (impl_->closed) return {};
  // Set before pumping, so a second Close writes nothing and later Writes are refused.
  impl_->closed = true;
  return impl_->Pump({}, ZSTD_e_end);
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip: out of memory");
  }
  // deflateBound is the worst case for these settings, which lets a single Z_FINISH call end the
  // stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression failed");
  out.resize(n);
  return out;
}

}  // namespace pellix::pellixfile
