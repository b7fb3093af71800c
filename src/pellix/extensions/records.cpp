// The trust record of project extensions: which extension directories, in which state, the user
// has allowed to run for a project. Kept private under the harness home.
#include "pellix/extensions/records.h"

#include "base/fs.h"

namespace pellix::extensions {

namespace json = talmo::base::json;
namespace fs = talmo::base::fs;

template <class IO>
void mapping(IO& io, TrustEntry& t) {
  io.record("TrustEntry");
  io.member("project", t.Project);
  io.member("dir", t.Dir);
  io.member("digest", t.Digest);
}
template <class IO>
void mapping(IO& io, TrustFile& t) {
  io.record("TrustFile");
  io.member("trusted", t.Trusted);
}

talmo::base::Result<TrustFile> LoadTrust(const std::filesystem::path& path) {
  auto data = fs::ReadFile(path);
  if (!data) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return TrustFile{};
    return std::unexpected(data.error());
  }
  return json::Decode<TrustFile>(*data);
}

talmo::base::Result<void> SaveTrust(const std::filesystem::path& path, const TrustFile& t) {
  TALMO_TRY(fs::EnsurePrivateDir(path.parent_path()));
  auto text = json::Encode(t, "  ");
  if (!text) return std::unexpected(text.error());
  return fs::WriteFileAtomic(path, *text + "\n", 0600);
}

}  // namespace pellix::extensions
