/*
 * Turns an error event's id into its resolution records. loadResolutions finds the event's
 * directory through safeTag, sorts the manifest names and passes each to loadResolutionManifest,
 * which decodes and checks the manifest and calls loadResource for each file it names. The first
 * failure at any level fails the whole call, while an event with nothing registered gets the
 * placeholder. No state is kept between calls beyond the member lists used to check keys.
 */
#include "vuz_artifact/resolutions.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "vuz_artifact/confined_file.h"
#include "vuz_core/digest.h"

namespace talmo::vuz_artifact {

namespace {

namespace json = base::json;
namespace stdfs = std::filesystem;
using base::text::Quote;

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

// ASCII only, which is why safeTag can cast an accepted code point to char without loss.
bool TagChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '_' ||
         r == '-';
}

// Refuses a key of `v` that names no member of T's mapping (keys match as the decoder matches
// them: exactly, else without regard to ASCII case).
template <json::Mapped T>
base::Result<void> KnownKeys(const json::Value& v) {
  // Without an object there are no keys to check, so a value of another shape passes here and goes
  // on to the decoder.
  if (!v.is_object()) return {};
  // Built once for each T, on the first call that gets this far.
  static const std::vector<json::MemberInfo> members = json::Members<T>();
  for (const auto& [key, value] : v.get_ref<const json::Value::object_t&>()) {
    const bool known = std::any_of(members.begin(), members.end(),
                                   [&](const json::MemberInfo& m) { return base::text::EqualFoldASCII(m.name, key); });
    if (!known) return base::Fail(Invalid("json: unknown field " + json::Quote(key)));
  }
  return {};
}

// KnownKeys looks at one level only, so the items of each list need their own pass. A list that is
// absent or not an array passes.
template <json::Mapped T>
base::Result<void> KnownKeysOfList(const json::Value& manifest, std::string_view key) {
  const json::Value* list = json::FindMember(manifest, key);
  if (list == nullptr || !list->is_array()) return {};
  for (const json::Value& item : *list) TALMO_TRY(KnownKeys<T>(item));
  return {};
}

// A manifest's JSON, strictly: only the first value, and no key the record does not have.
base::Result<ResolutionManifest> DecodeManifest(std::string_view text) {
  const std::string_view first = json::FirstValueText(text);
  // Also true of an empty text, so an empty file and one of blanks alone both give "EOF".
  const bool blank = std::all_of(first.begin(), first.end(),
                                 [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return base::Fail(Invalid("EOF"));
  auto v = json::Parse(first);
  if (!v) return base::Fail(std::move(v).error());
  // Covers the manifest's own keys; the lists follow below. Keys inside "metadata" are not
  // checked, as it is free-form.
  TALMO_TRY(KnownKeys<ResolutionManifest>(*v));
  for (std::string_view list : {"skills", "capabilities", "assets", "scripts"}) {
    TALMO_TRY(KnownKeysOfList<ResourceReference>(*v, list));
  }
  TALMO_TRY(KnownKeysOfList<CredentialEnvelope>(*v, "credentials"));
  ResolutionManifest m;
  TALMO_TRY(json::DecodeJSON(*v, m));
  return m;
}

}  // namespace

// For example, " err:42/é. " is trimmed to "err:42/é.", becomes "err_42__." and ends as "err_42".
std::string safeTag(std::string_view s) {
  s = base::text::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t size = 0;
    const char32_t r = base::text::DecodeRune(s, &size);
    out.push_back(TagChar(r) ? static_cast<char>(r) : '_');
    // Moves on by at least one byte, so the loop ends even if the decoder reports a size of 0.
    s.remove_prefix(size == 0 ? 1 : size);
  }
  // What remains begins and ends with a letter or digit, so an id such as ".." gives an empty tag
  // and cannot name the parent directory.
  const size_t begin = out.find_first_not_of("._-");
  if (begin == std::string::npos) return "";
  const size_t end = out.find_last_not_of("._-");
  return out.substr(begin, end - begin + 1);
}

// The manifest id uses the tag, while ErrorEventID keeps the event's id unchanged. Resources stays
// empty.
Resolution unresolvedResolution(std::string_view errorEventID) {
  Resolution r;
  r.Status = std::string(kStatusUnresolved);
  r.Manifest.SchemaVersion = std::string(kResolutionSchemaVersion);
  r.Manifest.ID = "unresolved-" + safeTag(errorEventID);
  r.Manifest.ErrorEventID = std::string(errorEventID);
  r.Manifest.Summary = "No resolution has been registered for this error event.";
  return r;
}

base::Result<std::vector<Resolution>> loadResolutions(std::string_view resolutionsDir, std::string_view errorEventID) {
  std::vector<Resolution> placeholder{unresolvedResolution(errorEventID)};
  if (base::text::TrimSpace(resolutionsDir).empty()) return placeholder;
  // An id with nothing safe in it has no directory of its own; joining the empty tag would read
  // the manifests of the resolutions directory itself.
  const std::string tag = safeTag(errorEventID);
  if (tag.empty()) return placeholder;
  const std::string dir = (stdfs::path(resolutionsDir) / tag).string();

  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    // Only a missing directory means that nothing is registered. Other errors, such as denied
    // access, are returned, so that an event is not reported as unresolved when its manifests
    // could not be listed.
    if (ec == std::errc::no_such_file_or_directory) return placeholder;
    return base::Fail(base::ErrnoError("open " + dir, ec.value()));
  }
  std::vector<std::string> names;
  // A failing increment turns the iterator into the end iterator, which stops the loop; its error
  // is still in ec and is tested after the loop.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // The entry's own type: a link is not entered, as a listing reports it.
    const stdfs::file_status st = it->symlink_status(ec);
    if (ec) return base::Fail(base::ErrnoError("lstat " + it->path().string(), ec.value()));
    // A link whose name ends in ".json" stays in the list; ReadFileInside decides later whether
    // its target may be read.
    if (stdfs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    if (base::text::HasSuffix(base::text::ToLower(name), ".json")) names.push_back(std::move(name));
  }
  if (ec) return base::Fail(base::ErrnoError("readdirent " + dir, ec.value()));
  if (names.empty()) return placeholder;
  // A directory lists its entries in no fixed order; sorting gives the same records in the same
  // order each time. Names compare as text, so "10.json" comes before "2.json".
  std::sort(names.begin(), names.end());

  std::vector<Resolution> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto r = loadResolutionManifest(dir, name, errorEventID);
    if (!r) return base::Fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<Resolution> loadResolutionManifest(std::string_view dir, std::string_view fileName,
                                                std::string_view errorEventID) {
  const std::string file(fileName);
  // The manifest is copied into the published artifact, so it too must be a file of the directory.
  auto text = ReadFileInside(dir, (stdfs::path(dir) / file).string());
  // The two refusals that concern the file's place or type get a message naming the manifest;
  // other read errors pass through as they are.
  if (!text) {
    if (text.error().code() == kOutsideDirCode) {
      return base::Fail(Invalid("resolution " + file + " resolves outside its resolution directory"));
    }
    if (text.error().code() == kNotRegularCode) {
      return base::Fail(Invalid("resolution " + file + " is not a regular file"));
    }
    return base::Fail(std::move(text).error());
  }
  auto manifest = DecodeManifest(*text);
  if (!manifest) return base::Fail(base::Wrap("decode resolution " + file, std::move(manifest).error()));
  ResolutionManifest& m = *manifest;

  if (m.SchemaVersion != kResolutionSchemaVersion) {
    return base::Fail(Invalid("resolution " + file + " uses unsupported schema " + Quote(m.SchemaVersion)));
  }
  if (m.ID.empty() || m.Summary.empty()) return base::Fail(Invalid("resolution " + file + " requires id and summary"));
  // A manifest may leave the event out and gets the id it was looked up by. One that names an
  // event must match exactly: ids such as "a:b" and "a/b" share the tag "a_b", so the directory
  // alone does not tell whose manifest it is.
  if (m.ErrorEventID.empty()) {
    m.ErrorEventID = std::string(errorEventID);
  } else if (m.ErrorEventID != errorEventID) {
    return base::Fail(Invalid("resolution " + file + " targets error " + Quote(m.ErrorEventID) + ", expected " +
                              Quote(errorEventID)));
  }
  // Checks only that the needed parts are present; provider and scopes may be empty.
  for (const CredentialEnvelope& c : m.Credentials) {
    if (c.Name.empty() || c.KeyID.empty() || c.Ciphertext.empty()) {
      return base::Fail(Invalid("resolution " + file + " contains an incomplete encrypted credential envelope"));
    }
  }

  Resolution r;
  r.Status = std::string(kStatusResolved);
  // These point into m, so m may be moved into the result only after the loop; moved earlier, the
  // lists would no longer hold the references.
  const std::pair<std::string_view, const std::vector<ResourceReference>*> lists[] = {
      {"skill", &m.Skills}, {"capability", &m.Capabilities}, {"asset", &m.Assets}, {"script", &m.Scripts}};
  for (const auto& [kind, refs] : lists) {
    for (const ResourceReference& ref : *refs) {
      auto res = loadResource(dir, kind, ref.Name, ref.Path, ref.MediaType, ref.SHA256);
      if (!res) return base::Fail(base::Wrap("resolution " + file, std::move(res).error()));
      r.Resources.push_back(std::move(*res));
    }
  }
  // Kinds sort as text: asset, capability, script, skill. Resources with the same kind and name
  // keep the manifest's order.
  std::stable_sort(r.Resources.begin(), r.Resources.end(), [](const Resource& a, const Resource& b) {
    return a.Kind != b.Kind ? a.Kind < b.Kind : a.Name < b.Name;
  });
  r.Manifest = std::move(m);
  return r;
}

base::Result<Resource> loadResource(std::string_view dir, std::string_view kind, std::string_view name,
                                    std::string_view path, std::string_view mediaType,
                                    std::string_view declaredSHA256) {
  const std::string k(kind);
  if (name.empty() || path.empty()) return base::Fail(Invalid(k + " resource requires name and path"));
  const std::string clean = base::fs::CleanPath(path);
  // Tested on the cleaned path and on whole components, so "../x" is refused while a file called
  // "..notes" is not. This sees only the text of the path; links are resolved by ReadFileInside.
  if (clean.front() == '/' || clean == ".." || clean.starts_with("../")) {
    return base::Fail(Invalid(k + " resource " + Quote(name) + " escapes its resolution directory"));
  }
  auto content = ReadFileInside(dir, (stdfs::path(dir) / clean).string());
  if (!content) {
    if (content.error().code() == kOutsideDirCode) {
      return base::Fail(Invalid(k + " resource " + Quote(name) + " resolves outside its resolution directory"));
    }
    if (content.error().code() == kNotRegularCode) {
      return base::Fail(Invalid(k + " resource " + Quote(name) + " is not a regular file"));
    }
    return base::Fail(std::move(content).error());
  }
  std::string digest = vuz_core::sha256Hex(*content);
  // Compared as exact text, so a declared digest must be written just as sha256Hex writes it.
  if (!declaredSHA256.empty() && declaredSHA256 != digest) {
    return base::Fail(Invalid(k + " resource " + Quote(name) + " hash mismatch"));
  }
  // Stores the digest computed from the content, even when none was declared, and the cleaned path
  // instead of the one in the manifest.
  return Resource{k, std::string(name), clean, std::string(mediaType), std::move(digest), std::move(*content)};
}

}  // namespace talmo::vuz_artifact
