/*
 * Works out the harness home from the environment on each call and appends fixed file names to it;
 * nothing is cached, so a changed variable moves the next path asked for.
 */
#include "pellix/cli/home.h"

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"

namespace pellix::cli {

namespace fsx = talmo::base::fs;



namespace {

// Unset and set-but-empty variables both come back empty, so PellixHome passes over either and
// tries the next source.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string Join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

std::string PellixHome() {
  if (std::string v = Env("PELLIX_HOME"); !v.empty()) return v;
  if (std::string v = Env("XDG_STATE_HOME"); !v.empty()) return Join(v, "pellix");
  if (std::string v = Env("LOCALAPPDATA"); !v.empty()) return Join(v, "pellix");
  auto home = fsx::HomeDir();
  // A failed lookup and an empty home folder end alike, in a path relative to the current
  // directory.
  if (!home || home->empty()) return ".pellix";
  return (*home / ".local" / "state" / "pellix").string();
}

std::string ConfigPath() { return Join(PellixHome(), "config.json"); }
std::string AuthPath() { return Join(PellixHome(), "auth.json"); }
std::string KimiCLIFallbackDisabledPath() { return Join(PellixHome(), "kimi-cli-fallback-disabled"); }
std::string ModelCachePath() { return Join(PellixHome(), "models-cache.json"); }
std::string UserModelsPath() { return Join(PellixHome(), "models.json"); }

}  // namespace pellix::cli
