// A file carried inside the program (see cmake/TalmoResources.cmake).
#pragma once

#include <span>
#include <string_view>

namespace talmo::base {

struct Resource {
  std::string_view name;   // path relative to the embedding directory, "/"-separated
  std::string_view bytes;
};

}  // namespace talmo::base
