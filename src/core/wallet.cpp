/*
 * Turns a secp256k1 key into a password-sealed JSON file and back. Saving derives a 32-byte key
 * from the password with Argon2id, seals the private key with AES-256-GCM, adds a MAC and writes
 * the encoded record; loading reads the derivation settings from the file, repeats the derivation,
 * checks the MAC and only then decrypts. Generated, parsed and loaded keys pass through one range
 * check, KeyFromBytes, so later steps can rely on a valid scalar. The manager holds just a
 * directory and a logger, and nothing about a key or password stays in it between calls.
 */
#include "core/wallet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/hashes.h"
#include "base/json_mapping.h"
#include "base/sealing.h"
#include "base/secp256k1.h"
#include "base/time.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
namespace json = base::json;
namespace crypto = base::crypto;

namespace {

// Cost settings for newly written wallets: 3 passes over 65536 KiB (64 MiB) in 4 lanes. They are
// stored in each file and read back by LoadWallet, so changing them here leaves existing wallets
// readable.
constexpr uint32_t kIterations = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kParallelism = 4;
// Bounds on what a wallet file may ask of the key derivation: enough to open files of stronger
// settings, not enough for a crafted file to exhaust memory or time.
constexpr uint32_t kMaxIterations = 64;
constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
// 65536 bytes, the limit handed to ReadFile before any JSON is parsed.
constexpr size_t kMaxWalletFileBytes = 64 << 10;

struct CipherParams {
  std::string nonce;
};
// One mapping serves both encoding and decoding, here and in the two below. The quoted names are
// the file format: renaming one would stop existing wallets from loading.
template <class IO>
void mapping(IO& io, CipherParams& p) {
  io.record("CipherParams");
  io.member("nonce", p.nonce);
}

// The binary fields are text here: ciphertext and nonce in base64, mac in hex. The cipher and kdf
// names are compared exactly on load.
struct WalletCrypto {
  std::string cipher;
  std::string ciphertext;
  CipherParams cipherparams;
  std::string kdf;
  json::Value kdfparams;  // read as given: each parameter's JSON kind is checked on load
  std::string mac;
};
template <class IO>
void mapping(IO& io, WalletCrypto& c) {
  io.record("WalletCrypto");
  io.member("cipher", c.cipher);
  io.member("ciphertext", c.ciphertext);
  io.member("cipherparams", c.cipherparams);
  io.member("kdf", c.kdf);
  io.member("kdfparams", c.kdfparams, json::parsed);
  io.member("mac", c.mac);
}

// The whole file as stored. LoadWallet acts on version and crypto; address and timestamp describe
// the wallet without taking part in the decryption.
struct WalletFile {
  int64_t version = 0;
  std::string address;
  WalletCrypto crypto;
  std::optional<base::ZonedTime> timestamp;
};
template <class IO>
void mapping(IO& io, WalletFile& w) {
  io.record("WalletFile");
  io.member("version", w.version);
  io.member("address", w.address);
  io.member("crypto", w.crypto);
  io.member("timestamp", w.timestamp, json::rfc3339);
}

// Borrows the array's bytes without copying, so the array must outlive the view; callers pass a
// named local, not a temporary.
std::string_view View(const auto& arr) { return {reinterpret_cast<const char*>(arr.data()), arr.size()}; }

// SHA-256 of the derived key's second half and the sealed bytes, as lower-case hex.
std::string Mac(const crypto::SecretBytes& derived, std::string_view sealed) {
  // Bytes 16 to 31 of the 32-byte derived key. The length is fixed by the Argon2id calls on both
  // the save and the load path, which must stay in step.
  std::string input(derived.view().substr(16, 16));
  input.append(sealed);
  const auto sum = crypto::Sha256Sum(input);
  // The buffer began with key bytes, so it is wiped once the digest has been taken.
  crypto::Cleanse(input);
  return base::encoding::HexEncode(View(sum));
}

// Takes over the bytes and accepts them only as a scalar from 1 to n-1. The length test has to
// come first, because the comparisons below give numeric order only for strings of equal length.
Result<PrivateKey> KeyFromBytes(std::string bytes) {
  PrivateKey key(std::move(bytes));
  if (key.size() != 32) return Fail(Error("invalid length, need 256 bits", base::ErrorKind::kInvalid));
  static const std::string n =
      base::encoding::HexDecode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141").value();
  // Big-endian bytes of equal length sort like the numbers they spell, and string_view compares
  // chars as unsigned, so no big-integer type is needed. A key equal to n is already refused.
  if (key.view() >= std::string_view(n)) return Fail(Error("invalid private key, >=N", base::ErrorKind::kInvalid));
  if (key.view() == std::string_view(std::string(32, '\0'))) {
    return Fail(Error("invalid private key, zero or negative", base::ErrorKind::kInvalid));
  }
  return key;
}

// Salt and nonce are drawn anew on each call, so saving the same key twice under one password
// gives different files. Reusing a nonce under the same derived key would break AES-GCM.
Result<WalletFile> createWalletFile(const PrivateKey& key, std::string address, std::string_view password) {
  auto salt = crypto::RandomBytes(16);
  if (!salt) return Fail(base::Wrap("failed to generate salt", salt.error()));
  // All 32 bytes become the AES-256 key, and the second half also feeds Mac.
  auto derived = crypto::Argon2id(password, *salt, kIterations, kMemoryKiB, 32, kParallelism);
  if (!derived) return Fail(derived.error());
  auto nonce = crypto::RandomBytes(crypto::kAesGcmNonceSize);
  if (!nonce) return Fail(base::Wrap("failed to generate nonce", nonce.error()));
  auto sealed = crypto::AesGcmSeal(derived->view(), *nonce, key.view());
  if (!sealed) return Fail(base::Wrap("failed to create cipher", sealed.error()));
  WalletFile file;
  file.version = 1;
  file.address = std::move(address);
  file.crypto.cipher = "aes-256-gcm";
  file.crypto.ciphertext = base::encoding::Base64Encode(*sealed);
  file.crypto.cipherparams.nonce = base::encoding::Base64Encode(*nonce);
  file.crypto.kdf = "argon2id";
  // Keys in byte order.
  file.crypto.kdfparams = json::Value::object();
  file.crypto.kdfparams["iterations"] = kIterations;
  file.crypto.kdfparams["memory"] = kMemoryKiB;
  file.crypto.kdfparams["parallelism"] = kParallelism;
  file.crypto.kdfparams["salt"] = base::encoding::Base64Encode(*salt);
  // Computed over the raw sealed bytes, not their base64 text, so loading has to decode the
  // ciphertext before it can compare.
  file.crypto.mac = Mac(*derived, *sealed);
  const auto now = base::Now();
  file.timestamp = base::ZonedTime{now, base::LocalOffsetSeconds(now)};
  return file;
}

// A KDF parameter that must be a JSON number; fractions are cut off.
Result<double> KdfNumber(const json::Value& params, const char* name) {
  // A missing parameter, a wrong JSON kind and a kdfparams that is no object give the same error.
  // The result stays a double so that the caller can check its range before narrowing: 3.9 becomes
  // 3, and 0.5 becomes 0, which the limits in LoadWallet then refuse.
  const auto it = params.is_object() ? params.find(name) : params.end();
  if (it == params.end() || !it->is_number()) {
    return Fail(Error(fmt::format("invalid KDF parameter: {}", name), base::ErrorKind::kInvalid));
  }
  return std::trunc(it->get<double>());
}

}  // namespace

// Only packs its arguments: addresses, value and fee are taken as given, without checks or a
// signature.
UnsignedTransactionDetails CreateTransaction(std::string from, std::string to, uint64_t value,
                                             json::Value data, uint64_t fee, std::string type) {
  UnsignedTransactionDetails d;
  d.From = std::move(from);
  d.To = std::move(to);
  d.Value = value;
  d.Data = std::move(data);
  d.Fee = fee;
  d.Type = std::move(type);
  d.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  return d;
}

std::string ChecksumAddress(std::string_view address20) {
  const std::string hex = base::encoding::HexEncode(address20);
  // The hash is taken over the lower-case hex text without "0x", as EIP-55 demands, not over the
  // 20 address bytes.
  const auto hash = crypto::Keccak256Sum(hex);
  std::string out = "0x";
  for (size_t i = 0; i < hex.size(); ++i) {
    // Hex digit i is paired with hash nibble i, high half first: digit 4 uses the top of hash[2],
    // digit 5 its bottom. Forty digits use up 20 of the 32 hash bytes; an input longer than 32
    // bytes would run past the hash.
    const uint8_t nibble = (i % 2 == 0) ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    const char c = hex[i];
    // A letter goes to upper case when its nibble is 8 or more: 'b' with nibble 9 becomes 'B',
    // with 7 it stays 'b'. Decimal digits pass through unchanged.
    out.push_back(c >= 'a' && c <= 'f' && nibble >= 8 ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// The logger is borrowed, so it must outlive the manager; null is accepted and turns the log line
// in save off.
WalletManager NewWalletManager(std::filesystem::path dir, base::log::Logger* logger) {
  return WalletManager(std::move(dir), logger);
}

Result<PrivateKey> WalletManager::GenerateKeyPair() const {
  // Rejection sampling: a draw outside [1, n-1] (about 2^-128 likely) is drawn again.
  for (;;) {
    auto bytes = crypto::RandomBytes(32);
    // A failing random source ends the loop with its error; only a rejected key leads to another
    // draw.
    if (!bytes) return Fail(bytes.error());
    auto key = KeyFromBytes(std::move(*bytes));
    if (key) return key;
  }
}

std::filesystem::path WalletManager::GetWalletPath(std::string_view name) const {
  // Normalising works on the text alone and touches no disk: directory "./keys" with name "main"
  // gives "keys/main.json".
  return (dir_ / (std::string(name) + ".json")).lexically_normal();
}

bool WalletManager::WalletExists(std::string_view name) const {
  std::error_code ec;
  (void)std::filesystem::status(GetWalletPath(name), ec);
  // The error code alone decides: a path that resolves counts, whatever kind of file is there, and
  // one that cannot be examined does not.
  return !ec;
}

Result<std::vector<std::string>> WalletManager::ListWallets() const {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  // A wallet directory that does not exist yet means no wallets, not a failure; save creates the
  // directory when it is needed.
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return Fail(base::Wrap("failed to read wallet directory", base::ErrnoError(dir_.string(), ec.value())));
  std::vector<std::string> entries;
  // On an error increment turns the iterator into the end iterator, so the loop stops and the test
  // after it reports the failure instead of returning a partial list.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  if (ec) return Fail(base::Wrap("failed to read wallet directory", base::ErrnoError(dir_.string(), ec.value())));
  // Directory order is unspecified, so sorting makes the result repeatable. Whole file names are
  // sorted, hence "a-b.json" comes before "a.json", since '-' sorts below '.'.
  std::sort(entries.begin(), entries.end());
  for (const auto& name : entries) {
    // Only the last extension counts: "a.b.json" is listed as "a.b", while "a.json.bak" is passed
    // over.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot) == ".json") names.push_back(name.substr(0, dot));
  }
  return names;
}

std::string WalletManager::GetAddressFromPrivateKey(const PrivateKey& key) {
  auto pub = base::secp256k1::PublicKeyOf(key.view(), false);
  if (!pub) return "";
  // The uncompressed public key is one format byte followed by 64 bytes of coordinates. Ethereum
  // hashes the coordinates alone, so the first byte is dropped, and the address is the last 20 of
  // the 32 hash bytes. If no public key can be computed, the result is an empty string.
  const auto hash = crypto::Keccak256Sum(std::string_view(*pub).substr(1));
  return ChecksumAddress(View(hash).substr(12));
}

Result<PrivateKey> WalletManager::ParsePrivateKey(std::string_view hex) {
  const auto wrap = [](std::string msg) {
    return Fail(base::Wrap("invalid private key", Error(std::move(msg), base::ErrorKind::kInvalid)));
  };
  // The prefix goes only if something follows it. A bare "0x" is kept and fails on its 'x', and
  // "0X" is not taken as a prefix.
  if (hex.size() > 2 && hex.starts_with("0x")) hex.remove_prefix(2);
  for (char c : hex) {
    if (base::encoding::HexDigitValue(c) < 0) {
      // Going through unsigned char keeps bytes above 0x7f two digits wide: 0xe9 prints as '\xe9'.
      // The message shows just the offending character, not the key around it.
      const auto u = static_cast<unsigned char>(c);
      const std::string quoted = (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\')
                                     ? fmt::format("'{}'", c)
                                     : fmt::format("'\\x{:02x}'", u);
      return wrap(fmt::format("invalid hex character {} in private key", quoted));
    }
  }
  if (hex.size() % 2 != 0) return wrap("invalid hex data for private key");
  // The checks above make the decoding certain to succeed, which is what permits value() here. An
  // empty string gets this far too and is refused by the length check in KeyFromBytes.
  auto key = KeyFromBytes(base::encoding::HexDecode(hex).value());
  if (!key) return Fail(base::Wrap("invalid private key", key.error()));
  return key;
}

Result<void> WalletManager::SaveWallet(const PrivateKey& key, std::string_view password,
                                       const std::filesystem::path& path) const {
  // A key sealed under the empty password is readable by anyone who can read the file.
  if (password.empty()) return Fail(Error("wallet password must not be empty", base::ErrorKind::kInvalid));
  return save(key, password, path);
}

Result<void> WalletManager::SaveWalletWithoutPassword(const PrivateKey& key, const std::filesystem::path& path) const {
  return save(key, "", path);
}

// Shared by both public save methods; the empty-password rule is enforced in SaveWallet, not here.
// The file is sealed and encoded in full before the disk is touched, so a failure in those steps
// leaves the directory as it was.
Result<void> WalletManager::save(const PrivateKey& key, std::string_view password,
                                 const std::filesystem::path& path) const {
  const std::string address = GetAddressFromPrivateKey(key);
  auto file = createWalletFile(key, address, password);
  if (!file) return Fail(base::Wrap("failed to create wallet file", file.error()));
  auto text = json::Encode(*file, "  ");
  if (!text) return Fail(base::Wrap("failed to marshal wallet file", text.error()));
  // A bare file name has no parent path, and then there is no directory to create. Directory mode
  // 0700 and file mode 0600 keep other users out.
  if (path.has_parent_path()) {
    auto made = base::fs::MkdirAll(path.parent_path(), 0700);
    if (!made) return Fail(base::Wrap("failed to create wallet directory", made.error()));
  }
  auto written = base::fs::WriteFileAtomic(path, *text, 0600);
  if (!written) return Fail(base::Wrap("failed to write wallet file", written.error()));
  if (logger_ != nullptr) logger_->Debug("wallet saved", {{"address", address}});
  return {};
}

Result<PrivateKey> WalletManager::LoadWallet(const std::filesystem::path& path, std::string_view password) const {
  auto text = base::fs::ReadFile(path, kMaxWalletFileBytes);
  if (!text) return Fail(base::Wrap("failed to read wallet file", text.error()));
  auto file = json::Decode<WalletFile>(*text);
  if (!file) return Fail(base::Wrap("failed to unmarshal wallet file", file.error()));
  const auto invalid = [](std::string msg) { return Fail(Error(std::move(msg), base::ErrorKind::kInvalid)); };
  // Version, cipher and KDF are compared before the costly derivation, so an unsupported file is
  // refused quickly and with a precise message.
  if (file->version != 1) return invalid(fmt::format("unsupported wallet version: {}", file->version));
  if (file->crypto.cipher != "aes-256-gcm") return invalid(fmt::format("unsupported cipher: {}", file->crypto.cipher));
  if (file->crypto.kdf != "argon2id") return invalid(fmt::format("unsupported KDF: {}", file->crypto.kdf));
  const json::Value& params = file->crypto.kdfparams;
  const auto salt_it = params.is_object() ? params.find("salt") : params.end();
  if (salt_it == params.end() || !salt_it->is_string()) return invalid("invalid KDF parameter: salt");
  auto salt = base::encoding::Base64Decode(salt_it->get_ref<const std::string&>());
  if (!salt) return Fail(base::Wrap("failed to decode salt", salt.error()));
  auto memory = KdfNumber(params, "memory");
  if (!memory) return Fail(memory.error());
  auto iterations = KdfNumber(params, "iterations");
  if (!iterations) return Fail(iterations.error());
  auto parallelism = KdfNumber(params, "parallelism");
  if (!parallelism) return Fail(parallelism.error());
  // Checked as doubles, before the casts to uint32_t, so a huge number cannot wrap into range.
  // Argon2 needs at least 8 KiB per lane: parallelism 4 requires memory of 32 or more.
  if (*iterations < 1 || *iterations > kMaxIterations || *parallelism < 1 || *parallelism > 255 ||
      *memory < 8 * *parallelism || *memory > kMaxMemoryKiB) {
    return invalid(fmt::format("unsupported KDF parameters: iterations {}, memory {} KiB, parallelism {}",
                               *iterations, *memory, *parallelism));
  }
  // Uses the file's own settings, not the constants above; only the 32-byte output length is
  // fixed.
  auto derived = crypto::Argon2id(password, *salt, static_cast<uint32_t>(*iterations), static_cast<uint32_t>(*memory),
                                  32, static_cast<uint32_t>(*parallelism));
  if (!derived) return Fail(derived.error());
  auto sealed = base::encoding::Base64Decode(file->crypto.ciphertext);
  if (!sealed) return Fail(base::Wrap("failed to decode ciphertext", sealed.error()));
  auto nonce = base::encoding::Base64Decode(file->crypto.cipherparams.nonce);
  if (!nonce) return Fail(base::Wrap("failed to decode nonce", nonce.error()));
  if (nonce->size() != crypto::kAesGcmNonceSize) {
    return invalid(fmt::format("invalid nonce length {}, need {}", nonce->size(), crypto::kAesGcmNonceSize));
  }
  // The MAC is checked before decryption, so a wrong password and a damaged ciphertext give the
  // same message. The comparison takes constant time and is made on hex text, so the stored mac
  // must be lower-case.
  if (!crypto::ConstantTimeEqual(Mac(*derived, *sealed), file->crypto.mac)) {
    return invalid("invalid password or corrupted wallet file");
  }
  auto opened = crypto::AesGcmOpen(derived->view(), *nonce, *sealed);
  if (!opened) return Fail(base::Wrap("failed to decrypt private key", opened.error()));
  // Decrypted bytes face the same length and range checks as a typed key, so a correctly sealed
  // file still cannot yield an invalid scalar.
  auto key = KeyFromBytes(std::string(opened->view()));
  if (!key) return Fail(base::Wrap("failed to parse private key", base::Wrap("invalid private key", key.error())));
  return key;
}

}  // namespace talmo::core
