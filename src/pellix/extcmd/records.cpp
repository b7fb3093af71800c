// The JSON forms of the extension commands.
#include "pellix/extcmd/records.h"

#include <optional>

#include "base/json_mapping.h"

namespace pellix::extcmd {

namespace json = talmo::base::json;

namespace {

struct enabledOnly {
  // Empty unless the manifest sets it, which keeps a missing member apart from an explicit false.
  std::optional<bool> Enabled;
};

// Binds the JSON key to the field for the json::Decode call in ManifestEnabled.
template <class IO>
void mapping(IO& io, enabledOnly& m) {
  io.record("agent.enabledOnly", json::read_only);
  io.member("enabled", m.Enabled);
}

}  // namespace

bool ManifestEnabled(std::string_view manifest) {
  enabledOnly m;
  (void)json::Decode(manifest, m);
  return !m.Enabled.has_value() || *m.Enabled;
}

}  // namespace pellix::extcmd
