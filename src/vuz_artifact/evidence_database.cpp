/*
 * Builds the evidence database from session events, UI events, assets and resolutions, and writes
 * it as JSON. Events come first, because the ids of error events decide which resolutions are
 * loaded. Asset contents are not kept: buildDatabase streams each one to compute its embedding and
 * remembers only its source, and writeDatabase streams it again on each call. StreamAssetDocument
 * serves both, so the text embedded and the text written have the same form, and the content's
 * hash is checked each time.
 */
#include "vuz_artifact/evidence_database.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "chromadb/embedder.h"
#include "chromadb/hash_embed.h"
#include "vuz_artifact/confined_file.h"
#include "vuz_artifact/resolutions.h"
#include "vuz_core/digest.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_artifact {

namespace {

namespace json = base::json;
using base::text::Quote;

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

// Reads a file listed by path, only from inside the directory the path names it in. `what` is how
// refusals name the file.
base::Result<std::string> ReadListedFile(const std::string& path, const std::string& what) {
  // The directory is the path's own parent, so a link to a file elsewhere is refused even though
  // the listed path itself looks harmless.
  auto content = ReadFileInside(ParentDir(path), path);
  if (content) return content;
  if (content.error().code() == kOutsideDirCode) return base::Fail(Invalid(what + " resolves outside its directory"));
  if (content.error().code() == kNotRegularCode) return base::Fail(Invalid(what + " is not a regular file"));
  return base::Fail(std::move(content).error());
}

// Gives no embedding of its own, unlike the asset records, which bring one computed from the
// stream.
base::Result<void> AddOne(const chromadb::Collection& c, std::string id, std::string document,
                          chromadb::Metadata metadata) {
  return c.Add({chromadb::Record{std::move(id), std::move(document), {}, std::move(metadata)}});
}

// Bytes of an asset read at a time: a multiple of 3, so each piece's Base64 is a piece of the whole.
constexpr size_t kAssetPiece = 3 * 64 * 1024;

// The asset's document (the JSON of AssetDocument: its content in Base64, then the reference) in
// pieces, read from the commit's copy of it or else from its file; refused when what was read is
// not the content of the reference's hash. Each piece of the Base64 text stands alone: none holds
// a character JSON escapes.
base::Result<void> StreamAssetDocument(const AssetSource& asset,
                                       const std::function<base::Result<void>(std::string_view)>& piece) {
  // Encoding the document with empty content yields the exact text around the Base64. The front
  // part is sent first, and the rest, from the quote that closes the content, is sent last.
  auto empty = json::Encode(AssetDocument{{}, asset.Reference});
  if (!empty) return base::Fail(std::move(empty).error());
  constexpr std::string_view kHead = R"({"content":")";
  // Holds only while content is the first member of the encoded document; moving it would make
  // every asset fail here.
  if (!empty->starts_with(kHead)) return base::Fail(Invalid("asset document of an unexpected form"));
  base::Fd opened;
  // `fd` is only borrowed, from the shared copy or from `opened`, which therefore has to live
  // until the reading ends.
  int fd = asset.Copy ? asset.Copy->get() : -1;
  if (fd < 0) {
    auto file = OpenFileInside(ParentDir(asset.Path), asset.Path);
    if (!file) {
      const std::string& what = asset.Path;
      if (file.error().code() == kOutsideDirCode) return base::Fail(Invalid(what + " resolves outside its directory"));
      if (file.error().code() == kNotRegularCode) return base::Fail(Invalid(what + " is not a regular file"));
      return base::Fail(std::move(file).error());
    }
    opened = std::move(*file);
    fd = opened.get();
  }
  TALMO_TRY(piece(kHead));
  base::crypto::Sha256 digest;
  // One piece is 196608 bytes, which become 262144 Base64 characters with no padding.
  std::string buf(kAssetPiece, '\0');
  for (off_t at = 0;;) {
    // Filled whole before it is encoded: only the last piece may end in padding.
    size_t got = 0;
    while (got < buf.size()) {
      // Reading at an explicit offset leaves the descriptor's own position alone, so the same copy
      // can be read from its start in every pass.
      const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read " + asset.Path, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
      at += n;
    }
    const std::string_view bytes(buf.data(), got);
    digest.Update(bytes);
    // A file of exactly 196608 bytes fills the first round, so a second one runs, gets nothing,
    // sends nothing and ends the loop. An empty file sends no Base64 at all.
    if (got > 0) TALMO_TRY(piece(base::encoding::Base64Encode(bytes)));
    if (got < buf.size()) break;
  }
  // The certified digest is the reference's: the bytes packed under it must be the ones it names.
  if (vuz_core::DigestText(digest.Final()) != asset.Reference.Hash) {
    return base::Fail(Invalid("VUZ artifact " + Quote(asset.Reference.Name) + " (" + asset.Path +
                              ") no longer holds the content whose digest " + asset.Reference.Hash +
                              " the commit recorded; put that content back, then run the command again"));
  }
  // The tail goes out only once the hash has matched. By then the content has already been passed
  // on, so a caller must discard what its sink received when this function fails.
  return piece(std::string_view(*empty).substr(kHead.size()));
}

}  // namespace

// A match anywhere in the lower-cased kind is enough: "Tool.FAILED" counts through "fail", and so
// would "failover".
bool isErrorKind(std::string_view kind) {
  const std::string lower = base::text::ToLower(kind);
  return lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos ||
         lower.find("incident") != std::string::npos;
}

// An event without a hash is named by its index, padded to six digits: 42 gives "event-000042". A
// longer index is not cut.
std::string sessionEventID(const vuz_core::Event& e) {
  if (!e.Hash.empty()) return e.Hash;
  char buf[48];
  std::snprintf(buf, sizeof buf, "event-%06lld", static_cast<long long>(e.Index));
  return buf;
}

// Only neighbours are compared, so the input must be sorted: "a", "b", "a" would keep both copies
// of "a".
void compactStrings(std::vector<std::string>& sorted) {
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

base::Result<std::vector<Attachment>> readAttachments(const std::vector<uievents::File>& files) {
  std::vector<Attachment> out;
  std::unordered_set<std::string> seen;
  for (const uievents::File& f : files) {
    if (f.path.empty()) return base::Fail(Invalid("attachment " + Quote(f.name) + " has no path"));
    auto content = ReadListedFile(f.path, "attachment " + Quote(f.name));
    if (!content) return base::Fail(std::move(content).error());
    std::string digest = vuz_core::sha256Hex(*content);
    // Files with equal content are kept once, under the name listed first.
    if (!seen.insert(digest).second) continue;
    // Read before the content is moved into the attachment.
    const auto size = static_cast<int64_t>(content->size());
    out.push_back(Attachment{f.name, size, std::move(digest), std::move(*content)});
  }
  // A stable sort keeps files of the same name in their listed order, so the encoded document does
  // not vary between builds.
  std::stable_sort(out.begin(), out.end(), [](const Attachment& a, const Attachment& b) { return a.Name < b.Name; });
  return out;
}

base::Result<EvidenceDatabase> buildDatabase(const vuz_core::Bundle& bundle, const vuz_core::Evidence& evidence,
                                             std::span<const uievents::Event> uiEvents,
                                             std::string_view resolutionsDir, const AssetCopies& copies) {
  EvidenceDatabase out;
  out.DB = chromadb::New(std::make_shared<chromadb::HashEmbedder>(kDatabaseDimension));
  // The three collections are created up front, so each exists even when nothing is added to it.
  auto events = out.DB->CreateCollection(kEventsCollection, kDatabaseDimension);
  if (!events) return base::Fail(std::move(events).error());
  auto resolutions = out.DB->CreateCollection(kResolutionsCollection, kDatabaseDimension);
  if (!resolutions) return base::Fail(std::move(resolutions).error());
  auto assets = out.DB->CreateCollection(kAssetsCollection, kDatabaseDimension);
  if (!assets) return base::Fail(std::move(assets).error());

  std::vector<std::string> errorIDs;
  for (const vuz_core::Event& e : evidence.Events) {
    EventDocument doc;
    doc.Source = "vuz";
    doc.ID = sessionEventID(e);
    doc.Kind = e.Type;
    doc.OccurredAt = e.Timestamp;
    doc.Payload = e.Payload;
    auto text = json::Encode(doc);
    if (!text) return base::Fail(std::move(text).error());
    const bool isError = isErrorKind(e.Type);
    // The prefix keeps a session event and a UI event with the same id apart. The error list takes
    // the bare id, because resolutions are looked up by that.
    TALMO_TRY(AddOne(*events, "vuz:" + doc.ID, std::move(*text),
                     {{"source", "vuz"}, {"kind", e.Type}, {"error", isError}}));
    if (isError) errorIDs.push_back(doc.ID);
  }

  for (const uievents::Event& ev : uiEvents) {
    auto attachments = readAttachments(ev.files);
    if (!attachments) return base::Fail(base::Wrap("event " + ev.id + " attachments", std::move(attachments).error()));
    EventDocument doc;
    doc.Source = "ui";
    doc.ID = ev.id;
    doc.Kind = ev.kind;
    doc.Title = ev.title;
    doc.Detail = ev.detail;
    doc.OccurredAt = ev.occurred_at;
    doc.Metadata = ev.metadata;
    doc.Attachments = std::move(*attachments);
    auto text = json::Encode(doc);
    if (!text) return base::Fail(std::move(text).error());
    const bool isError = isErrorKind(ev.kind);
    TALMO_TRY(AddOne(*events, "ui:" + ev.id, std::move(*text),
                     {{"source", "ui"}, {"kind", ev.kind}, {"status", ev.status}, {"error", isError}}));
    if (isError) errorIDs.push_back(ev.id);
  }

  // Identical files (one hash) are one asset: the first reference stands for them all. Each is
  // embedded from its copy (or file) as a stream; its document is written from it again later.
  if (!bundle.Artifacts.empty()) vuz_core::ArtifactPass("embed");
  for (const vuz_core::ArtifactRef& a : bundle.Artifacts) {
    // A reference without a path has nothing to read and is passed over without an error.
    if (a.Path.empty() || out.Assets.contains(a.Hash)) continue;
    auto copy = copies.find(a.Name);
    // Sharing the copy keeps its descriptor open for as long as the database may still be written.
    // Without a copy under this name the pointer is null and the file is opened by its path.
    AssetSource source{a.Path, a, copy != copies.end() ? copy->second : std::shared_ptr<const base::Fd>()};
    chromadb::HashEmbedStream<base::crypto::Sha256> embed(kDatabaseDimension, [] { return base::crypto::Sha256(); });
    auto read = StreamAssetDocument(source, [&](std::string_view piece) -> base::Result<void> {
      embed.Write(piece);
      return {};
    });
    if (!read) return base::Fail(base::Wrap("read VUZ artifact " + a.Name, std::move(read).error()));
    // The document is left empty on purpose: writeDatabase finds the source in `out.Assets` by
    // this record's id, the hash, and streams the document in its place.
    TALMO_TRY(assets->Add({chromadb::Record{a.Hash, {}, embed.Finish(), {{"name", a.Name}, {"class", a.Class}}}}));
    out.Assets.emplace(a.Hash, std::move(source));
  }

  // Sorting makes the order of the resolution records and keys independent of the order of the
  // events. An id seen in both sources is loaded once; otherwise its resolutions would be added
  // twice under the same keys.
  std::sort(errorIDs.begin(), errorIDs.end());
  compactStrings(errorIDs);
  for (const std::string& id : errorIDs) {
    auto list = loadResolutions(resolutionsDir, id);
    if (!list) return base::Fail(base::Wrap("load resolutions for " + id, std::move(list).error()));
    for (Resolution& r : *list) {
      auto text = json::Encode(r);
      if (!text) return base::Fail(std::move(text).error());
      // Event "e1" with resolution "r1" gives "e1:r1", so resolutions of different events may
      // share an id.
      std::string key = id + ":" + r.Manifest.ID;
      TALMO_TRY(AddOne(*resolutions, key, std::move(*text), {{"error_event_id", id}, {"status", r.Status}}));
      out.ResolutionKeys.push_back(std::move(key));
      if (r.Status == kStatusUnresolved) ++out.Unresolved;
    }
  }
  out.EventCount = static_cast<int64_t>(evidence.Events.size() + uiEvents.size());
  return out;
}

// Can be called repeatedly on one database, as BuildTo does, but each call reads the assets again
// and fails if one of them has changed.
base::Result<void> writeDatabase(const EvidenceDatabase& db, const ByteSink& out) {
  return db.DB->MarshalTo(out, [&db](std::string_view collection, const chromadb::Record& r,
                                     const ByteSink& to) -> base::Result<bool> {
    // False leaves the document to MarshalTo; true says that it has been written here.
    if (collection != kAssetsCollection) return false;
    auto it = db.Assets.find(r.ID);
    if (it == db.Assets.end()) return false;
    // The document as a JSON string: each piece escaped on its own, the quotes around them all.
    TALMO_TRY(to("\""));
    auto read = StreamAssetDocument(it->second, [&to](std::string_view piece) -> base::Result<void> {
      // Quote puts quotes around each piece, and they are cut off so that the pieces join into one
      // string. The head `{"content":"` goes out as `{\"content\":\"`.
      const std::string quoted = json::Quote(piece);
      return to(std::string_view(quoted).substr(1, quoted.size() - 2));
    });
    if (!read) return base::Fail(base::Wrap("read VUZ artifact " + it->second.Reference.Name, std::move(read).error()));
    TALMO_TRY(to("\""));
    return true;
  });
}

}  // namespace talmo::vuz_artifact
