/*
 * Builds the pod's identity at start-up and signs reports with it. NewContext hashes the running
 * binary, derives a shorter value from that hash, draws a node id and loads or creates the key.
 * Attest then turns the finished context into a signed JSON payload, and AttestationJSON wraps
 * payload and signature for output. The signature covers the payload's exact text, so that text
 * must pass between the two unchanged.
 */
#include "internal/tee/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/files.h"
#include "internal/jsonlite/json.h"
#include "internal/tee/sha256.h"

namespace talmo::rerori::tee {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The key file's scalar, or a fresh key written beside it (both without checking the outcome:
// a pod without a writable home still runs, with an identity for this run only).
Result<PrivateKey> LoadOrCreateKey(Host& host, const Paths& paths) {
  const std::string dir = paths.home + "/.talmo";
  const std::string file = dir + "/identity.key";
  if (auto der = ReadFile(file)) {
    // A file that cannot be read or parsed falls through to a new key, which then replaces the
    // file's content.
    if (auto key = ParsePrivateKey(*der)) return *key;
  }
  // A draw is refused only when it encodes zero or a value not below the curve order, about once
  // in 2^32, so even a second pass is rare.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto seed = host.RandomBytes(32);
    if (!seed) return Fail("failed to generate identity keypair");
    auto key = PrivateKeyFromBytes(*seed);
    if (!key) continue;
    ::mkdir(dir.c_str(), 0700);
    const std::string der = MarshalPrivateKey(*key);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, der.data(), der.size());
      ::close(fd);
    }
    return *key;
  }
  return Fail("failed to generate identity keypair");
}

std::string TeeType(const Paths& paths) {
  if (Exists(paths.dev + "/sev-guest")) return "sev-snp";
  if (Exists(paths.dev + "/sgx_enclave") || Exists(paths.dev + "/sgx_provision")) return "sgx";
  if (Exists(paths.dev + "/tdx-guest")) return "tdx";
  return "wasmer";
}

}  // namespace

Result<Context> NewContext(Host& host, const Paths& paths) {
  Context ctx;
  auto self = ReadFile(paths.self_exe);
  const Digest measured = Sha256Sum(self ? std::string_view(*self) : std::string_view("rerori-unknown-binary"));
  ctx.wasm_hash = Hex(AsBytes(measured));
  auto id = host.RandomBytes(8);
  if (!id) return Fail("failed to generate node ID: " + id.error());
  ctx.node_id = "rerori-" + Hex(*id);
  auto key = LoadOrCreateKey(host, paths);
  if (!key) return Fail(key.error());
  ctx.key = *key;
  ctx.public_key = Hex(MarshalPublicKey(ctx.key));
  ctx.tee_type = TeeType(paths);
  // The input is the 32 raw hash bytes followed by the label, so the value changes with the binary
  // yet differs from wasm_hash.
  const Digest m = Sha256Sum(std::string(AsBytes(measured)) + "rerori-measurement-v1");
  ctx.measurement = Hex(AsBytes(m).substr(0, 16));
  ctx.started = host.Now();
  return ctx;
}

Result<Attestation> Attest(const Context& ctx, int64_t now) {
  jsonlite::Writer w;
  w.BeginObject();
  w.Key("measurement").String(ctx.measurement);
  w.Key("node_id").String(ctx.node_id);
  w.Key("public_key").String(ctx.public_key);
  w.Key("tee_type").String(ctx.tee_type);
  w.Key("timestamp").Int(now);
  w.Key("version").String(kVersion);
  w.Key("wasm_hash").String(ctx.wasm_hash);
  w.EndObject();
  Attestation a;
  a.payload = w.str();
  a.signature = Hex(SignDigest(ctx.key, Sha256Sum(a.payload)));
  return a;
}

std::string AttestationJSON(const Attestation& a) {
  jsonlite::Writer w;
  w.BeginObject();
  // Raw embeds the payload byte for byte; writing its fields again could alter the text and break
  // the signature.
  w.Key("payload").Raw(a.payload);
  w.Key("signature").String(a.signature);
  w.EndObject();
  return w.str();
}

}  // namespace talmo::rerori::tee
