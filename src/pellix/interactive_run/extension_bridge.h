// Where the interactive run meets the extension host: the host's requests (notes, prompts,
// slash commands, insertion, panels) handed to the interactive mode while it exists, the
// extension manager as the interactive mode sees it (commands, panel keys, reload), and the
// skills the /skills dialog lists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pellix/cli/args.h"
#include "pellix/extensions/manager.h"
#include "pellix/interactive_run/run_interactive.h"
#include "pellix/modes/side_dialogs.h"

namespace pellix::interactive_run {

// Forwards every request to the interactive mode in `cell`; drops it before the mode exists and
// after it has gone.
std::shared_ptr<extensions::HostHooks> NewSessionHostHooks(std::shared_ptr<InteractiveCell> cell);

// The manager as the interactive mode uses it; `manager` must outlive the mode.
std::shared_ptr<modes::ExtensionHost> NewSessionExtensionHost(extensions::Manager& manager);

// The user's skills for the run's command line (none when skills are off), built-ins left out.
std::vector<modes::skillInfo> SkillSnapshot(const std::string& home, const cli::Args& args);

}  // namespace pellix::interactive_run
