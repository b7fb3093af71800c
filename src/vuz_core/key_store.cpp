#include "vuz_core/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/time.h"

namespace talmo::vuz_core {

namespace {

namespace stdfs = std::filesystem;

struct KeyFile {
  std::string keyID;
  std::string seed;  // raw 32 bytes
  ~KeyFile() { base::crypto::Cleanse(seed); }
};

// The seed as standard Base64 (of any length when read); each copy of it made here is wiped.
struct SeedBase64 {
  using type = std::string;
  static void Write(base::json::Writer& w, const std::string& seed) {
    std::string text = base::encoding::Base64Encode(seed);
    w.String(text);
    base::crypto::Cleanse(text);
  }
  static base::Result<void> Read(const base::json::Value& v, std::string& seed) {
    if (!v.is_string()) return base::Fail(base::json::KindError(v, "string"));
    auto raw = base::encoding::Base64Decode(v.get_ref<const std::string&>());
    if (!raw) return base::Fail(raw.error());
    base::crypto::Cleanse(seed);
    seed = std::move(*raw);
    return {};
  }
};

template <class IO>
void mapping(IO& io, KeyFile& k) {
  io.record("signing key");
  io.member("key_id", k.keyID);
  io.member("seed", k.seed, SeedBase64{});
}

// Two-blank indented.
std::string EncodeKeyFile(const std::string& keyID, std::string_view seed) {
  const KeyFile key{keyID, std::string(seed)};
  return base::json::Encode(key, "  ").value_or(std::string());
}

// Decodes the file's JSON and Base64 seed (of any length).
base::Result<void> ParseKeyFile(std::string_view content, KeyFile& out) {
  auto v = base::json::Parse(content);
  if (!v) return base::Fail(v.error());
  return base::json::DecodeJSON(*v, out);
}

// ParseKeyFile plus the seed length: any failure means the content is not a usable key.
base::Result<void> DecodeKeyFile(std::string_view content, KeyFile& out) {
  TALMO_TRY(ParseKeyFile(content, out));
  if (out.seed.size() != base::crypto::kEd25519SeedSize) {
    return base::Fail(base::Error("seed must be 32 bytes", base::ErrorKind::kInvalid));
  }
  return {};
}

// A file name that cannot collide with another process's temporary file.
base::Result<stdfs::path> TempName(const stdfs::path& dir) {
  auto rnd = base::crypto::RandomBytes(8);
  if (!rnd) return base::Fail(rnd.error());
  return dir / (std::string(".") + kDefaultKeyFile + ".new-" + base::encoding::HexEncode(*rnd));
}

void SyncDir(const stdfs::path& dir) {
  // Best effort: makes the link itself durable.
  std::string d = dir.empty() ? "." : dir.string();
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Creates default.json with a fresh key only if no file of that name exists. The key is written
// and flushed under a temporary name and then hard-linked to the final name, which fails when
// another process got there first (kExists): the caller then reads that process's key.
base::Result<void> CreateExclusive(const stdfs::path& dir, const stdfs::path& target) {
  auto seed = base::crypto::RandomBytes(base::crypto::kEd25519SeedSize);
  if (!seed) return base::Fail(seed.error());
  auto pub = base::crypto::Ed25519PublicKey(*seed);
  if (!pub) {
    base::crypto::Cleanse(*seed);
    return base::Fail(pub.error());
  }
  std::string content = EncodeKeyFile(stableSigningKeyID(*pub), *seed);
  base::crypto::Cleanse(*seed);
  auto tmp = TempName(dir);
  if (!tmp) {
    base::crypto::Cleanse(content);
    return base::Fail(tmp.error());
  }
  auto written = base::fs::WriteFileAtomic(*tmp, content, 0600);
  base::crypto::Cleanse(content);
  if (!written) {
    ::unlink(tmp->c_str());
    return base::Fail(written.error());
  }
  int rc = ::link(tmp->c_str(), target.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) return base::Fail(base::ErrnoError("create " + target.string(), err));
  SyncDir(dir);
  return {};
}

// The store holds a private key, so its directory and key file must be the current user's and
// closed to everyone else. Another owner's entry is refused rather than taken over; looser modes
// of our own are tightened through the open descriptor, so the entry checked is the one changed.
base::Result<void> MakePrivate(int fd, const stdfs::path& path, std::string_view what, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error(std::string(what) + " " + path.string() + " is owned by uid " +
                                      std::to_string(st.st_uid) + ", not by the current user (uid " +
                                      std::to_string(::geteuid()) + "); refusing to use it",
                                  base::ErrorKind::kPermission));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, mode) != 0) {
    return base::Fail(base::ErrnoError("chmod " + path.string(), errno));
  }
  return {};
}

// Reads the key file after making sure it is a regular file of ours with mode 0600 or stricter.
// A symbolic link is refused: following it would read (and chmod) a file outside the store.
// A missing file keeps its kNotFound error.
base::Result<std::string> ReadKeyFile(const stdfs::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    int err = errno;
    if (err == ELOOP) {
      return base::Fail(base::Error("signing key " + path.string() +
                                        " is a symbolic link; refusing to use it",
                                    base::ErrorKind::kPermission));
    }
    return base::Fail(base::ErrnoError("open " + path.string(), err));
  }
  base::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error("signing key " + path.string() + " is not a regular file",
                                  base::ErrorKind::kInvalid));
  }
  TALMO_TRY(MakePrivate(fd.get(), path, "signing key", 0600));
  // The seed passes through these buffers: sized up front so no stale copy is left behind by a
  // reallocation, and wiped once read.
  std::string out;
  out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), 1 << 16));
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      base::crypto::Cleanse(buf);
      base::crypto::Cleanse(out);
      return base::Fail(base::ErrnoError("read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  base::crypto::Cleanse(buf);
  return out;
}

// "2026-01-02T03:04:05Z" -> "20260102T030405Z": a time that is a valid file-name part.
std::string CompactUTC() {
  std::string t = base::FormatRFC3339(base::Now());
  std::string out;
  for (char c : t) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

// Moves an undecodable key file out of the way without overwriting an earlier one. Returns false
// when the file no longer holds `judged` (another process replaced it meanwhile); then nothing is
// moved and the caller looks again.
base::Result<bool> MoveAside(const stdfs::path& target, std::string_view judged) {
  auto again = ReadKeyFile(target);
  if (!again) {
    if (again.error().Is(base::ErrorKind::kNotFound)) return false;
    return base::Fail(again.error());
  }
  const bool same = *again == judged;
  base::crypto::Cleanse(*again);
  if (!same) return false;
  const std::string stem = target.string() + ".corrupt-" + CompactUTC();
  for (int n = 0; n < 1000; ++n) {
    std::string aside = n == 0 ? stem : stem + "-" + std::to_string(n);
    if (::link(target.c_str(), aside.c_str()) == 0) {
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(base::ErrnoError("remove " + target.string(), errno));
      }
      return true;
    }
    if (errno != EEXIST) return base::Fail(base::ErrnoError("move aside " + target.string(), errno));
  }
  return base::Fail(base::Error("move aside " + target.string() + ": too many corrupt key files"));
}

}  // namespace

base::Result<KeyStore> NewKeyStore(std::filesystem::path dir, const std::filesystem::path& root) {
  base::Fd fd;
  if (root.empty()) {
    TALMO_TRY(base::fs::MkdirAll(dir, 0700));
    fd = base::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    // Below the project no link is followed: a store linked elsewhere is refused, not chmod-ed.
    auto below = base::fs::OpenDirUnder(root, dir, 0700);
    if (!below) return base::Fail(below.error());
    fd = base::Fd(::openat(below->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + dir.string(), errno));
  TALMO_TRY(MakePrivate(fd.get(), dir, "signing key directory", 0700));
  return KeyStore(std::move(dir));
}

base::Result<void> KeyStore::EnsureDefault() const {
  const stdfs::path target = KeyPath();
  // A few rounds cover losing a creation race or seeing a file replaced while judging it.
  for (int round = 0; round < 8; ++round) {
    auto content = ReadKeyFile(target);
    if (!content) {
      if (!content.error().Is(base::ErrorKind::kNotFound)) return base::Fail(content.error());
      auto created = CreateExclusive(dir_, target);
      if (created) return {};
      if (created.error().Is(base::ErrorKind::kExists)) continue;  // someone else's key won
      return created;
    }
    KeyFile key;
    auto decoded = DecodeKeyFile(*content, key);
    if (!decoded) {
      auto moved = MoveAside(target, *content);
      base::crypto::Cleanse(*content);
      if (!moved) return base::Fail(moved.error());
      continue;  // the file is gone (or changed): look again, which creates a new key
    }
    base::crypto::Cleanse(*content);
    auto pub = base::crypto::Ed25519PublicKey(key.seed);
    if (!pub) return base::Fail(pub.error());
    const std::string id = stableSigningKeyID(*pub);
    if (key.keyID == id) return {};
    std::string fixed = EncodeKeyFile(id, key.seed);
    auto written = base::fs::WriteFileAtomic(target, fixed, 0600);
    base::crypto::Cleanse(fixed);
    return written;
  }
  return base::Fail(base::Error("signing key " + target.string() + " keeps changing"));
}

base::Result<Signer> KeyStore::DefaultSigner() const {
  TALMO_TRY(EnsureDefault());
  auto content = ReadKeyFile(KeyPath());
  if (!content) return base::Fail(content.error());
  KeyFile key;
  auto parsed = ParseKeyFile(*content, key);
  base::crypto::Cleanse(*content);
  if (!parsed) return base::Fail(parsed.error());
  // A seed of the wrong length is refused by the signer itself ("signer" code).
  return SignerFromSeed(key.keyID, key.seed);
}

KeyResolver KeyStore::Resolver() const {
  auto signer = DefaultSigner();
  if (!signer) {
    return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  }
  return [id = signer->KeyID(), pub = signer->Public()](std::string_view keyID) -> std::optional<std::string> {
    if (keyID == id) return pub;
    return std::nullopt;
  };
}

}  // namespace talmo::vuz_core
