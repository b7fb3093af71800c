// Records the proof API and its object store send back, and what a client reads from them: the
// wire records (decoded leniently, then written and read again to a fixed point), the validator
// key's checks, opening a key envelope anyone could have written, the storage root over
// descriptors of any form, the upload negotiation answer and the repository's proof state
// records. The first byte picks the entry.
#include <string>

#include "base/json_mapping.h"
#include "fuzz_support.h"
#include "mapped_fixed_point.h"
#include "proofclient/records.h"
#include "proofstate/records.h"
#include "proofwire/envelope.h"
#include "proofwire/records.h"
#include "proofwire/storage_root.h"

namespace json = talmo::base::json;
namespace pw = talmo::proofwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0: talmo::fuzz::MappedFixedPoint<pw::ProofSubmission>(text); break;
    case 1: talmo::fuzz::MappedFixedPoint<pw::ProofManifest>(text); break;
    case 2: talmo::fuzz::MappedFixedPoint<pw::ProofRecord>(text); break;
    case 3: talmo::fuzz::MappedFixedPoint<pw::Operation>(text); break;
    case 4: talmo::fuzz::MappedFixedPoint<pw::EventBundleMintResponse>(text); break;
    case 5:
      if (auto k = json::Decode<pw::ValidatorKey>(text)) {
        auto key = k->Decode();
        if (key) TALMO_FUZZ_CHECK(key->size() == 32, *key);
      }
      break;
    case 6: {
      // The envelope, then a 32-byte private key, project id and proof root after NUL bytes.
      auto parts = talmo::fuzz::Split(text, '\0');
      auto env = json::Decode<pw::KeyEnvelope>(parts[0]);
      if (!env) break;
      std::string key(parts.size() > 1 ? parts[1] : std::string_view{});
      key.resize(32, 'k');
      auto dek = pw::UnwrapDEK(*env, key, parts.size() > 2 ? parts[2] : "p", parts.size() > 3 ? parts[3] : "r");
      if (dek) TALMO_FUZZ_CHECK(dek->size() == pw::kDataKeySize);
      break;
    }
    case 7: {
      std::vector<pw::ObjectDescriptor> objects;
      auto v = json::Parse(text);
      if (!v || !json::DecodeJSON(*v, objects)) {
        objects.clear();
        for (auto line : talmo::fuzz::Split(text, '\n')) objects.push_back({std::string(line), int64_t(line.size()) - 4});
      }
      if (auto root = pw::StorageRoot(objects)) TALMO_FUZZ_CHECK(!root->empty());
      break;
    }
    case 8: talmo::fuzz::MappedFixedPoint<talmo::proofclient::BatchResponse>(text); break;
    // The repository's own proof state: config, auth and transaction records.
    case 9: talmo::fuzz::MappedFixedPoint<talmo::proofstate::RepositoryConfig>(text); break;
    case 10: talmo::fuzz::MappedFixedPoint<talmo::proofstate::AuthRecord>(text); break;
    default: talmo::fuzz::MappedFixedPoint<talmo::proofstate::Transaction>(text); break;
  }
  return 0;
}
