// Small images made on the fly for the image tests: a solid-colour PNG or JPEG of a given size.
#pragma once

#include <string>

namespace pellix::tui::testing {

std::string SolidPNG(int width, int height);
std::string SolidJPEG(int width, int height);
// A valid 1 x 1 GIF.
std::string TinyGIF();

}  // namespace pellix::tui::testing
