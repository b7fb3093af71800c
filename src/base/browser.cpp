#include "base/browser.h"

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

namespace talmo::base::browser {

namespace {

Error Refused(const std::string& url, std::string_view why) {
  return Error("refusing to open " + text::Quote(url) + " in a browser: " + std::string(why), ErrorKind::kInvalid);
}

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
  std::erase_if(Children(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

Result<void> CheckURL(const std::string& url) {
  if (url.starts_with('-')) return Fail(Refused(url, "it begins with \"-\""));
  auto parsed = url::Parse(url);
  if (!parsed) return Fail(Refused(url, parsed.error().Text()));
  const std::string scheme = text::ToLower(parsed->scheme);
  if (scheme != "http" && scheme != "https") return Fail(Refused(url, "only http and https addresses are opened"));
  if (!parsed->has_authority || parsed->Hostname().empty()) return Fail(Refused(url, "it names no host"));
  return {};
}

Result<pid_t> StartURLHandler(const std::string& url) {
  TALMO_TRY(CheckURL(url));
  auto exe = proc::LookPath("xdg-open");
  if (!exe) return Fail(std::move(exe).error());

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Whoever called owns the terminal: the handler's chatter must not land on its screen.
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
  if (rc != 0) return Fail(ErrnoError("start xdg-open", rc));
  return pid;
}

Result<void> Open(const std::string& url) {
  ReapFinished();
  auto pid = StartURLHandler(url);
  if (!pid) return Fail(std::move(pid).error());
  std::lock_guard lk(ChildrenMu());
  Children().push_back(*pid);
  return {};
}

}  // namespace talmo::base::browser
