// Finding the coding-agent programs installed on this machine.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace {

namespace stdfs = std::filesystem;

constexpr std::array<const char*, 6> kKnownAgents = {"claude", "codex", "hermes", "opencode", "cursor", "kilo"};

// The per-user program folders agents install into when they are not on PATH.
std::vector<stdfs::path> knownAgentDirs() {
  std::vector<stdfs::path> dirs;
  if (auto home = base::fs::HomeDir()) {
    dirs.push_back(*home / ".local" / "bin");
    dirs.push_back(*home / "bin");
  }
  return dirs;
}

// LookPath takes anything not a directory with an execute bit; an agent must be a regular file.
bool isRegularFile(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

std::optional<stdfs::path> findAgent(const std::string& name, const std::vector<stdfs::path>& dirs) {
  // LookPath refuses a match found through a relative PATH entry.
  if (auto p = base::proc::LookPath(name); p && isRegularFile(*p)) return *p;
  for (const auto& dir : dirs) {
    const stdfs::path candidate = dir / name;
    if (auto p = base::proc::LookPath(candidate.string()); p && isRegularFile(*p)) return *p;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DetectedAgent> DetectInstalledAgents() {
  const auto dirs = knownAgentDirs();
  std::vector<DetectedAgent> out;
  for (const char* name : kKnownAgents) {
    auto found = findAgent(name, dirs);
    if (!found) continue;
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(*found, ec);
    std::string path = ec ? found->string() : abs.lexically_normal().string();
    out.push_back(DetectedAgent{.Name = name, .Path = std::move(path), .Selected = true});
  }
  return out;
}

}  // namespace talmo::screens
