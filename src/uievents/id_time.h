// The UTC time form that begins generated record ids ("20250102T030405.000000001Z"): fixed width
// with all nine fractional digits, so ids sort by creation time.
#pragma once

#include <string>

#include "base/time.h"

namespace talmo::uievents {

std::string IDTime(base::SysTime t);

}  // namespace talmo::uievents
