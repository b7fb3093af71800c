/*
 * Checks the accessors of the pod runtime module that a build may carry within its own binary.
 * TALMO_RERORI_CARRIED selects at compile time which tests exist. Without a module the accessors
 * must agree on an empty one; with it, size, hash and bytes must match each other and the file in
 * the build directory, and the finished talmo program must contain them.
 */
#include "rerori_bundler/embedded_wasm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "support/tree_paths.h"

namespace talmo::rerori_bundler {
namespace {

#if !TALMO_RERORI_CARRIED
TEST(EmbeddedWASMTest, NoneCarried) {
  EXPECT_FALSE(HasEmbeddedWASM());
  EXPECT_EQ(EmbeddedWASMSize(), 0);
  EXPECT_EQ(TemplateWASM(), "");
  EXPECT_EQ(EmbeddedWASMHash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
#else
TEST(EmbeddedWASMTest, Accessors) {
  ASSERT_TRUE(HasEmbeddedWASM());
  const std::string wasm = TemplateWASM();
  EXPECT_EQ(EmbeddedWASMSize(), static_cast<int64_t>(wasm.size()));
  EXPECT_EQ(EmbeddedWASMHash(), base::encoding::HexEncode(base::crypto::Sha256Sum(wasm)));
  EXPECT_EQ(EmbeddedWASMHash().size(), 64u);
  // WebAssembly binary format version 1.
  EXPECT_EQ(wasm.substr(0, 8), std::string("\0asm\1\0\0\0", 8));
  // Each copy is the caller's own.
  std::string copy = TemplateWASM();
  copy[0] = 'x';
  EXPECT_EQ(TemplateWASM(), wasm);
  // The module is the one the build produced.
  auto built = base::fs::ReadFile(testsupport::BinaryDir() / "rerori" / "rerori.wasm");
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, wasm);
}

TEST(EmbeddedWASMTest, CarriedByTalmo) {
  auto exe = base::fs::ReadFile(testsupport::BinaryDir() / "talmo");
  ASSERT_TRUE(exe) << exe.error().Text();
  const std::string wasm = TemplateWASM();
  // The module has to lie in the executable as one unbroken, uncompressed run of bytes; a split or
  // packed copy would not be found.
  const auto at = std::search(exe->begin(), exe->end(), std::boyer_moore_horspool_searcher(wasm.begin(), wasm.end()));
  EXPECT_NE(at, exe->end());
}
#endif

}  // namespace
}  // namespace talmo::rerori_bundler
