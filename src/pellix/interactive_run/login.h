// The interactive run's login manager over the harness's credential file.
#pragma once

#include "pellix/interactive_run/run_interactive.h"

namespace pellix::interactive_run {

// A login manager over auth.json in the harness home, with its credential store; its close shuts
// the login web server and the redirect listener.
Login NewLogin(bool open_browser);

}  // namespace pellix::interactive_run
