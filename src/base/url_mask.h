// URLs as they may be shown: a password in the user information and every query value, where
// tokens tend to ride along, replaced by "xxxxx".
#pragma once

#include <string>
#include <string_view>

namespace talmo::base::url {

// `raw` with its secrets masked; unchanged when it holds none. Text that does not parse keeps
// only what comes before its first "?".
std::string MaskSecrets(std::string_view raw);

}  // namespace talmo::base::url
