// The repository's identity towards the server: the normalised origin URL and the repository
// fingerprint derived from it (or from a random UUID kept in the binding when there is no
// usable origin).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::proofstate {

// The origin in one canonical text: the short SSH form "user@host:path" becomes
// "ssh://host/path"; scheme and host lower-cased; user, query and fragment dropped; the path
// cleaned, without ".git" and trailing "/" (its case kept). nullopt when the text is empty, does
// not parse, has no scheme or host, or has an empty path.
std::optional<std::string> NormalizeOrigin(std::string_view origin);

// "sha256:" and the lower-case hexadecimal SHA-256 of the text's bytes.
std::string digestString(std::string_view text);

struct Fingerprint {
  std::string fingerprint;
  std::string uuid;  // as given, or new when there was no usable origin and none was given
};

// The fingerprint of the repository at `root`: from its normalised "origin" remote when it has
// one, else from `uuid` (a fresh version-4 UUID when `uuid` is empty).
base::Result<Fingerprint> repositoryFingerprint(const std::filesystem::path& root, std::string_view uuid);

}  // namespace talmo::proofstate
