/*
 * Passes the key store's seed reads and writes on to the credential store, through one stateless
 * object installed for the whole process.
 */
#include "nativeproof/seed_store.h"

#include <memory>

#include "proofstate/credentials.h"
#include "vuz_core/key_store.h"

namespace talmo::nativeproof {

namespace {

// Keeps no pointer to the store, since a cached one would go on being used after the default is
// replaced.
class CredentialSeedStore : public vuz_core::SeedStore {
 public:
  std::string Provider() const override { return proofstate::DefaultCredentialStore()->Provider(); }
  base::Result<void> Put(std::string_view entry, std::string_view seed) override {
    return proofstate::DefaultCredentialStore()->Put(entry, seed);
  }
  base::Result<std::optional<std::string>> Get(std::string_view entry) override {
    return proofstate::DefaultCredentialStore()->Get(entry);
  }
};

}  // namespace

void InstallCredentialSeedStore() { vuz_core::SetSeedStore(std::make_shared<CredentialSeedStore>()); }

}  // namespace talmo::nativeproof
