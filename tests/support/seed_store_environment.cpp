// Linked into the test programs that sign in process: the key store keeps its seeds in the
// credential store as the program does (the bridge main() installs), and that store starts as an
// in-memory one, so no test writes a seed into the user's own store.
#include <gtest/gtest.h>

#include "nativeproof/seed_store.h"
#include "proofstate/credentials.h"

namespace talmo::testsupport {
namespace {

class SeedStoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    proofstate::SetDefaultCredentialStore(proofstate::NewMemoryCredentialStore());
    nativeproof::InstallCredentialSeedStore();
  }
};

[[maybe_unused]] ::testing::Environment* const kSeedStoreEnvironment =
    ::testing::AddGlobalTestEnvironment(new SeedStoreEnvironment);

}  // namespace
}  // namespace talmo::testsupport
