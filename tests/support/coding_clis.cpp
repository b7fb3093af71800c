/*
 * Lists the pinned CLIs and locates the executable of one by name. The environment is read again
 * on each call, so a test may change a variable between calls, and a variable set to nothing
 * counts as unset.
 */
#include "support/coding_clis.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace talmo::testsupport {

const std::vector<CodingCli>& PinnedCodingClis() {
  // Keep in step with scripts/install-deps.sh (a test compares them).
  static const std::vector<CodingCli> clis = {
      {"claude", "@anthropic-ai/claude-code", "2.1.348"},
      {"codex", "@openai/codex", "0.177.3"},
      {"opencode", "opencode-ai", "1.19.5"},
  };
  return clis;
}

std::filesystem::path CodingClisPrefix() {
  const char* v = std::getenv("TALMO_TEST_CLIS");
  return v != nullptr && *v != '\0' ? std::filesystem::path(v) : std::filesystem::path("/opt/talmo-test-clis");
}

std::optional<std::filesystem::path> FindCodingCli(std::string_view name) {
  std::string var = "TALMO_TEST_CLI_";
  // toupper is undefined for negative values, hence the cast to unsigned char. "codex" gives
  // TALMO_TEST_CLI_CODEX.
  for (char c : name) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* v = std::getenv(var.c_str());
  std::filesystem::path p = v != nullptr && *v != '\0' ? std::filesystem::path(v)
                                                       : CodingClisPrefix() / "node_modules" / ".bin" / std::string(name);
  std::error_code ec;
  // Directories can pass the X_OK test too, so the file type is checked as well. Symbolic links
  // are followed, which lets the links npm puts in .bin pass.
  if (!std::filesystem::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

bool InCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

}  // namespace talmo::testsupport
