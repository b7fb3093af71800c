#include "vuz_core/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/file_lock.h"
#include "base/file_ops.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

namespace talmo::vuz_core {

namespace {

namespace stdfs = std::filesystem;

// default.json: the key's id and public key. "seed" is read only to move it out of a file an
// older version wrote; it is never written.
struct KeyFile {
  std::string keyID;
  std::string publicKey;  // raw 32 bytes
  std::string seed;       // raw 32 bytes, only in an old file
  ~KeyFile() { base::crypto::Cleanse(seed); }
};

// Raw bytes as standard Base64 (of any length when read); each copy made here is wiped, since
// the same form reads an old file's seed.
struct Base64Bytes {
  using type = std::string;
  static bool Empty(const std::string& raw) { return raw.empty(); }
  static void Write(base::json::Writer& w, const std::string& raw) {
    std::string text = base::encoding::Base64Encode(raw);
    w.String(text);
    base::crypto::Cleanse(text);
  }
  static base::Result<void> Read(const base::json::Value& v, std::string& raw) {
    if (!v.is_string()) return base::Fail(base::json::KindError(v, "string"));
    auto decoded = base::encoding::Base64Decode(v.get_ref<const std::string&>());
    if (!decoded) return base::Fail(decoded.error());
    base::crypto::Cleanse(raw);
    raw = std::move(*decoded);
    return {};
  }
};

template <class IO>
void mapping(IO& io, KeyFile& k) {
  io.record("signing key");
  io.member("key_id", k.keyID);
  io.member("public_key", k.publicKey, Base64Bytes{}, base::json::omit_empty);
  io.member("seed", k.seed, Base64Bytes{}, base::json::omit_empty);
}

// Two-blank indented {"key_id", "public_key"}.
std::string EncodeKeyFile(const std::string& keyID, std::string_view publicKey) {
  KeyFile key{keyID, std::string(publicKey), {}};
  return base::json::Encode(key, "  ").value_or(std::string());
}

// Decodes the file's JSON and Base64 members (of any length).
base::Result<void> ParseKeyFile(std::string_view content, KeyFile& out) {
  auto v = base::json::Parse(content);
  if (!v) return base::Fail(v.error());
  return base::json::DecodeJSON(*v, out);
}

// ParseKeyFile plus the key lengths: a file with a 32-byte seed (an old file; a public key beside
// it is ignored, the seed decides) or else a 32-byte public key. Any failure means the content is
// not a usable key.
base::Result<void> DecodeKeyFile(std::string_view content, KeyFile& out) {
  TALMO_TRY(ParseKeyFile(content, out));
  if (!out.seed.empty()) {
    if (out.seed.size() != base::crypto::kEd25519SeedSize) {
      return base::Fail(base::Error("seed must be 32 bytes", base::ErrorKind::kInvalid));
    }
    return {};
  }
  if (out.publicKey.size() != base::crypto::kEd25519PublicKeySize) {
    return base::Fail(base::Error("public key must be 32 bytes", base::ErrorKind::kInvalid));
  }
  return {};
}

class NoSeedStore : public SeedStore {
 public:
  std::string Provider() const override { return "none"; }
  base::Result<void> Put(std::string_view, std::string_view) override { return base::Fail(Unavailable()); }
  base::Result<std::optional<std::string>> Get(std::string_view) override { return base::Fail(Unavailable()); }

 private:
  static base::Error Unavailable() {
    return base::Error("no credential store is set up for signing seeds", base::ErrorKind::kUnsupported);
  }
};

std::mutex g_seedMu;
std::shared_ptr<SeedStore> g_seeds;

// The key directory's lock, held while a new key's file is linked and recorded, so a process that
// finds a file without a record can wait for its creator to finish. Bounded: a lock someone else
// keeps (the agent can take it too) ends in an error, not a hang.
base::Result<base::Fd> LockKeyDir(const stdfs::path& dir) {
  base::Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open " + dir.string(), errno));
  for (int i = 0; i < 200; ++i) {
    auto got = base::fs::DefaultFileOps().Lock(fd.get(), base::fs::LockMode::kExclusive, false);
    if (!got) return base::Fail(got.error());
    if (*got) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Fail(base::Error("signing key directory " + dir.string() + " stays locked by another process",
                                base::ErrorKind::kDeadline));
}

// Puts a new key's seed into the seed store under its key's entry.
base::Result<void> StoreSeed(const std::string& keyID, std::string_view seed) {
  std::string text = base::encoding::Base64Encode(seed);
  auto put = CurrentSeedStore()->Put(SeedEntry(keyID), text);
  base::crypto::Cleanse(text);
  if (!put) return base::Fail(base::Wrap("signing key " + keyID, put.error()));
  return {};
}

// The key directory as the user's store entries about it name it: keyed as every record about a
// repository is, so no link inside it lends another's key.
std::string KeyDirKey(const stdfs::path& dir) {
  return base::fs::RepositoryRecordKey(base::fs::ParentOfElement(dir, ".talmo"), dir);
}

std::string RecordedKeyEntryOf(std::string_view dirKey) { return "talmo signing key of " + std::string(dirKey); }

// The user's store entry listing the keys recorded for the key directory before its current one,
// one key id a line: bundles and proofs they signed keep verifying there.
std::string EarlierKeysEntryOf(std::string_view dirKey) {
  return "talmo signing keys earlier of " + std::string(dirKey);
}
std::string EarlierKeysEntry(const stdfs::path& dir) { return EarlierKeysEntryOf(KeyDirKey(dir)); }

// The user's store entry naming the key directory (its KeyDirKey) a key was recorded for: the way
// back from a key met elsewhere (in another repository's key file, in a bundle) to its own.
std::string KeyDirectoryEntry(std::string_view keyID) { return "talmo signing key directory of " + std::string(keyID); }

// The key ids recorded for the key directory before its current one.
std::vector<std::string> EarlierKeysOf(std::string_view dirKey) {
  std::vector<std::string> out;
  auto held = CurrentSeedStore()->Get(EarlierKeysEntryOf(dirKey));
  if (!held || !*held) return out;
  for (std::string_view line : base::text::Split(**held, "\n")) {
    line = base::text::TrimSpace(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}
std::vector<std::string> EarlierKeys(const stdfs::path& dir) { return EarlierKeysOf(KeyDirKey(dir)); }

// The key directory (its KeyDirKey) the user's store recorded `keyID` for, as its key or as an
// earlier one; nullopt where no record leads from the key to a directory whose records name it.
std::optional<std::string> RecordedDirectoryOf(std::string_view keyID) {
  auto held = CurrentSeedStore()->Get(KeyDirectoryEntry(keyID));
  if (!held || !*held) return std::nullopt;
  std::string dirKey(base::text::TrimSpace(**held));
  auto current = CurrentSeedStore()->Get(RecordedKeyEntryOf(dirKey));
  if (current && *current && base::text::TrimSpace(**current) == keyID) return dirKey;
  const std::vector<std::string> earlier = EarlierKeysOf(dirKey);
  if (std::find(earlier.begin(), earlier.end(), keyID) != earlier.end()) return dirKey;
  return std::nullopt;
}

// The public key of `keyID` when the user's store holds its seed (which gives that very id).
std::optional<std::string> HeldPublicKey(std::string_view keyID) {
  auto held = CurrentSeedStore()->Get(SeedEntry(keyID));
  if (!held || !*held) return std::nullopt;
  auto seed = base::encoding::Base64Decode(**held);
  base::crypto::Cleanse(**held);
  if (!seed) return std::nullopt;
  auto pub = base::crypto::Ed25519PublicKey(*seed);
  base::crypto::Cleanse(*seed);
  if (!pub || stableSigningKeyID(*pub) != keyID) return std::nullopt;
  return std::move(*pub);
}

// The key id the user's store recorded for the key directory, or nullopt when none.
base::Result<std::optional<std::string>> RecordedKey(const stdfs::path& dir) {
  auto held = CurrentSeedStore()->Get(RecordedKeyEntry(dir));
  if (!held) return base::Fail(base::Wrap("signing key of " + dir.string(), held.error()));
  if (*held) **held = std::string(base::text::TrimSpace(**held));
  return held;
}

// Records `keyID` as the key directory's key; the key recorded before it is kept among the
// directory's earlier keys.
base::Result<void> RecordKey(const stdfs::path& dir, const std::string& keyID) {
  auto before = RecordedKey(dir);
  if (!before) return base::Fail(before.error());
  // The way back first: on its own (a kill before the record) it leads nowhere.
  auto back = CurrentSeedStore()->Put(KeyDirectoryEntry(keyID), KeyDirKey(dir));
  if (!back) return base::Fail(base::Wrap("signing key " + keyID, back.error()));
  if (*before && **before != keyID) {
    std::vector<std::string> earlier = EarlierKeys(dir);
    if (std::find(earlier.begin(), earlier.end(), **before) == earlier.end()) {
      earlier.push_back(**before);
      std::string lines;
      for (const std::string& k : earlier) lines += k + "\n";
      auto kept = CurrentSeedStore()->Put(EarlierKeysEntry(dir), lines);
      if (!kept) return base::Fail(base::Wrap("signing key of " + dir.string(), kept.error()));
    }
  }
  auto put = CurrentSeedStore()->Put(RecordedKeyEntry(dir), keyID);
  if (!put) return base::Fail(base::Wrap("signing key " + keyID, put.error()));
  return {};
}

// The file is moved aside, never removed: bundles and proofs signed with its key keep verifying
// while the user's store holds the key's seed.
std::string Remedy(const stdfs::path& file) {
  return "; move the file aside (`mv " + file.string() + " " + file.string() +
         ".old`) to make a new key, and register the new key with `talmo keys export-server`";
}

base::Error SeedInFile(const stdfs::path& file) {
  return base::Error("signing key file " + file.string() +
                         " holds a signing seed, which this version keeps only in the user's credential store" +
                         Remedy(file),
                     base::ErrorKind::kPermission);
}

// The key directory a record key names, as a message shows it: the repository that holds it.
std::string DirectoryShown(const std::string& dirKey) {
  const stdfs::path repo = base::fs::ParentOfElement(dirKey, ".talmo");
  return repo.empty() ? "the key directory " + dirKey : "the repository " + repo.string();
}

base::Error RecordedElsewhere(const stdfs::path& file, const std::string& id, const std::string& dirKey) {
  return base::Error("signing key file " + file.string() + " names key " + id +
                         ", which the user's credential store records for " + DirectoryShown(dirKey) +
                         ", not for this one" + Remedy(file),
                     base::ErrorKind::kPermission);
}

base::Error NotRecordedKey(const stdfs::path& file, const std::string& id, const std::optional<std::string>& recorded) {
  std::string text = "signing key file " + file.string() + " names key " + id + ", ";
  text += recorded ? "not the key " + *recorded + " the user's credential store recorded for this repository"
                   : std::string("which the user's credential store has not recorded for this repository");
  return base::Error(text + Remedy(file), base::ErrorKind::kPermission);
}

// Creates default.json with a fresh key only if no file of that name exists. The seed goes into
// the seed store first and the key is recorded as the directory's before its file appears, so a
// kill at any point leaves either no file or a file the store knows. Creators take turns under
// the directory's lock; a file found there (or linked by another writer meanwhile) fails with
// kExists, and the caller reads that key (the seed stored here stays unused in the store). The
// file is written whole under a temporary name and linked to its own (base::fs::WriteFileExclusive).
base::Result<void> CreateExclusive(const stdfs::path& dir, const stdfs::path& target) {
  auto seed = base::crypto::RandomBytes(base::crypto::kEd25519SeedSize);
  if (!seed) return base::Fail(seed.error());
  auto pub = base::crypto::Ed25519PublicKey(*seed);
  if (!pub) {
    base::crypto::Cleanse(*seed);
    return base::Fail(pub.error());
  }
  const std::string keyID = stableSigningKeyID(*pub);
  // The seed is stored before a file names its key, so a key file always has its seed.
  auto stored = StoreSeed(keyID, *seed);
  base::crypto::Cleanse(*seed);
  if (!stored) return stored;
  const std::string content = EncodeKeyFile(keyID, *pub);
  auto lock = LockKeyDir(dir);
  if (!lock) return base::Fail(lock.error());
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    return base::Fail(base::ErrnoError("create " + target.string(), EEXIST));
  }
  TALMO_TRY(RecordKey(dir, keyID));
  return base::fs::WriteFileExclusive(target, content, 0600);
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
  // A write here killed half-way (a key file's creation or rewrite) leaves its temporary name.
  base::fs::SweepInterruptedAtomicWritesUnder(root, dir);
  return KeyStore(std::move(dir));
}

void SetSeedStore(std::shared_ptr<SeedStore> store) {
  std::lock_guard lock(g_seedMu);
  g_seeds = std::move(store);
}

std::shared_ptr<SeedStore> CurrentSeedStore() {
  std::lock_guard lock(g_seedMu);
  if (!g_seeds) g_seeds = std::make_shared<NoSeedStore>();
  return g_seeds;
}

std::string SeedEntry(std::string_view keyID) { return "talmo signing seed " + std::string(keyID); }

std::string RecordedKeyEntry(const std::filesystem::path& dir) { return RecordedKeyEntryOf(KeyDirKey(dir)); }

bool IsRecordedKey(const std::filesystem::path& dir, std::string_view keyID) {
  auto recorded = RecordedKey(dir);
  if (recorded && *recorded && **recorded == keyID) return true;
  const std::vector<std::string> earlier = EarlierKeys(dir);
  return std::find(earlier.begin(), earlier.end(), keyID) != earlier.end();
}

KeyOrigin LookUpKey(std::string_view keyID) {
  KeyOrigin origin;
  if (auto dirKey = RecordedDirectoryOf(keyID)) origin.recordedFor = DirectoryShown(*dirKey);
  origin.seedHeld = HeldPublicKey(keyID).has_value();
  return origin;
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
    std::string pub = key.publicKey;
    if (!key.seed.empty()) {
      auto derived = base::crypto::Ed25519PublicKey(key.seed);
      if (!derived) return base::Fail(derived.error());
      pub = std::move(*derived);
    }
    const std::string id = stableSigningKeyID(pub);
    // The store holding this very key's seed makes the file's key the user's own.
    const auto held = HeldPublicKey(id);
    // The directory is the agent's: a seed found there may be the agent's, so it never signs; an
    // earlier version's file whose seed the user's store holds is rewritten without it.
    if (!key.seed.empty() && !held) return base::Fail(SeedInFile(target));
    auto recorded = RecordedKey(dir_);
    if (!recorded) return base::Fail(recorded.error());
    if (!*recorded) {
      // A creator records its key under the directory's lock before making the file.
      auto lock = LockKeyDir(dir_);
      if (!lock) return base::Fail(lock.error());
      recorded = RecordedKey(dir_);
      if (!recorded) return base::Fail(recorded.error());
      // Nothing recorded for the directory (a file of an earlier version, or one whose creation
      // stopped before its record): the file is taken when its key is the user's and the store
      // records it for no other directory (a key file copied from another repository is that
      // one's), and the user is told which key it is.
      if (!*recorded && held) {
        const std::optional<std::string> owner = RecordedDirectoryOf(id);
        if (owner && *owner != KeyDirKey(dir_)) return base::Fail(RecordedElsewhere(target, id, *owner));
        TALMO_TRY(RecordKey(dir_, id));
        *recorded = id;
        base::log::Default().Warn("signing key file " + target.string() + " names key " + id +
                                  ", whose seed the user's credential store holds: it is now this repository's "
                                  "signing key");
      }
    }
    if (*recorded != id) {
      if (!key.seed.empty()) return base::Fail(SeedInFile(target));
      return base::Fail(NotRecordedKey(target, id, *recorded));
    }
    // A key recorded before keys led back to their directory gets its way back.
    if (auto back = CurrentSeedStore()->Get(KeyDirectoryEntry(id)); back && !*back) {
      (void)CurrentSeedStore()->Put(KeyDirectoryEntry(id), KeyDirKey(dir_));
    }
    if (key.keyID == id && key.seed.empty()) return {};
    return base::fs::WriteFileAtomic(target, EncodeKeyFile(id, pub), 0600);
  }
  return base::Fail(base::Error("signing key " + target.string() + " keeps changing"));
}

namespace {

// The key file's id and public key once EnsureDefault has made it usable.
base::Result<void> ReadPublic(const KeyStore& store, KeyFile& key) {
  TALMO_TRY(store.EnsureDefault());
  auto content = ReadKeyFile(store.KeyPath());
  if (!content) return base::Fail(content.error());
  auto decoded = DecodeKeyFile(*content, key);
  base::crypto::Cleanse(*content);
  if (!decoded) return base::Fail(base::Wrap("signing key " + store.KeyPath().string(), decoded.error()));
  if (!key.seed.empty()) return base::Fail(SeedInFile(store.KeyPath()));
  key.keyID = stableSigningKeyID(key.publicKey);
  return {};
}

}  // namespace

base::Result<Signer> KeyStore::DefaultSigner() const {
  KeyFile key;
  TALMO_TRY(ReadPublic(*this, key));
  auto store = CurrentSeedStore();
  auto held = store->Get(SeedEntry(key.keyID));
  if (!held) return base::Fail(base::Wrap("signing key " + key.keyID, held.error()));
  if (!*held) {
    return base::Fail(base::Error("signing key " + key.keyID + " of " + KeyPath().string() +
                                      ": its seed is not in the credential store (" + store->Provider() +
                                      ")" + Remedy(KeyPath()),
                                  base::ErrorKind::kNotFound));
  }
  auto seed = base::encoding::Base64Decode(**held);
  base::crypto::Cleanse(**held);
  if (!seed) return base::Fail(base::Wrap("signing key " + key.keyID + ": stored seed", seed.error()));
  auto signer = SignerFromSeed(key.keyID, *seed);
  base::crypto::Cleanse(*seed);
  if (!signer) return base::Fail(signer.error());
  // The file is in the working tree: its public key must be the seed's, or signatures would
  // name a key they were not made with.
  if (signer->Public() != key.publicKey) {
    return base::Fail(base::Error("signing key " + key.keyID + ": the credential store's seed does not match the "
                                      "public key in " + KeyPath().string(),
                                  base::ErrorKind::kInvalid));
  }
  return signer;
}

KeyResolver KeyStore::Resolver() const {
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // Verification needs only the file's public half (a seed in it gives that half too); a file
  // that is missing or does not decode is made usable first.
  KeyFile key;
  for (int attempt = 0;; ++attempt) {
    auto content = ReadKeyFile(KeyPath());
    if (content) {
      auto decoded = DecodeKeyFile(*content, key);
      base::crypto::Cleanse(*content);
      if (decoded) break;
    } else if (!content.error().Is(base::ErrorKind::kNotFound)) {
      return none;
    }
    if (attempt > 0 || !EnsureDefault()) return none;
  }
  std::string pub = key.publicKey;
  if (!key.seed.empty()) {
    auto derived = base::crypto::Ed25519PublicKey(key.seed);
    if (!derived) return none;
    pub = std::move(*derived);
  }
  std::string id = stableSigningKeyID(pub);
  // Where the user's store recorded this directory's key, no other file key verifies; the keys
  // recorded for the directory before it still do, from the seeds the store holds.
  auto earlier = EarlierKeys(dir_);
  if (auto recorded = RecordedKey(dir_); recorded && *recorded && **recorded != id) {
    earlier.push_back(**recorded);
    id.clear();
  }
  return [id = std::move(id), pub = std::move(pub), earlier = std::move(earlier)](
             std::string_view keyID) -> std::optional<std::string> {
    if (!id.empty() && keyID == id) return pub;
    if (std::find(earlier.begin(), earlier.end(), keyID) != earlier.end()) return HeldPublicKey(keyID);
    return std::nullopt;
  };
}

}  // namespace talmo::vuz_core
