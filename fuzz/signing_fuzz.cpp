// Keys, addresses and signed payloads that arrive from other programs: bech32 text, protobuf
// wire bytes, secp256k1 public keys, the signing package's transaction and message records, and
// wallet files.
// The first byte picks the entry. A bech32 text that decodes encodes back to its lower-case form;
// a public key that parses compresses to a key that parses to the same point.
#include <string>

#include "base/bech32.h"
#include "base/protowire.h"
#include "base/secp256k1.h"
#include "base/json.h"
#include "base/text.h"
#include "core/wallet.h"
#include "fuzz_support.h"
#include "signing/signing.h"

namespace base = talmo::base;
namespace signing = talmo::signing;

namespace {

// Whether any string in the tree is "argon2id": such a wallet reaches the key derivation, whose
// cost the file itself sets (within bounds that still take seconds), so the fuzzer stops short.
bool NamesTheKdf(const base::json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>() == "argon2id";
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (NamesTheKdf(e)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      if (auto d = base::bech32::Decode(text)) {
        std::string again = base::bech32::Encode(d->hrp, d->data, d->variant);
        std::string lower(text);
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        TALMO_FUZZ_CHECK(again == lower, again, lower);
      }
      break;
    case 1: {
      base::protowire::Reader r(text);
      for (int i = 0; i < 10000 && !r.done(); ++i) {
        auto tag = r.ReadTag();
        if (!tag) break;
        if (!r.Skip(*tag)) break;
      }
      break;
    }
    case 2:
      if (auto p = base::secp256k1::ParsePublicKey(text)) {
        auto again = base::secp256k1::ParsePublicKey(base::secp256k1::Compress(*p));
        TALMO_FUZZ_CHECK(again && again->x == p->x && again->y == p->y);
      }
      break;
    case 3: (void)signing::ParseMessageEnvelope(text); break;
    case 4:
      if (auto wire = signing::DecodeWireTransaction(text)) (void)signing::ParseWire(*wire);
      break;
    case 5: (void)signing::DecodeSignedMessage(text); break;
    default: {
      // A wallet file, read from the scratch directory.
      if (auto v = base::json::Parse(text); v && NamesTheKdf(*v)) return 0;
      auto path = talmo::fuzz::ScratchDir() / "wallet.json";
      if (!base::fs::WriteFileAtomic(path, text)) return 0;
      const talmo::core::WalletManager wallets(talmo::fuzz::ScratchDir(), nullptr);
      (void)wallets.LoadWallet(path, "password");
      break;
    }
  }
  return 0;
}
