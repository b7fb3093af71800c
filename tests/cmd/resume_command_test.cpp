// The resume a proof transaction's messages name: its commit id comes from a file in the working
// tree, so it stands in the command only as a word that pastes as itself.
#include <gtest/gtest.h>

#include "nativeproof/coordinator.h"

namespace talmo::cmd {
namespace {

TEST(ResumeCommandTest, APlantedCommitIDPastesAsItselfOrIsNotWrittenOut) {
  const std::string placeholder = "talmo git resume --commit <the commit its file in .talmo/transactions names>";
  const struct {
    std::string oid, raw, want;
  } cases[] = {
      {"0123abcd", "sha256:ff", "talmo git resume --commit 0123abcd"},
      {"", "sha256:00ff", "talmo git resume --commit sha256:00ff"},
      {"p$(touch x)\xc3\xa9", "", "talmo git resume --commit 'p$(touch x)\xc3\xa9'"},
      {"it's", "", "talmo git resume --commit 'it'\\''s'"},
      {"a\nrm -rf ~", "", placeholder},
      {std::string(300, 'a'), "", placeholder},
      {"", "", placeholder},
  };
  for (const auto& c : cases) {
    proofstate::Transaction tx;
    tx.GitOID = c.oid;
    tx.GitRawSHA256 = c.raw;
    EXPECT_EQ(nativeproof::ResumeCommand(tx), c.want) << c.oid;
  }
}

}  // namespace
}  // namespace talmo::cmd
