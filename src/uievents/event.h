// One event of the shell's per-project event log, as stored in the event database and exported
// beside its attachments: the record, its attached-file entries and their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"

namespace talmo::uievents {

inline constexpr std::string_view kEventSchemaVersion = "talmo.ui-event.v1";
inline constexpr std::string_view kStatusStaged = "staged";
inline constexpr std::string_view kStatusCommitted = "committed";

// An attached file: its base name, the absolute path of the stored copy and its size in bytes.
struct File {
  std::string name;
  std::string path;
  int64_t size = 0;
};

template <class IO>
void mapping(IO& io, File& f) {
  io.record("file entry");
  io.member("name", f.name);
  io.member("path", f.path);
  io.member("size", f.size);
}

struct Event {
  std::string schema_version;
  std::string id;
  std::string kind;
  std::string title;
  std::string detail;
  std::string occurred_at;  // RFC 3339 with up to nine fractional digits
  int64_t workspace = 0;
  int64_t slot = 0;
  base::json::Value metadata;  // an object of free-form values, or null
  std::vector<File> files;
  std::string status;
  std::string committed_at;
};

template <class IO>
void mapping(IO& io, Event& ev) {
  namespace json = base::json;
  io.record("event");
  io.member("schema_version", ev.schema_version);
  io.member("id", ev.id);
  io.member("kind", ev.kind);
  io.member("title", ev.title);
  io.member("detail", ev.detail, json::omit_empty);
  io.member("occurred_at", ev.occurred_at);
  io.member("workspace", ev.workspace, json::omit_empty);
  io.member("slot", ev.slot, json::omit_empty);
  // Kept as parsed rather than decoded untyped, so large integers survive a rewrite byte for byte.
  io.member("metadata", ev.metadata, json::sorted_object, json::omit_empty);
  io.member("files", ev.files);
  io.member("status", ev.status, json::omit_empty);
  io.member("committed_at", ev.committed_at, json::omit_empty);
}

// Compact JSON as stored in the database (metadata keys sorted).
std::string EncodeEvent(const Event& ev);
// JSON indented with two spaces, without a final line break (the attachment export).
std::string EncodeEventIndented(const Event& ev);
base::Result<Event> DecodeEvent(std::string_view json);

}  // namespace talmo::uievents
