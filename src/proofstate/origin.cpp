/*
 * Reduces a remote's different spellings to one text and hashes it into a repository fingerprint.
 * repositoryFingerprint asks git for the "origin" remote and passes it to NormalizeOrigin; when
 * either yields nothing, it hashes a UUID instead. Changing the normalisation or the hashed prefix
 * changes the fingerprints of existing repositories.
 */
#include "proofstate/origin.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"

namespace talmo::proofstate {

std::optional<std::string> NormalizeOrigin(std::string_view origin) {
  std::string text(base::text::TrimSpace(origin));
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos && text.find('@') != std::string::npos &&
      text.find(':') != std::string::npos) {
    std::string_view host_path = std::string_view(text).substr(text.rfind('@') + 1);
    if (size_t colon = host_path.find(':'); colon != std::string_view::npos) {
      text = "ssh://" + std::string(host_path.substr(0, colon)) + "/" + std::string(host_path.substr(colon + 1));
    }
  }
  auto u = base::url::Parse(text);
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  std::string path = u->path;
  if (path.starts_with("/")) path.erase(0, 1);
  path = base::fs::CleanPath("/" + path);
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return std::nullopt;
  base::url::URL out;
  out.scheme = base::text::ToLower(u->scheme);
  out.host = base::text::ToLower(u->host);
  out.has_authority = true;
  out.path = path;
  return out.String();
}

std::string digestString(std::string_view text) {
  const auto d = base::crypto::Sha256Sum(text);
  return "sha256:" + base::encoding::HexEncode(std::span<const uint8_t>(d));
}

base::Result<Fingerprint> repositoryFingerprint(const std::filesystem::path& root, std::string_view uuid) {
  if (auto out = base::git::Read(base::Context::Background(), root, {"remote", "get-url", "origin"})) {
    if (auto origin = NormalizeOrigin(out->out)) {
      return Fingerprint{digestString("talmo.repository.v1\n" + *origin), std::string(uuid)};
    }
  }
  std::string id(uuid);
  // The caller must keep the returned UUID and pass it next time; a second call with an empty one
  // would give the same repository another fingerprint.
  if (id.empty()) {
    auto fresh = base::NewUUIDv4();
    if (!fresh) return base::Fail(std::move(fresh).error());
    id = std::move(*fresh);
  }
  return Fingerprint{digestString("talmo.repository.v1\nuuid:" + id), id};
}

}  // namespace talmo::proofstate
