// The interactive session's settings store over the harness's config.json: each change is one
// load-change-save of the file under the configuration lock, written atomically.
#pragma once

#include <memory>

#include "pellix/modes/settings_store.h"

namespace pellix::interactive_run {

std::shared_ptr<modes::SettingsStore> NewConfigSettingsStore();

}  // namespace pellix::interactive_run
