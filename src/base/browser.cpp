/*
 * Vets a web address and passes it to xdg-open as an argument vector. Both launchers run the same
 * check first, so a refused address starts no process; they differ in whether the caller gets the
 * process id back.
 */
#include "base/browser.h"

#include "base/launch.h"
#include "base/text.h"
#include "base/url.h"

namespace talmo::base::browser {

namespace {

Error Refused(const std::string& url, std::string_view why) {
  return Error("refusing to open " + text::Quote(url) + " in a browser: " + std::string(why), ErrorKind::kInvalid);
}

}  // namespace

Result<void> CheckURL(const std::string& url) {
  if (url.starts_with('-')) return Fail(Refused(url, "it begins with \"-\""));
  auto parsed = url::Parse(url);
  if (!parsed) return Fail(Refused(url, parsed.error().Text()));
  // Lower-cased so that the comparison below ignores case: "HTTPS" passes just as "https" does.
  const std::string scheme = text::ToLower(parsed->scheme);
  if (scheme != "http" && scheme != "https") return Fail(Refused(url, "only http and https addresses are opened"));
  if (!parsed->has_authority || parsed->Hostname().empty()) return Fail(Refused(url, "it names no host"));
  return {};
}

Result<pid_t> StartURLHandler(const std::string& url) {
  TALMO_TRY(CheckURL(url));
  return proc::StartDetached({"xdg-open", url});
}

Result<void> Open(const std::string& url) {
  TALMO_TRY(CheckURL(url));
  return proc::Launch({"xdg-open", url});
}

}  // namespace talmo::base::browser
