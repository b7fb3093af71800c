// Opening a stream connection with a time limit that also gives up when a context ends: the
// container engine's socket and the remote runner's TCP connection both start here.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/sync.h"

namespace talmo::runner {

// Connects to a Unix-domain socket. The connection is blocking.
base::Result<base::Fd> DialUnix(const base::Context& ctx, const std::string& path, std::chrono::milliseconds limit);
// Connects to `host` and `port` over TCP, trying each address in turn; errors read
// "dial tcp <host:port>: ..." as the runners report them. The connection is blocking.
base::Result<base::Fd> DialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                               std::chrono::milliseconds limit);

// `host` and `port` as one address, the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace talmo::runner
