// Shared pieces of the session tests: a scratch directory, a fixed clock for everything the
// session code stamps, and message builders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/time.h"
#include "pellix/session/internal.h"

namespace pellix::session::testing {

namespace stdfs = std::filesystem;
using provider::Message;

// The parse result is dereferenced unchecked, so pass a valid RFC 3339 literal.
inline base::SysTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339)->time; }

// The shared default time lets a message built twice from the same text compare equal, which the
// transcript checks depend on.
inline Message Msg(std::string role, std::vector<provider::Content> c,
                   std::string_view time = "2026-03-04T05:06:07Z") {
  return Message{std::move(role), std::move(c), base::ZonedTime{At(time), 0}, {}};
}
inline Message User(std::string text) { return Msg("user", {provider::TextBlock{std::move(text)}}); }
inline Message Reply(std::string text) {
  return Msg("assistant", {provider::TextBlock{std::move(text)}});
}

// A failed read yields a marker text, so a comparison fails visibly instead of dereferencing an
// error.
inline std::string Slurp(const stdfs::path& p) {
  auto r = base::fs::ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

// Takes a file path or a database locator alike. A read error marks the test failed but still
// returns the rows gathered so far.
inline std::vector<std::string> Rows(std::string_view path) {
  std::vector<std::string> out;
  auto r = ForEachSessionLine(path, [&](std::string_view l) -> base::Result<void> {
    out.emplace_back(l);
    return {};
  });
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

inline int Mode(const stdfs::path& p) {
  return static_cast<int>(stdfs::status(p).permissions() & stdfs::perms::all);
}

// A scratch directory and a clock fixed at 2026-03-04T05:06:07.5Z for the session code.
class SessionTest : public ::testing::Test {
 protected:
  // SessionClock() hands out a reference to a global pointer, so the old value must be put back
  // before clock_ dies with the fixture.
  void SetUp() override {
    saved_ = SessionClock();
    SessionClock() = &clock_;
  }
  void TearDown() override { SessionClock() = saved_; }

  std::string Dir() const { return tmp_.path().string(); }
  // Both roots sit under one .talmo folder; listings from the database root also find the files
  // there.
  std::string DbRoot() const { return (tmp_.path() / ".talmo" / "ui" / "chat.db").string(); }
  std::string FileRoot() const { return (tmp_.path() / ".talmo" / "pellix").string(); }

  base::FakeClock clock_{At("2026-03-04T05:06:07.5Z")};
  base::Clock* saved_ = nullptr;
  base::fs::TempDir tmp_{"pellix-session"};
};

}  // namespace pellix::session::testing
