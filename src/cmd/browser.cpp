#include "cmd/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/proc.h"
#include "base/text.h"
#include "base/url.h"

extern char** environ;

namespace talmo::cmd {

namespace {

base::Error Refused(const std::string& url, std::string_view why) {
  return base::Error("refusing to open " + base::text::Quote(url) + " in a browser: " + std::string(why),
                     base::ErrorKind::kInvalid);
}

// Children of the URL handler not reaped yet; each later call collects those that ended, so no
// more than the last launches linger as zombies.
std::mutex& ChildrenMu() {
  static std::mutex mu;
  return mu;
}
std::vector<pid_t>& Children() {
  static std::vector<pid_t> pids;
  return pids;
}

void ReapFinished() {
  std::lock_guard lk(ChildrenMu());
  auto& pids = Children();
  std::erase_if(pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

base::Result<void> DefaultOpenBrowser(const std::string& url) {
  ReapFinished();
  auto pid = startURLHandler(url);
  if (!pid) return base::Fail(std::move(pid).error());
  std::lock_guard lk(ChildrenMu());
  Children().push_back(*pid);
  return {};
}

}  // namespace

BrowserOpener& openBrowser() {
  static BrowserOpener opener = DefaultOpenBrowser;
  return opener;
}

base::Result<void> checkBrowserURL(const std::string& url) {
  if (url.starts_with('-')) return base::Fail(Refused(url, "it begins with \"-\""));
  auto parsed = base::url::Parse(url);
  if (!parsed) return base::Fail(Refused(url, parsed.error().Text()));
  const std::string scheme = base::text::ToLower(parsed->scheme);
  if (scheme != "http" && scheme != "https") {
    return base::Fail(Refused(url, "only http and https addresses are opened"));
  }
  if (!parsed->has_authority || parsed->Hostname().empty()) return base::Fail(Refused(url, "it names no host"));
  return {};
}

base::Result<pid_t> startURLHandler(const std::string& url) {
  TALMO_TRY(checkBrowserURL(url));
  auto exe = base::proc::LookPath("xdg-open");
  if (!exe) return base::Fail(std::move(exe).error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The shell owns the terminal: the handler's chatter must not land on its screen.
  for (int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const std::string path = exe->string();
  std::string arg0 = "xdg-open";
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError("start xdg-open", rc));
  return pid;
}

}  // namespace talmo::cmd
