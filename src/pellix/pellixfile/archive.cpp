/*
 * Turns a directory tree into a tar stream built from its names, permission bits and contents, and
 * unpacks compressed tar streams under size limits. For writing, a recursive walk collects the
 * entries, a sort fixes their order, and headers and contents go to a ByteWriter, which can be a
 * hash instead of a file. For reading, the bytes are decompressed by detected format and passed to
 * untar, which pulls entries from TarReader one at a time. The two share one count, the unread
 * bytes of the current entry, which lets the reader find the next header however much content was
 * consumed.
 */
#include "pellix/pellixfile/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"

namespace pellix::pellixfile {

namespace fs = talmo::base::fs;
namespace stdfs = std::filesystem;

namespace {

constexpr size_t kBlock = 512;
// Bound on the bytes of pax and long-name records, which are held in memory.
constexpr uint64_t kMaxSpecialBytes = kMiB;

base::Error HeaderError() { return base::Error("archive/tar: invalid header"); }

// ---- Writing -------------------------------------------------------------------------------

void PutOctal(char* field, size_t width, uint64_t v) {
  // `width` digits, zero-padded, then one NUL.
  for (size_t i = width; i-- > 0;) {
    // Digits are taken from the low end and placed right to left, so 0644 with width 7 becomes
    // "0000644". The field must have room for width + 1 bytes.
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[width] = '\0';
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Splits a long name at a "/" into the prefix (<= 155 bytes) and name (1..100 bytes) fields.
bool SplitUstar(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (name.size() <= 100 || !IsASCII(name)) return false;
  // A directory's trailing "/" belongs to the name part; never split there.
  size_t limit = std::min<size_t>(name.size() - 1, 155);
  // The scan starts at the highest index a prefix allows and judges the first "/" it meets. If the
  // rest there is over 100 bytes the search ends, as a slash further left would leave an even
  // longer rest. A 120-byte name whose last "/" is at index 30 gives a 30-byte prefix and an
  // 89-byte rest; the slash itself is not stored, and the reader puts it back.
  for (size_t i = limit + 1; i-- > 0;) {
    if (name[i] != '/') continue;
    size_t nlen = name.size() - i - 1;
    if (i == 0 || nlen == 0 || nlen > 100) return false;
    prefix = name.substr(0, i);
    rest = name.substr(i + 1);
    return true;
  }
  return false;
}

// Fills a ustar header except for the prefix and checksum. Owner, group, modification time and
// device numbers are written as zero, and the user and group names stay empty, so none of them can
// alter the digest of a tree. A name of exactly 100 bytes fills its field with no NUL, which the
// format permits.
std::array<char, kBlock> Header(std::string_view name, uint32_t mode, uint64_t size, char type) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(&h[100], 7, mode);
  PutOctal(&h[108], 7, 0);
  PutOctal(&h[116], 7, 0);
  PutOctal(&h[124], 11, size);
  PutOctal(&h[136], 11, 0);
  h[156] = type;
  std::memcpy(&h[257], "ustar\0", 6);
  std::memcpy(&h[263], "00", 2);
  PutOctal(&h[329], 7, 0);
  PutOctal(&h[337], 7, 0);
  return h;
}

// The checksum is defined over the header with its own field read as eight spaces, so they are put
// in first and then overwritten. This has to be the last change to a header: a prefix copied in
// afterwards would make the sum wrong. The largest possible sum, 512 * 255 = 130560, fits in six
// octal digits.
void FinishHeader(std::array<char, kBlock>& h) {
  std::memset(&h[148], ' ', 8);
  uint64_t sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  PutOctal(&h[148], 6, sum);
  h[155] = ' ';
}

// Zero bytes that round content up to a whole block: 700 bytes need 324 more to reach 1024. The
// outer remainder turns a full 512 into 0 when the size is already a multiple, and also covers
// size 0.
std::string Padding(uint64_t size) { return std::string((kBlock - size % kBlock) % kBlock, '\0'); }

// One pax record: "<len> <key>=<value>\n", the length counting itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  // The length includes its own digits, so it is recomputed until it agrees with itself. With key
  // "path" and a 91-byte value the body is 98: the first guess 99 has two digits and gives 100,
  // which has three and gives 101, which holds.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Picks the plainest form that can carry the name: the name field alone, then prefix plus name,
// then a pax record. A short name with a non-ASCII byte also goes to pax. The choice depends on
// the name alone, so equal trees get equal headers; changing it changes existing digests.
base::Result<void> WriteHeader(ByteWriter& out, const std::string& name, uint32_t mode, uint64_t size,
                               char type) {
  std::string_view prefix, rest;
  if (name.size() <= 100 && IsASCII(name)) {
    auto h = Header(name, mode, size, type);
    FinishHeader(h);
    return out.Write(std::string_view(h.data(), h.size()));
  }
  if (SplitUstar(name, prefix, rest)) {
    auto h = Header(rest, mode, size, type);
    std::memcpy(&h[345], prefix.data(), prefix.size());
    FinishHeader(h);
    return out.Write(std::string_view(h.data(), h.size()));
  }
  // The name travels in a pax record; the main header keeps an ASCII stand-in.
  std::string rec = PaxRecord("path", name);
  // An extended header describes the entry that follows it, so the order is fixed: the 'x' header,
  // its record padded to a block, then the main header. TarReader relies on the same order.
  auto ph = Header("PaxHeaders/entry", 0644, rec.size(), 'x');
  FinishHeader(ph);
  if (auto w = out.Write(std::string_view(ph.data(), ph.size())); !w) return w;
  if (auto w = out.Write(rec + Padding(rec.size())); !w) return w;
  std::string stand_in;
  // Replacement works per byte, so a two-byte UTF-8 character becomes "__". TarReader lets the pax
  // path override this name.
  for (char c : name.substr(0, 100)) stand_in += static_cast<unsigned char>(c) < 0x80 ? c : '_';
  auto h = Header(stand_in, mode, size, type);
  FinishHeader(h);
  return out.Write(std::string_view(h.data(), h.size()));
}

// One walked item. The "\" in the sort key ranks after digits and upper-case letters, where "/"
// would rank before them: "a0" comes before "a\b", though "a/b" would come before "a0". A
// directory still precedes its contents, because its key is a prefix of theirs. Another separator
// would reorder the tar and change its digest.
struct Collected {
  std::string walked;  // root joined with the relative path, as walked
  std::string rel;     // relative path with "/"
  std::string key;     // relative path with "\" as separator: the sort key
};

// Appends everything below dir to out, parents before children; the root itself gets no item. The
// first error stops the whole walk.
base::Result<void> Walk(const std::string& root, const std::string& dir, const std::string& rel,
                        const std::set<std::string>& exclude, std::vector<Collected>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::ErrnoError("open " + dir, ec.value()));
  // The caller sorts all items again, but sorting here makes the walk order repeatable, and so
  // which problem is reported first when a tree has several.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string walked = dir + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    auto st = stdfs::symlink_status(walked, ec);
    if (ec) return base::Fail(base::ErrnoError("lstat " + walked, ec.value()));
    auto abs = fs::AbsPath(walked);
    // The exclusion test comes before the link test, so an excluded symbolic link does not fail
    // the walk. Exclusion drops just the entry itself: an excluded directory is still entered and
    // its contents are tested one by one. A path that cannot be made absolute counts as not
    // excluded.
    bool excluded = abs && exclude.contains(*abs);
    if (!excluded) {
      if (stdfs::is_symlink(st)) return base::Fail("symlinks are not supported in pellixfiles: " + walked);
      std::string key = r;
      std::replace(key.begin(), key.end(), '/', '\\');
      out.push_back({walked, r, std::move(key)});
    }
    if (stdfs::is_directory(st)) {
      if (auto w = Walk(root, walked, r, exclude, out); !w) return w;
    }
  }
  return {};
}

// The header with this size is already written, so the content must match it exactly or every
// later header would be misplaced. A file that grew or shrank since it was measured therefore
// fails here.
base::Result<void> CopyFile(const std::string& path, uint64_t size, ByteWriter& out) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  std::vector<char> buf(64 * 1024);
  uint64_t done = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    // Checked before the write, so no more than the announced number of bytes reaches the output.
    if (done + uint64_t(n) > size) return base::Fail("archive/tar: write too long");
    if (auto w = out.Write(std::string_view(buf.data(), size_t(n))); !w) return w;
    done += uint64_t(n);
  }
  if (done != size) return base::Fail("archive/tar: missed writing " + std::to_string(size - done) + " bytes");
  return out.Write(Padding(size));
}

// A sink that feeds the hash and stores nothing, so a tree can be digested without holding its
// tar. Hex finalizes the hash and belongs after the last Write.
class HashWriter : public ByteWriter {
 public:
  base::Result<void> Write(std::string_view data) override {
    h_.Update(data);
    return {};
  }
  std::string Hex() { return talmo::base::encoding::HexEncode(h_.Final()); }

 private:
  base::crypto::Sha256 h_;
};

// ---- Reading -------------------------------------------------------------------------------

// Fills `n` bytes; false at a clean end before the first byte, "unexpected EOF" after it.
base::Result<bool> ReadFull(ByteReader& in, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(buf + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) {
      if (got == 0) return false;
      return base::Fail("unexpected EOF");
    }
    got += *r;
  }
  return true;
}

// Reads and drops bytes, since a ByteReader is used here only for forward reading. Even a clean
// end is an error, because the skipped bytes were announced by a header.
base::Result<void> Skip(ByteReader& in, uint64_t n) {
  std::array<char, 8192> buf;
  while (n > 0) {
    size_t k = size_t(std::min<uint64_t>(n, buf.size()));
    auto r = ReadFull(in, buf.data(), k);
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Fail("unexpected EOF");
    n -= k;
  }
  return {};
}

// Tar text fields may fill their whole width without a NUL, so the length has to be bounded by the
// field.
std::string CString(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

base::Result<uint64_t> ParseNumeric(const char* p, size_t n) {
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80) != 0) {
    // Base-256: a big-endian two's complement number; only non-negative values are usable.
    if ((static_cast<unsigned char>(p[0]) & 0x40) != 0) return base::Fail(HeaderError());
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      // Tested before the shift, so a value that needs more than 64 bits is refused and does not
      // lose its top byte.
      if (v > (UINT64_MAX >> 8)) return base::Fail(HeaderError());
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  std::string_view s(p, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  // A field of only spaces and NULs is empty after trimming and yields 0. As above, the limit is
  // tested before the multiplication.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7' || v > (UINT64_MAX >> 3)) return base::Fail(HeaderError());
    v = v * 8 + uint64_t(c - '0');
  }
  return v;
}

struct Entry {
  std::string name;
  char type = '0';
  uint64_t size = 0;
  uint32_t mode = 0;
  uint64_t data = 0;  // bytes of content that follow the header
};

// Reads tar headers one entry at a time; pax extended headers and long names are folded into
// the entry they describe.
class TarReader {
 public:
  explicit TarReader(ByteReader& in) : in_(in) {}

  // nullopt at the end of the archive.
  base::Result<std::optional<Entry>> Next() {
    // Drops whatever the caller left unread of the previous entry, plus its padding, so the stream
    // stands at a header again. On the first call the count is 0.
    if (auto s = Skip(in_, pending_); !s) return base::Fail(s.error());
    pending_ = 0;
    // These outlive one pass of the loop, because a long name or pax record arrives as an entry of
    // its own before the one it describes. They are local to the call, so they cannot leak into a
    // later entry.
    std::optional<std::string> pax_path, long_name;
    std::optional<uint64_t> pax_size;
    for (;;) {
      std::array<char, kBlock> h;
      auto r = ReadFull(in_, h.data(), kBlock);
      if (!r) return base::Fail(r.error());
      if (!*r) return std::optional<Entry>();
      // The end marker is two zero blocks. A stream that stops after one zero block, or right
      // after an entry, is accepted as ended too; a zero block followed by other data is not.
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) {
        auto r2 = ReadFull(in_, h.data(), kBlock);
        if (!r2) return base::Fail(r2.error());
        if (!*r2 || std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) {
          return std::optional<Entry>();
        }
        return base::Fail(HeaderError());
      }
      if (!ChecksumOK(h)) return base::Fail(HeaderError());
      auto size = ParseNumeric(&h[124], 12);
      auto mode = ParseNumeric(&h[100], 8);
      if (!size || !mode) return base::Fail(HeaderError());
      Entry e;
      e.type = h[156];
      e.size = *size;
      e.mode = static_cast<uint32_t>(*mode & 07777);
      e.name = CString(&h[0], 100);
      std::string_view magic(&h[257], 6);
      // The prefix field is read only under this exact magic; the old GNU form, "ustar" followed
      // by spaces, uses those bytes for other things.
      if (magic == std::string_view("ustar\0", 6)) {
        std::string prefix = CString(&h[345], 155);
        if (!prefix.empty()) e.name = prefix + "/" + e.name;
      }
      if (e.type == 'x' || e.type == 'L' || e.type == 'K') {
        // The size comes from the archive, so it is bounded before memory is allocated for it. A
        // 'K' record, a long link target, is read past and dropped.
        if (e.size > kMaxSpecialBytes) return base::Fail(HeaderError());
        std::string data(size_t(e.size), '\0');
        auto rd = ReadFull(in_, data.data(), data.size());
        if (!rd) return base::Fail(rd.error());
        if (!*rd && !data.empty()) return base::Fail("unexpected EOF");
        if (auto s = Skip(in_, Padding(e.size).size()); !s) return base::Fail(s.error());
        if (e.type == 'L') long_name = CString(data.data(), data.size());
        if (e.type == 'x') {
          if (auto p = ParsePax(data, pax_path, pax_size); !p) return base::Fail(p.error());
        }
        continue;
      }
      // The order sets the precedence: a pax path beats a long-name record, which beats the
      // header's own name. The pax size must be applied before the content length is worked out
      // below.
      if (long_name) e.name = *long_name;
      if (pax_path) e.name = *pax_path;
      if (pax_size) e.size = *pax_size;
      if (e.type == '\0' || e.type == '7') e.type = e.name.ends_with('/') ? '5' : '0';
      bool header_only = e.type == '1' || e.type == '2' || e.type == '3' || e.type == '4' ||
                         e.type == '5' || e.type == '6';
      // Links, devices, directories and pipes have no content even if their header states a size;
      // skipping that many bytes would run over the next header. A 700-byte file sets pending_ to
      // 700 + 324 = 1024.
      e.data = header_only ? 0 : e.size;
      pending_ = e.data + Padding(e.data).size();
      return std::optional<Entry>(std::move(e));
    }
  }

  // Reads up to `n` bytes of the current entry's content.
  base::Result<size_t> ReadData(char* buf, size_t n, Entry& e) {
    // Returns 0 once the content is used up. Both counters fall together, which leaves pending_ at
    // just the padding after a full read; e must be the entry Next returned last.
    size_t k = size_t(std::min<uint64_t>(n, e.data));
    if (k == 0) return 0;
    auto r = ReadFull(in_, buf, k);
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Fail("unexpected EOF");
    e.data -= k;
    pending_ -= k;
    return k;
  }

 private:
  static bool ChecksumOK(const std::array<char, kBlock>& h) {
    auto want = ParseNumeric(&h[148], 8);
    if (!want) return false;
    int64_t u = 0, s = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      // The checksum field counts as spaces, as when it was written. Some old tar programs summed
      // signed bytes, so either total is accepted; the two differ only when a byte is 0x80 or
      // above.
      char c = (i >= 148 && i < 156) ? ' ' : h[i];
      u += static_cast<unsigned char>(c);
      s += static_cast<signed char>(c);
    }
    return int64_t(*want) == u || int64_t(*want) == s;
  }

  static base::Result<void> ParsePax(std::string_view data, std::optional<std::string>& path,
                                     std::optional<uint64_t>& size) {
    while (!data.empty()) {
      size_t sp = data.find(' ');
      if (sp == std::string_view::npos || sp == 0 || sp > 20) return base::Fail(HeaderError());
      uint64_t len = 0;
      for (char c : data.substr(0, sp)) {
        if (c < '0' || c > '9') return base::Fail(HeaderError());
        len = len * 10 + uint64_t(c - '0');
      }
      // The length must reach past the space and stay within the data, which keeps the subtraction
      // below from wrapping. For "12 path=a/b\n" the space is at 2 and the record is the 8 bytes
      // from index 3, "path=a/b".
      if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return base::Fail(HeaderError());
      std::string_view rec = data.substr(sp + 1, len - sp - 2);
      size_t eq = rec.find('=');
      if (eq == std::string_view::npos) return base::Fail(HeaderError());
      std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      // Keys other than path and size are ignored, and a repeated key takes its last value.
      if (key == "path") path = std::string(value);
      if (key == "size") {
        uint64_t dec = 0;
        for (char c : value) {
          if (c < '0' || c > '9' || dec > UINT64_MAX / 10) return base::Fail(HeaderError());
          dec = dec * 10 + uint64_t(c - '0');
        }
        size = dec;
      }
      data.remove_prefix(len);
    }
    return {};
  }

  ByteReader& in_;
  uint64_t pending_ = 0;  // content and padding of the current entry not yet read
};

base::Result<void> ExtractFile(TarReader& tr, Entry& e, const std::string& target) {
  // An archive need not list a file's parent directories, so they are made here. The entry's mode
  // applies only when open creates the file, is narrowed by the umask, and loses its setuid,
  // setgid and sticky bits.
  if (auto m = fs::MkdirAll(stdfs::path(target).parent_path(), 0755); !m) return m;
  // O_NOFOLLOW: extraction never makes links, and it never writes through one either.
  base::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode & 0777));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + target, errno));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = tr.ReadData(buf.data(), buf.size(), e);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (auto w = fs::WriteAll(fd.get(), std::string_view(buf.data(), *n), target); !w) return w;
  }
  // Some file systems report a failed write only at close, so the result is checked and not left
  // to the destructor.
  if (fd.Close() != 0) return base::Fail(base::ErrnoError("close " + target, errno));
  return {};
}

}  // namespace

std::string Sha256Hex(std::string_view data) { return talmo::base::encoding::HexEncode(base::crypto::Sha256Sum(data)); }

base::Result<void> writeCanonicalTar(const std::string& root, ByteWriter& out,
                                     const std::vector<std::string>& exclude) {
  std::set<std::string> ex;
  for (const std::string& e : exclude) {
    if (e.empty()) continue;
    if (auto a = fs::AbsPath(e); a) ex.insert(*a);
  }
  std::vector<Collected> items;
  if (auto w = Walk(root, root, "", ex, items); !w) return w;
  // Directory order is not key order across levels, so the full list is sorted before anything is
  // written.
  std::sort(items.begin(), items.end(), [](const Collected& a, const Collected& b) { return a.key < b.key; });
  for (const Collected& c : items) {
    struct stat st;
    if (::stat(c.walked.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + c.walked, errno));
    // Permission bits are part of the stream, so changing a file's mode changes the digest.
    uint32_t mode = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode)) {
      if (auto w = WriteHeader(out, c.rel + "/", mode, 0, '5'); !w) return w;
    } else if (S_ISREG(st.st_mode)) {
      if (auto w = WriteHeader(out, c.rel, mode, uint64_t(st.st_size), '0'); !w) return w;
      if (auto w = CopyFile(c.walked, uint64_t(st.st_size), out); !w) return w;
    } else {
      return base::Fail("archive/tar: unsupported file type: " + c.walked);
    }
  }
  return out.Write(std::string(2 * kBlock, '\0'));
}

base::Result<std::string> digestDirectory(const std::string& dir) {
  HashWriter h;
  if (auto w = writeCanonicalTar(dir, h, {}); !w) return base::Fail(w.error());
  return h.Hex();
}

base::Result<void> untar(ByteReader& in, const std::string& dest) {
  TarReader tr(in);
  uint64_t total = 0;
  for (;;) {
    auto next = tr.Next();
    if (!next) return base::Fail(next.error());
    if (!*next) return {};
    Entry& e = **next;
    std::string clean = fs::CleanPath(e.name);
    if (clean == "." || clean.starts_with("..") || clean.starts_with('/')) {
      return base::Fail("unsafe path in archive: " + e.name);
    }
    std::string target = dest + "/" + clean;
    // Each size is capped before it is added, so a huge declared value cannot wrap the sum back
    // under the limit. Four entries of 64 MiB reach exactly 256 MiB and pass; one more byte fails.
    // Entries that create nothing are counted too, and the check comes before the entry is
    // written.
    total += std::min(e.size, kMaxTotalBytes + 1);
    if (e.size > kMaxEntryBytes || total > kMaxTotalBytes) {
      return base::Fail("archive content exceeds extraction size limit: " + e.name);
    }
    if (e.type == '0') {
      if (auto x = ExtractFile(tr, e, target); !x) return x;
    } else if (e.type == '5') {
      if (auto m = fs::MkdirAll(target, 0755); !m) return m;
    }
    // Links, devices, pipes and global headers create nothing.
  }
}

base::Result<void> unpackArchiveBytes(std::string_view data, const std::string& dest) {
  std::unique_ptr<ByteReader> reader;
  if (IsZstd(data)) {
    reader = NewZstdReader(data);
  } else if (auto gz = OpenGzip(data); gz) {
    reader = std::move(*gz);
  } else {
    // Neither: the zstd decoder's own complaint about the bytes.
    auto z = NewZstdReader(data);
    char c;
    // Nothing is extracted on this path; one byte is requested just to obtain the decoder's error,
    // with a fixed message if the read reports none.
    auto r = z->Read(&c, 1);
    return base::Fail(r ? base::Error("zstd: unknown frame descriptor") : r.error());
  }
  return untar(*reader, dest);
}

base::Result<std::string> unpackPellixArchive(const std::string& path, const std::string& dest) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (uint64_t(st.st_size) > kMaxArchiveBytes) {
    return base::Fail("pellixfile exceeds " + std::to_string(kMaxArchiveBytes / kMiB) +
                      " MiB compressed size limit");
  }
  // The size test above gives a clear message without reading the file; the same limit is passed
  // again because the file can change after stat.
  auto data = fs::ReadFile(path, kMaxArchiveBytes);
  if (!data) return base::Fail(data.error());
  // This covers the compressed bytes, so it differs from digestDirectory for the same tree. It is
  // returned only if unpacking succeeds.
  std::string digest = Sha256Hex(*data);
  if (auto u = unpackArchiveBytes(*data, dest); !u) return base::Fail(u.error());
  return digest;
}

namespace {
std::vector<std::string> Elements(const std::string& clean) {
  std::vector<std::string> out;
  if (clean == "." || clean == "/") return out;
  size_t i = clean.starts_with('/') ? 1 : 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

// Compares whole path elements, so "/a/bc" is not within "/a/b". For base "/a/b", target "/a/b/c"
// matches both base elements and passes, while "/a" matches one and fails. A relative and an
// absolute path never match, and links are not resolved.
bool pathWithin(std::string_view base_dir, std::string_view target) {
  std::string b = fs::CleanPath(base_dir), t = fs::CleanPath(target);
  if (b.starts_with('/') != t.starts_with('/')) return false;
  auto be = Elements(b), te = Elements(t);
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) ++i;
  if (i < be.size()) return false;  // the relative path would climb out of base
  return i == te.size() || te[i] != "..";
}

base::Result<std::string> singleExtractedRoot(const std::string& dir) {
  std::error_code ec;
  std::vector<stdfs::directory_entry> entries;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail(base::ErrnoError("open " + dir, ec.value()));
  // is_directory follows links, so a link to a directory needs the separate test.
  if (entries.size() != 1 || !entries[0].is_directory(ec) || entries[0].is_symlink(ec)) {
    return base::Fail("GitHub archive has an unexpected layout");
  }
  return entries[0].path().string();
}

}  // namespace pellix::pellixfile
