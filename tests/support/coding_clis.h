// The coding CLIs the guards are tested against: their pinned npm releases, which
// `scripts/install-deps.sh test` installs under one prefix outside the checkout. Tests find them
// only through FindCodingCli; a missing CLI skips a test on a developer's machine and fails it
// under CI=true (TALMO_REQUIRE_CODING_CLI), so CI never passes without having run them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace talmo::testsupport {

struct CodingCli {
  std::string_view name;     // the executable: claude, codex, opencode
  std::string_view package;  // the npm package that ships it
  std::string_view version;  // the pinned release
};

// claude, codex and opencode, in that order.
const std::vector<CodingCli>& PinnedCodingClis();

// TALMO_TEST_CLIS when set, else /opt/talmo-test-clis.
std::filesystem::path CodingClisPrefix();

// TALMO_TEST_CLI_<NAME> (e.g. TALMO_TEST_CLI_CLAUDE) when set, else the prefix's
// node_modules/.bin/<name>; nullopt when that is not an executable file.
std::optional<std::filesystem::path> FindCodingCli(std::string_view name);

// CI=true: missing tools fail tests instead of skipping them.
bool InCI();

}  // namespace talmo::testsupport

// Declares `const std::filesystem::path var`, the CLI `name`; skips the test when it is missing,
// or fails it under CI=true.
#define TALMO_REQUIRE_CODING_CLI(var, name)                                                              \
  const auto var##_found = ::talmo::testsupport::FindCodingCli(name);                                  \
  if (!var##_found) {                                                                                  \
    if (::talmo::testsupport::InCI()) FAIL() << (name) << " is not installed (scripts/install-deps.sh test)"; \
    GTEST_SKIP() << (name) << " is not installed (scripts/install-deps.sh test)";                      \
  }                                                                                                    \
  const std::filesystem::path var = *var##_found
