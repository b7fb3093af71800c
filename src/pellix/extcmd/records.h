// The JSON this package reads of extension manifests beyond the host's own record.
#pragma once

#include <string_view>

namespace pellix::extcmd {

// A manifest's "enabled" member alone: false only when it says false. A manifest that does not
// decode counts as enabled, as a missing member does.
bool ManifestEnabled(std::string_view manifest);

}  // namespace pellix::extcmd
