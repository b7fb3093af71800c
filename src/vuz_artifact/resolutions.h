// Error resolutions: for each error event of a commit's evidence, the resolution manifests
// registered under <resolutions dir>/<safeTag(event id)>/*.json with the skill, capability, asset
// and script files they name, or an "unresolved" placeholder when none is registered. Manifests
// are decoded strictly (unknown keys refused), every resource stays inside its resolution's
// directory (lexically and after resolving links) and declared digests are checked. Nothing is
// written here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "vuz_artifact/bytes_form.h"

namespace talmo::vuz_artifact {

inline constexpr std::string_view kResolutionSchemaVersion = "talmo.error-resolution.v1";
inline constexpr std::string_view kStatusResolved = "resolved";
inline constexpr std::string_view kStatusUnresolved = "unresolved";

// A file belonging to a resolution, named relative to the resolution's directory.
struct ResourceReference {
  std::string Name;
  std::string Path;
  std::string MediaType;
  std::string SHA256;  // when given, the content's digest text
};

template <class IO>
void mapping(IO& io, ResourceReference& r) {
  namespace json = base::json;
  io.record("ResourceReference");
  io.member("name", r.Name);
  io.member("path", r.Path);
  io.member("media_type", r.MediaType, json::omit_empty);
  io.member("sha256", r.SHA256, json::omit_empty);
}

// An encrypted credential carried as it stands; never decrypted or judged here.
struct CredentialEnvelope {
  std::string Name;
  std::string Provider;
  std::vector<std::string> Scopes;
  std::string KeyID;
  std::string Ciphertext;
};

template <class IO>
void mapping(IO& io, CredentialEnvelope& c) {
  namespace json = base::json;
  io.record("CredentialEnvelope");
  io.member("name", c.Name);
  io.member("provider", c.Provider, json::omit_empty);
  io.member("scopes", c.Scopes, json::omit_empty);
  io.member("key_id", c.KeyID);
  io.member("ciphertext", c.Ciphertext);
}

struct ResolutionManifest {
  std::string SchemaVersion;
  std::string ID;
  std::string ErrorEventID;  // empty in a file: the event of its directory
  std::string Summary;
  std::vector<ResourceReference> Skills;
  std::vector<ResourceReference> Capabilities;
  std::vector<ResourceReference> Assets;
  std::vector<ResourceReference> Scripts;
  std::vector<CredentialEnvelope> Credentials;
  base::json::Value Metadata;  // free-form object, or null
};

template <class IO>
void mapping(IO& io, ResolutionManifest& m) {
  namespace json = base::json;
  io.record("ResolutionManifest");
  io.member("schema_version", m.SchemaVersion);
  io.member("id", m.ID);
  io.member("error_event_id", m.ErrorEventID, json::omit_empty);
  io.member("summary", m.Summary);
  io.member("skills", m.Skills, json::omit_empty);
  io.member("capabilities", m.Capabilities, json::omit_empty);
  io.member("assets", m.Assets, json::omit_empty);
  io.member("scripts", m.Scripts, json::omit_empty);
  io.member("credentials", m.Credentials, json::omit_empty);
  io.member("metadata", m.Metadata, json::sorted_object, json::omit_empty);
}

// A resource as stored: its kind ("skill", "capability", "asset", "script"), the reference's name,
// the cleaned relative path, the media type, the computed digest and the whole content.
struct Resource {
  std::string Kind;
  std::string Name;
  std::string Path;
  std::string MediaType;
  std::string SHA256;
  std::string Content;
};

template <class IO>
void mapping(IO& io, Resource& r) {
  namespace json = base::json;
  io.record("Resource");
  io.member("kind", r.Kind);
  io.member("name", r.Name);
  io.member("path", r.Path);
  io.member("media_type", r.MediaType, json::omit_empty);
  io.member("sha256", r.SHA256);
  io.member("content", r.Content, base64_bytes);
}

// The record stored in the artifact database's "resolutions" collection.
struct Resolution {
  std::string Status;  // "resolved" or "unresolved"
  ResolutionManifest Manifest;
  std::vector<Resource> Resources;  // always written, [] when empty
};

template <class IO>
void mapping(IO& io, Resolution& r) {
  io.record("Resolution");
  io.member("status", r.Status);
  io.member("manifest", r.Manifest);
  io.member("resources", r.Resources);
}

// `s` trimmed, each code point other than an ASCII letter, digit, ".", "_" or "-" replaced by one
// "_", then leading and trailing ".", "_" and "-" stripped. May be empty.
std::string safeTag(std::string_view s);

// The resolutions of one error event, at least one: the manifests of its directory in file-name
// order, or the placeholder when the directory is not configured, absent or holds no manifest.
base::Result<std::vector<Resolution>> loadResolutions(std::string_view resolutionsDir, std::string_view errorEventID);

// One manifest file of a resolution's directory, with its resources loaded and sorted by kind and
// name.
base::Result<Resolution> loadResolutionManifest(std::string_view dir, std::string_view fileName,
                                                std::string_view errorEventID);

// One resource, confined to `dir`; `declaredSHA256` is checked when not empty.
base::Result<Resource> loadResource(std::string_view dir, std::string_view kind, std::string_view name,
                                    std::string_view path, std::string_view mediaType,
                                    std::string_view declaredSHA256);

// The "unresolved" stand-in for an error event without a registered resolution.
Resolution unresolvedResolution(std::string_view errorEventID);

}  // namespace talmo::vuz_artifact
