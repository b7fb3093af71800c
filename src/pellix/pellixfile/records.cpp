// The JSON form of the package manifest, described once for writing and decoding.
#include "base/json_mapping.h"
#include "pellix/pellixfile/command.h"
#include "pellix/pellixfile/manifest.h"
#include "pellix/tools/records.h"

namespace pellix::pellixfile {

namespace json = talmo::base::json;

// The strings in these mappings are the file format: changing one stops it from matching existing
// manifests, while the C++ member beside it can be renamed freely.
template <class IO>
void mapping(IO& io, PellixfileManifest::RuntimeReq& r) {
  io.record("pellixfile.Runtime");
  io.member("min_pellix", r.MinPellix, json::omit_empty);
}

template <class IO>
void mapping(IO& io, PellixfileManifest::ModelReq& m) {
  io.record("pellixfile.Model");
  io.member("requires", m.Requires, json::omit_empty);
  io.member("min_context", m.MinContext, json::omit_empty);
  io.member("preferred", m.Preferred, json::omit_empty);
  io.member("min_tier", m.MinTier, json::omit_empty);
}

template <class IO>
void mapping(IO& io, PellixfileManifest::HostReq& r) {
  io.record("pellixfile.Requirements");
  io.member("bin", r.Bin, json::omit_empty);
  io.member("os", r.OS, json::omit_empty);
}

template <class IO>
void mapping(IO& io, PellixfileManifest::EntryPoint& e) {
  io.record("pellixfile.Entry");
  io.member("greeting", e.Greeting, json::omit_empty);
  // Optional, so that a missing key stays distinct from a prompt given as an empty string.
  io.member("default_prompt", e.DefaultPrompt, json::omit_empty);
}

template <class IO>
void mapping(IO& io, PellixfileManifest& m) {
  io.record("pellixfile.PellixfileManifest");
  // This member and the name carry no omit_empty and are written even when 0 or empty;
  // readPellixManifest refuses a manifest without a usable value for either.
  io.member("pellixfile", m.Pellixfile);
  io.member("name", m.Name);
  io.member("version", m.Version, json::omit_empty);
  io.member("description", m.Description, json::omit_empty);
  io.member("license", m.License, json::omit_empty);
  io.member("runtime", m.Runtime);
  io.member("model", m.Model);
  io.member("permissions", m.Permissions);
  io.member("requirements", m.Requirements);
  io.member("entry", m.Entry);
  io.member("replace_system_prompt", m.ReplaceSystemPrompt, json::omit_empty);
}

// json::Decode instantiates the mapping templates above, so this definition has to stay where they
// are visible.
base::Result<PellixfileManifest> DecodeManifest(std::string_view text) {
  return json::Decode<PellixfileManifest>(text);
}

}  // namespace pellix::pellixfile

namespace pellix::pellixfile {

namespace {
// Filled by position in ConsentRecordJSON, so the order of the fields matters: all three are
// strings, and a swap would still compile.
struct ConsentRecord {
  std::string digest, name, version;
};

template <class IO>
void mapping(IO& io, ConsentRecord& r) {
  io.record("pellixfile.consentRecord", json::write_only);
  // None of the three members is omitted when empty, so an agent without a version still gets a
  // "version" key.
  io.member("digest", r.digest);
  io.member("name", r.name);
  io.member("version", r.version);
}
}  // namespace

std::string ConsentRecordJSON(const std::string& digest, const std::string& name, const std::string& version) {
  ConsentRecord r{digest, name, version};
  auto text = json::Encode(r, "  ");
  // Encoded with a two-space indent. If encoding fails the text falls back to "{}", so the result
  // is a JSON object and a final newline either way.
  return (text ? *text : std::string("{}")) + "\n";
}

}  // namespace pellix::pellixfile
