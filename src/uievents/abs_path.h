// Lexical path forms the stores key their data by: a cleaned path (redundant separators, "." and
// ".." elements resolved without touching the disk) and the absolute form against the working
// directory. The same path always gives the same text, so keys built from it stay stable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::uievents {

// "" -> ".", "a//b/./c/.." -> "a/b", "/../x/" -> "/x".
std::string CleanPath(std::string_view path);

// The cleaned absolute form of `path`; fails only when the working directory cannot be read.
base::Result<std::string> AbsPath(std::string_view path);

}  // namespace talmo::uievents
