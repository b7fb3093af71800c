// Fixtures shared by the package tests: files written in one call, and hand-made tar entries for
// archives that the canonical writer would never produce.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace pellix::pellixfile::testing {

inline void Put(const std::filesystem::path& p, std::string_view data, int mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  auto w = talmo::base::fs::WriteFile(p, data, mode, true);
  (void)w;
}

inline std::string Slurp(const std::filesystem::path& p) {
  auto r = talmo::base::fs::ReadFile(p);
  return r ? *r : std::string();
}

// A minimal valid package in `dir`.
inline void MakePackage(const std::filesystem::path& dir, std::string_view manifest_extra = "",
                        std::string_view name = "repo-auditor") {
  Put(dir / "manifest.json", std::string(R"({"pellixfile": 1, "name": ")") + std::string(name) +
                                 R"(", "version": "1.2.0", "description": "Audits repos")" +
                                 std::string(manifest_extra) + "}");
  Put(dir / "AGENT.md", "\n  You audit repositories.\n\n");
}

// One ustar entry: header (checksum filled in) and content padded to 512 bytes.
inline std::string TarEntry(std::string_view name, char type, uint64_t size, std::string_view content = "",
                            std::string_view linkname = "") {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h + 157, linkname.data(), std::min<size_t>(linkname.size(), 100));
  std::memcpy(h + 257, "ustar\0" "00", 8);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  std::string out(h, 512);
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

inline std::string TarEnd() { return std::string(1024, '\0'); }

}  // namespace pellix::pellixfile::testing
