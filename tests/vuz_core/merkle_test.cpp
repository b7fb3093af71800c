/*
 * Pins how a list of hash strings folds into one Merkle root and how decisions are first reduced
 * to such a list. A bare entry gets the sha256: prefix, a single entry is its own root, and order
 * counts.
 */
#include "vuz_core/merkle.h"

#include <gtest/gtest.h>

namespace talmo::vuz_core {
namespace {

constexpr const char* kEmpty = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// H(a|b) and H(H(a|b)|H(c|c)) over the prefixed entries, computed with sha256sum.
constexpr const char* kAB = "sha256:dac66ffbb228d249035269982ed960745c5eb46b933578f0beaa90cb394fd580";
constexpr const char* kABC = "sha256:abe5a299967aab03a4e6b3cc215fa1034c617cbb7856d6d255fc5e656e50732b";

TEST(MerkleRootTest, Rule) {
  struct Case {
    std::vector<std::string> in;
    std::string root;
  } cases[] = {
      {{}, kEmpty},
      {{"abc"}, "sha256:abc"},
      {{"sha256:abc"}, "sha256:abc"},
      {{"sha256:"}, "sha256:sha256:"},
      {{"a", "b"}, kAB},
      {{"sha256:a", "b"}, kAB},
      {{"a", "b", "c"}, kABC},
      {{"a", "b", "c", "c"}, kABC},  // the odd entry is repeated
  };
  for (const auto& c : cases) EXPECT_EQ(MerkleRoot(c.in), c.root) << c.in.size();
  EXPECT_NE(MerkleRoot({"b", "a"}), kAB);  // order matters
}

TEST(MerkleRootTest, EventBundleRoot) {
  // Decisions without a bundle hash are left out, and when none remains the root is an empty
  // string, not kEmpty.
  std::vector<PermissionDecision> none(2);
  EXPECT_EQ(eventBundleRoot(none), "");
  EXPECT_EQ(eventBundleRoot({}), "");
  // The middle decision keeps an empty hash, so just "a" and "b" are folded and the root is kAB.
  std::vector<PermissionDecision> some(3);
  some[0].EventBundleHash = "a";
  some[2].EventBundleHash = "b";
  EXPECT_EQ(eventBundleRoot(some), kAB);
}

}  // namespace
}  // namespace talmo::vuz_core
