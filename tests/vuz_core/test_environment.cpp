// What every test of this binary runs in: signing seeds kept in memory (the credential store the
// program installs lives above this package), and the user's state directory in a temporary
// directory of this process, so session heads never reach the real one or another test's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/fs.h"
#include "memory_seeds.h"
#include "vuz_core/key_store.h"

namespace talmo::vuz_core {
namespace {

class SeedAndStateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    SetSeedStore(std::make_shared<testing::MemorySeeds>());
    ::setenv("XDG_STATE_HOME", (state_.path() / "state").c_str(), 1);
  }
  void TearDown() override { SetSeedStore(nullptr); }

 private:
  base::fs::TempDir state_{"vuz-core-state"};
};

[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SeedAndStateEnvironment);

}  // namespace
}  // namespace talmo::vuz_core
