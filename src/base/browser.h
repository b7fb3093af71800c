// Opening a web address in the user's browser through the desktop's URL handler (`xdg-open`),
// without waiting for it. Only plain http(s) addresses are handed over, so an address that came
// from a server or a page can neither name a local file or another handler nor pass itself off as
// an option. The handler gets the address as its one argument; no shell is involved.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace talmo::base::browser {

// Refuses anything but an absolute http or https URL with a host that parses cleanly and does
// not begin with "-": "refusing to open %q in a browser: %s".
Result<void> CheckURL(const std::string& url);

// Checks `url` and starts `xdg-open` with it as its one argument, standard streams on /dev/null.
// Fails only when the URL is refused or the process cannot be started; returns its process id,
// which the caller must reap.
Result<pid_t> StartURLHandler(const std::string& url);

// StartURLHandler for callers that do not wait: the children it started are reaped on its later
// calls, so no more than the last launches linger as zombies.
Result<void> Open(const std::string& url);

}  // namespace talmo::base::browser
