#include "cmd/shell_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "cmd/pellix_install.h"
#include "cmd/state.h"
#include "runner/agent.h"

namespace talmo::cmd {

namespace {

// Every logger a hook or a client of the shell writes through.
void pointLoggersAt(FILE* out) {
  for (base::log::Logger* l : {&CommandLogger(), &AgentLogger(), &McpLogger(), &WasmLogger(), &base::log::Default()}) {
    l->SetOutput(out);
  }
}

}  // namespace

void ShellLogGuard::Restore() {
  if (file_ == nullptr) return;
  pointLoggersAt(stderr);
  std::fclose(std::exchange(file_, nullptr));
}

std::filesystem::path ShellLogPath(const std::filesystem::path& workDir) {
  return workDir / ".talmo" / "ui" / "shell.log";
}

base::Result<ShellLogGuard> prepareShellLaunch(const std::filesystem::path& workDir) {
  InstallPellixHarness();
  runner::InstallRemoteRunners();

  const auto path = ShellLogPath(workDir);
  // Below the working directory no link is followed: a .talmo/ui linked elsewhere is refused.
  TALMO_TRY(base::fs::EnsurePrivateDirUnder(workDir, path.parent_path()));
  auto fd = base::fs::OpenFileUnder(workDir, path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return base::Fail(fd.error());
  const int own = ::dup(fd->get());
  if (own < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  FILE* file = ::fdopen(own, "a");
  if (file == nullptr) {
    const int err = errno;
    ::close(own);
    return base::Fail(base::ErrnoError("open " + path.string(), err));
  }
  // Each entry reaches the file as it is written, so the log is whole if the shell dies.
  std::setvbuf(file, nullptr, _IOLBF, 0);
  pointLoggersAt(file);
  return ShellLogGuard(file);
}

}  // namespace talmo::cmd
