// Opening a web address in the user's browser through the desktop's URL handler (`xdg-open`),
// without waiting for it. Only plain http(s) addresses are handed over, so a server-supplied
// address can neither name a local file or another handler nor pass itself off as an option.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace talmo::cmd {

// The function the shell login opens the verification page with; tests replace it.
using BrowserOpener = std::function<base::Result<void>(const std::string& url)>;
BrowserOpener& openBrowser();

// Refuses anything but an absolute http or https URL with a host that parses cleanly and does
// not begin with "-": "refusing to open %q in a browser: %s".
base::Result<void> checkBrowserURL(const std::string& url);

// Checks `url` and starts `xdg-open` with it as its one argument, standard streams on /dev/null.
// Fails only when the URL is refused or the process cannot be started; returns its process id.
// The default openBrowser() reaps the children it started on its later calls.
base::Result<pid_t> startURLHandler(const std::string& url);

}  // namespace talmo::cmd
