// The database a VUZ artifact embeds: the commit's session events and UI events in "events",
// the resolutions of its error events in "resolutions" and the files of the bundle's artifacts in
// "assets", each collection of dimension 384 with hashed embeddings of the documents.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "chromadb/database.h"
#include "uievents/event.h"
#include "vuz_artifact/bytes_form.h"
#include "vuz_artifact/gzip.h"
#include "vuz_core/bundle.h"

namespace talmo::vuz_artifact {

inline constexpr std::string_view kEventsCollection = "events";
inline constexpr std::string_view kResolutionsCollection = "resolutions";
inline constexpr std::string_view kAssetsCollection = "assets";
inline constexpr int kDatabaseDimension = 384;

// A UI event's attached file as embedded: its name, size, digest and content.
struct Attachment {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  std::string Content;
};

template <class IO>
void mapping(IO& io, Attachment& a) {
  io.record("Attachment");
  io.member("name", a.Name);
  io.member("size", a.Size);
  io.member("sha256", a.SHA256);
  io.member("content", a.Content, base64_bytes);
}

// The document of one record of "events", for a session event ("vuz") or a UI event ("ui").
struct EventDocument {
  std::string Source;
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Detail;
  std::string OccurredAt;
  std::string Payload;         // raw JSON, written compactly
  base::json::Value Metadata;  // object or null
  std::vector<Attachment> Attachments;  // always written, [] when empty
};

template <class IO>
void mapping(IO& io, EventDocument& d) {
  namespace json = base::json;
  io.record("EventDocument");
  io.member("source", d.Source);
  io.member("id", d.ID);
  io.member("kind", d.Kind);
  io.member("title", d.Title, json::omit_empty);
  io.member("detail", d.Detail, json::omit_empty);
  io.member("occurred_at", d.OccurredAt, json::omit_empty);
  io.member("payload", d.Payload, json::raw, json::omit_empty);
  io.member("metadata", d.Metadata, json::sorted_object, json::omit_empty);
  io.member("attachments", d.Attachments);
}

// The document of one record of "assets": the file's bytes and the bundle's reference to it.
struct AssetDocument {
  std::string Content;
  vuz_core::ArtifactRef Reference;
};

template <class IO>
void mapping(IO& io, AssetDocument& d) {
  io.record("AssetDocument");
  io.member("content", d.Content, base64_bytes);
  io.member("reference", d.Reference);
}

// An asset whose document is read whenever it is needed, never held whole: from the copy the
// commit took of it when there is one, else from its file; the bundle's reference to it, whose
// hash the content read must have (content that differs is refused wherever it is read).
struct AssetSource {
  std::string Path;
  vuz_core::ArtifactRef Reference;
  std::shared_ptr<const base::Fd> Copy;  // read with pread from its start; none: Path is opened
};

// Copies of the assets' content the commit took (vuz_core::Workspace::PinArtifacts), by artifact
// name.
using AssetCopies = std::map<std::string, std::shared_ptr<const base::Fd>, std::less<>>;

struct EvidenceDatabase {
  std::shared_ptr<chromadb::Database> DB;  // the assets' records hold their embeddings, no document
  std::map<std::string, AssetSource> Assets;  // by record id of "assets"
  int64_t EventCount = 0;                   // session events plus UI events
  std::vector<std::string> ResolutionKeys;  // record ids of "resolutions", in the order added
  int64_t Unresolved = 0;                   // resolutions with status "unresolved"
};

// True when the kind, lower-cased, contains "error", "fail" or "incident".
bool isErrorKind(std::string_view kind);

// A session event's id: its hash, or "event-" and the index in at least six digits.
std::string sessionEventID(const vuz_core::Event& e);

// Drops repeats from a sorted list.
void compactStrings(std::vector<std::string>& sorted);

// A UI event's files, each read whole; later files with the content of an earlier one are
// dropped, and the rest sorted by name. A file is read only when it is a regular file inside the
// directory it is listed in, after resolving links.
base::Result<std::vector<Attachment>> readAttachments(const std::vector<uievents::File>& files);

// Fills a new database from the evidence. An asset whose hash was stored already is stored once.
// Asset files (or their `copies`) are read as streams (embedded here, written by writeDatabase),
// so memory stays bounded whatever their size; each read must give the content of the asset's
// recorded hash, or the build is refused naming the asset.
base::Result<EvidenceDatabase> buildDatabase(const vuz_core::Bundle& bundle, const vuz_core::Evidence& evidence,
                                             std::span<const uievents::Event> uiEvents,
                                             std::string_view resolutionsDir, const AssetCopies& copies = {});

// The database's persistent form (chromadb's, byte for byte) handed to `out` piece by piece, each
// asset's document read from its file as it is written.
base::Result<void> writeDatabase(const EvidenceDatabase& db, const ByteSink& out);

}  // namespace talmo::vuz_artifact
