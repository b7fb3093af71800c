// The browser opener of the command layer: a replaceable function over base::browser::Open, so
// tests of the commands that open pages can see the addresses without starting a browser.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace talmo::cmd {

// The function the shell login opens the verification page with; tests replace it.
using BrowserOpener = std::function<base::Result<void>(const std::string& url)>;
BrowserOpener& openBrowser();

}  // namespace talmo::cmd
