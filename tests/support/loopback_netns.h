// A network of the test's own in which only the loopback interface exists, for tests that run
// real programs (the coding CLIs) that must never reach another host whatever their settings.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace talmo::testsupport {

// Moves the calling thread into a new network namespace and brings its loopback interface up:
// every thread, child process and socket it makes from then on sees 127.0.0.1 and nothing else.
// Threads started earlier stay outside, so the process must have no other thread yet (call it
// from the test's main thread before any server starts). Needs CAP_SYS_ADMIN (root).
inline base::Result<void> EnterLoopbackOnlyNetwork() {
  std::error_code ec;
  int threads = 0;
  const std::filesystem::directory_iterator end;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != end; it.increment(ec)) {
    ++threads;
  }
  if (threads != 1) {
    return base::Fail("the process already runs " + std::to_string(threads) +
                      " threads; a private network must be entered before any starts (run the test on its own)");
  }
  if (::unshare(CLONE_NEWNET) != 0) return base::Fail(base::ErrnoError("unshare(CLONE_NEWNET)", errno));
  base::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return base::Fail(base::ErrnoError("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) return base::Fail(base::ErrnoError("SIOCGIFFLAGS lo", errno));
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) return base::Fail(base::ErrnoError("SIOCSIFFLAGS lo", errno));
  // Nothing but loopback: a namespace that came with another interface is not this one.
  if (struct if_nameindex* names = ::if_nameindex()) {
    std::string others;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
      if (std::string_view(n->if_name) != "lo") others += std::string(others.empty() ? "" : ", ") + n->if_name;
    }
    ::if_freenameindex(names);
    if (!others.empty()) return base::Fail("the private network has interfaces besides lo: " + others);
  }
  return {};
}

}  // namespace talmo::testsupport
