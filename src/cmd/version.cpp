/*
 * Builds the version text and the command that prints it. Platform and compiler words are chosen
 * by the preprocessor, so they describe the build, not the machine the program runs on; build time
 * and commit come from function calls. The handler only writes the text and returns success.
 */
#include "cmd/version.h"

#include "cmd/state.h"

namespace talmo::cmd {

namespace {

// The platform this binary was compiled for, in the usual os/arch words.
constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

// Clang is tested first because it defines __GNUC__ too; in the other order a clang build would
// report itself as g++.
constexpr const char* kCompiler =
#if defined(__clang__)
    "clang++ " __clang_version__;
#elif defined(__GNUC__)
    "g++ " __VERSION__;
#else
    "unknown";
#endif

}  // namespace

std::string VersionText() {
  std::string s;
  s += "ZADODUREDE CLI v" + std::string(kVersion) + "\n";
  s += std::string("C++ compiler: ") + kCompiler + "\n";
  s += "Build time: " + std::string(BuildTime()) + "\n";
  s += "Git commit: " + std::string(BuildCommit()) + "\n";
  s += std::string("OS/Arch: ") + kOS + "/" + kArch + "\n";
  return s;
}

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto cmd = std::make_unique<cli::Command>(
      "version", "Display version information",
      "Display detailed version information about the ZADODUREDE CLI tool.");
  cmd->handler = [](cli::Command& self, const std::vector<std::string>&) -> base::Result<void> {
    self.Out() << VersionText();
    return {};
  };
  return cmd;
}

}  // namespace talmo::cmd
