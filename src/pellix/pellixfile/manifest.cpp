/*
 * Decides whether a directory is acceptable as an agent package. The manifest is read under a size
 * limit, decoded and checked, stopping at the first problem; the files around it are checked by a
 * separate call, which callers make after the manifest has passed. Permissions that the local
 * runtime does not support are refused rather than ignored, so a manifest that passes asks for
 * none of them.
 */
#include "pellix/pellixfile/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"

namespace pellix::pellixfile {

namespace fs = talmo::base::fs;
namespace stdfs = std::filesystem;
namespace text = talmo::base::text;

// Lowercases, trims blanks, replaces what is not allowed, then strips punctuation from both ends.
// " My Agent/V2! " becomes "my agent/v2!", then "my-agent_v2-" and finally "my-agent_v2".
std::string safeAgentName(std::string_view name) {
  std::string lowered;
  for (size_t i = 0; i < name.size();) {
    size_t n = 0;
    char32_t r = text::DecodeRune(name.substr(i), &n);
    if (n == 0) break;
    // Simple lower-case mapping; only these code points map into ASCII.
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    else if (r == 0x130) r = 'i';
    else if (r == 0x212A) r = 'k';
    // The length tells a broken byte from a genuine U+FFFD, which takes three bytes in UTF-8.
    if (n == 1 && r == 0xFFFD) {
      lowered += '\xff';  // an invalid byte stays one character, replaced below
    } else {
      text::AppendRune(lowered, r);
    }
    i += n;
  }
  std::string_view trimmed = text::TrimSpace(lowered);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    size_t n = 0;
    char32_t r = text::DecodeRune(trimmed.substr(i), &n);
    if (n == 0) break;
    if (r == '/' || r == '\\') {
      out += '_';
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '.' || r == '_') {
      out += static_cast<char>(r);
    } else {
      out += '-';
    }
    i += n;
  }
  // Stripping the ends also turns "." and ".." into the empty string, so neither can come out as a
  // directory name.
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  size_t b = 0, e = out.size();
  while (b < e && edge(out[b])) ++b;
  while (e > b && edge(out[e - 1])) --e;
  return out.substr(b, e - b);
}

base::Result<PellixfileManifest> readPellixManifest(const std::string& dir) {
  auto data = fs::ReadFile(stdfs::path(dir) / "manifest.json", fs::kConfigFileLimit);
  if (!data) return base::Fail(base::Wrap("manifest.json is required", data.error()));
  auto m = DecodeManifest(*data);
  if (!m) return base::Fail(base::Wrap("manifest.json", m.error()));
  if (m->Pellixfile != 1) {
    return base::Fail("unsupported pellixfile version " + std::to_string(m->Pellixfile));
  }
  std::string name(text::TrimSpace(m->Name));
  if (name.empty()) return base::Fail("manifest name is required");
  // The name must already be its own safe form: "Bot" fails on case, and "-bot" because it would
  // shrink to "bot".
  if (text::ToLower(name) != name || safeAgentName(name) != name) {
    return base::Fail("manifest name must contain only lowercase letters, digits, dots, hyphens, or underscores");
  }
  if (!m->Permissions.net.allow.empty()) {
    return base::Fail("permissions.net is not supported by the local runtime yet");
  }
  if (!m->Permissions.env.read.empty()) {
    return base::Fail("permissions.env is not supported by the local runtime yet");
  }
  // Compared trimmed and in lower case, so " Ask " passes as "ask"; the manifest keeps the text as
  // it was written.
  std::string mode = text::ToLower(text::TrimSpace(m->Permissions.bash.mode));
  if (mode != "" && mode != "none" && mode != "ask" && mode != "allowlist") {
    return base::Fail("unsupported bash permission mode " + text::Quote(m->Permissions.bash.mode));
  }
  if (mode == "allowlist" && m->Permissions.bash.allow.empty()) {
    return base::Fail("bash allowlist mode requires at least one command");
  }
  return m;
}

std::vector<std::string> bundledExtensionDirs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_directory(ec2) || it->is_symlink(ec2)) continue;
    // symlink_status looks at the entry itself, so even a dangling link named extension.json
    // counts.
    if (stdfs::exists(stdfs::symlink_status(it->path() / "extension.json", ec2))) {
      out.push_back(it->path().string());
    }
  }
  if (ec) return {};
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<void> validatePellixfileDir(const std::string& dir) {
  struct stat st;
  std::string agent = (stdfs::path(dir) / "AGENT.md").string();
  if (::stat(agent.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("AGENT.md is required");
  if (!bundledExtensionDirs((stdfs::path(dir) / "extensions").string()).empty()) {
    return base::Fail(
        "bundled executable extensions are not supported by the local runtime: they cannot yet be confined to "
        "manifest permissions");
  }
  return {};
}

}  // namespace pellix::pellixfile
