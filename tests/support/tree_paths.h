// Where the checkout and the build tree are, for tests that read source files or run the built
// binary. Kept out of compile flags so that test objects do not depend on the checkout's path
// and the compiler cache can share them between clones.
#pragma once

#include <filesystem>

namespace talmo::testsupport {

std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace talmo::testsupport
