/*
 * Checks that http and https addresses with a host are accepted, that others are refused, and that
 * an accepted one is handed to xdg-open unchanged. A fake xdg-open, found through PATH, records
 * its arguments in place of a real browser, which shows both what is passed on and that a refused
 * address starts nothing.
 */
#include "base/browser.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/fake_exec.h"
#include "support/scoped_env.h"

namespace talmo::base::browser {
namespace {

TEST(BrowserURL, OnlyCleanHttpAddressesAreOpened) {
  for (std::string ok : {"https://login.example.invalid/device?code=AB-12", "HTTP://127.0.0.1:8080/d"}) {
    EXPECT_TRUE(CheckURL(ok).has_value()) << ok;
  }
  for (std::string bad : {"-https://x.example.invalid", "--help", "file:///etc/passwd", "javascript:alert(1)",
                          "https:///nohost", "https:opaque", "https://x.example.invalid/\x1b[2J", "x-handler://a/b",
                          "https://bad host/", ""}) {
    auto r = CheckURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("refusing to open ")) << r.error().Text();
  }
}

TEST(BrowserURL, TheHandlerGetsTheURLAsItsOneArgument) {
  testsupport::FakeExecDir fakes;
  fakes.Add("xdg-open");
  testsupport::ScopedEnv env;
  env.Set("PATH", fakes.PathValue());
  // A shell would split this at the space and act on the &, the $( ) and the semicolon; arriving
  // as one argument shows that none is involved.
  const std::string url = "https://login.example.invalid/device?code=A B&x=$(touch pwned);y";
  auto pid = StartURLHandler(url);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  int status = 0;
  // The handler is a separate process, so its recorded call can be relied on only after it has
  // exited.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  auto calls = fakes.Calls("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{url});

  // A refused address never reaches the handler.
  for (std::string bad : {"--help", "file:///etc/passwd"}) EXPECT_FALSE(StartURLHandler(bad).has_value()) << bad;
  EXPECT_EQ(fakes.Calls("xdg-open").size(), 1u);

  fakes.Remove("xdg-open");
  env.Set("PATH", fakes.PathValue(""));
  EXPECT_FALSE(StartURLHandler("https://login.example.invalid/").has_value());
}

}  // namespace
}  // namespace talmo::base::browser
