// Programs started and left running on their own: a URL handler, a terminal window. The child
// gets its argument list as given (no shell), its standard streams on /dev/null and a session of
// its own, so neither the terminal's signals nor this program's end reach it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace talmo::base::proc {

// Looks argv[0] up on PATH and starts it without waiting. Fails only when it cannot be found or
// started; returns its process id, which the caller must reap.
Result<pid_t> StartDetached(const std::vector<std::string>& argv);

// StartDetached for callers that do not wait: the children it started are reaped on its later
// calls, so no more than the last launches linger as zombies.
Result<void> Launch(const std::vector<std::string>& argv);

}  // namespace talmo::base::proc
