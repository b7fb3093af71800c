/*
 * Checks a Merkle-style root over content ids and sizes, against fixed digests and against a tree
 * rebuilt here from plain SHA-256. StorageRoot hands back a result: accepted lists are compared
 * through value(), refused ones through the text of error(). The ids below are shared by the
 * tests, which vary sizes, order and spelling around them.
 */
#include "proofwire/storage_root.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace talmo::proofwire {
namespace {

const std::string kA = "sha256:" + std::string(64, '1');
const std::string kB = "sha256:" + std::string(64, '2');
const std::string kC = "sha256:" + std::string(64, '3');
const std::string kUpper = "sha256:" + std::string(32, 'a') + std::string(32, 'B');

// Computed apart from this code: the pairs (A, B) and (C, C), then the two parents.
TEST(StorageRootTest, ThreeDescriptorsGolden) {
  EXPECT_EQ(StorageRoot({{kA, 10}, {kB, 20}, {kC, 30}}).value(),
            "sha256:10d75a00f751d13167218b724019f924cb7e8a368e96b203aa009599944928f1");
  // Reversed, the pairs become (C, B) and (A, A), so the leaf that is doubled changes too.
  EXPECT_EQ(StorageRoot({{kC, 30}, {kB, 20}, {kA, 10}}).value(),
            "sha256:7cfa3e765d93b0de9050240a2a4dc82f4b811f59b8984ec18b7011d2ecc2fe53")
      << "the order given counts";
  // One descriptor: the digest of its leaf.
  EXPECT_EQ(StorageRoot({{kA, 10}}).value(), "sha256:f034c7014eefb40d634e4847c2af8d18122b8435d3f0b65cb592818f1ef9e587");
}

// A node left without a partner is paired with itself, level by level: five leaves shrink to 3, 2
// and then 1 node.
TEST(StorageRootTest, FourAndFiveLeavesPairUpward) {
  auto leaf = [](const std::string& cid, int64_t size) {
    return base::crypto::Sha256Sum(cid + "\n" + std::to_string(size));
  };
  auto pair = [](const base::crypto::Sha256Digest& l, const base::crypto::Sha256Digest& r) {
    // The raw 32 bytes are joined, not their hex; the explicit length keeps zero bytes from ending
    // the string early.
    std::string both(reinterpret_cast<const char*>(l.data()), 32);
    both.append(reinterpret_cast<const char*>(r.data()), 32);
    return base::crypto::Sha256Sum(both);
  };
  const std::string kD = "sha256:" + std::string(64, '4'), kE = "sha256:" + std::string(64, '5');
  auto ab = pair(leaf(kA, 1), leaf(kB, 2)), cd = pair(leaf(kC, 3), leaf(kD, 4));
  auto four = pair(ab, cd);
  EXPECT_EQ(StorageRoot({{kA, 1}, {kB, 2}, {kC, 3}, {kD, 4}}).value(), "sha256:" + base::encoding::HexEncode(four));
  auto ee = pair(leaf(kE, 5), leaf(kE, 5));
  // The doubled fifth leaf again has no neighbour one level up, so it is doubled once more before
  // it meets `four`.
  auto five = pair(four, pair(ee, ee));
  EXPECT_EQ(StorageRoot({{kA, 1}, {kB, 2}, {kC, 3}, {kD, 4}, {kE, 5}}).value(),
            "sha256:" + base::encoding::HexEncode(five));
}

TEST(StorageRootTest, CidsAreNormalised) {
  const std::string lower = "sha256:" + std::string(32, 'a') + std::string(32, 'b');
  EXPECT_EQ(StorageRoot({{kUpper, 7}}).value(), StorageRoot({{lower, 7}}).value());
  EXPECT_EQ(StorageRoot({{" \t" + lower + "\n", 7}}).value(), StorageRoot({{lower, 7}}).value());
  // The prefix may be upper case as well; substr(7) drops the seven characters of "sha256:".
  EXPECT_EQ(StorageRoot({{"SHA256:" + lower.substr(7), 7}}).value(), StorageRoot({{lower, 7}}).value());
}

TEST(StorageRootTest, Refusals) {
  struct Case {
    std::vector<ObjectDescriptor> objects;
    // Invalid descriptors are quoted as given, with a tab escaped, while duplicates are named by
    // their normalised id.
    std::string error;
  } cases[] = {
      {{}, "at least one object is required"},
      {{{kA, -1}}, "invalid object descriptor \"" + kA + "\""},
      {{{std::string(64, '1'), 1}}, "invalid object descriptor \"" + std::string(64, '1') + "\""},
      {{{kA.substr(0, 70), 1}}, "invalid object descriptor \"" + kA.substr(0, 70) + "\""},
      {{{kA + "1", 1}}, "invalid object descriptor \"" + kA + "1\""},
      {{{"sha256:" + std::string(63, '1') + "g", 1}}, "invalid object descriptor \"sha256:" + std::string(63, '1') + "g\""},
      {{{" bad\tcid", 1}}, "invalid object descriptor \" bad\\tcid\""},
      {{{kA, 1}, {kB, 2}, {kA, 3}}, "duplicate object cid " + kA},
      {{{kUpper, 1}, {" " + kUpper, 2}}, "duplicate object cid sha256:" + std::string(32, 'a') + std::string(32, 'b')},
  };
  for (const auto& c : cases) {
    auto r = StorageRoot(c.objects);
    // Stops the test here, since error() may be read only from a failed result.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace talmo::proofwire
