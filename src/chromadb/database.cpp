/*
 * Holds named collections of embedded records behind one reader-writer lock. A Collection is a
 * handle made of the database and a name: its calls look the name up again under the lock and
 * return a not-found error if it is absent. Writes go through Database::write, which checks the
 * whole request before it stores anything.
 */
#include "chromadb/database.h"

#include <cmath>
#include <mutex>
#include <set>

#include "base/text.h"
#include "chromadb/hash_embed.h"
#include "chromadb/record_check.h"

namespace talmo::chromadb {

namespace {

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

}  // namespace

base::Result<void> validateCollectionName(std::string_view name) {
  const std::string_view trimmed = base::text::TrimSpace(name);
  if (trimmed.empty()) return base::Fail(Invalid("chromadb: collection name is required"));
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it and hold only the two slashes.
  if (trimmed.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return base::Fail(Invalid("chromadb: invalid collection name " + base::text::Quote(trimmed)));
  }
  return {};
}

base::Error collectionNotFound(const std::string& name) {
  return base::Error(std::string(kErrCollectionNotFoundText) + ": " + name, base::ErrorKind::kNotFound)
      .WithCode(std::string(kErrCollectionNotFound));
}

// Expects the embedding to be filled in already, so write() embeds the document first. Both NaN
// and the infinities are refused.
base::Result<void> validateRecord(const Record& r, int dimension) {
  if (base::text::TrimSpace(r.ID).empty()) return base::Fail(Invalid("chromadb: document id is required"));
  if (r.Embedding.size() != static_cast<size_t>(dimension)) {
    return base::Fail(Invalid("chromadb: document " + base::text::Quote(r.ID) + " dimension " +
                              std::to_string(r.Embedding.size()) + " does not match collection dimension " +
                              std::to_string(dimension)));
  }
  for (float v : r.Embedding) {
    if (!std::isfinite(v)) {
      return base::Fail(Invalid("chromadb: document " + base::text::Quote(r.ID) + " contains a non-finite embedding"));
    }
  }
  return {};
}

// The fallback means embedder_ is set even when null is passed, which CreateCollection and write
// rely on when they call it unchecked.
Database::Database(std::shared_ptr<const Embedder> embedder)
    : embedder_(embedder ? std::move(embedder) : std::make_shared<HashEmbedder>(kDefaultDimension)) {}

// The database has to be owned by a shared_ptr, because CreateCollection calls shared_from_this(),
// which throws otherwise.
std::shared_ptr<Database> New(std::shared_ptr<const Embedder> embedder) {
  return std::make_shared<Database>(std::move(embedder));
}

base::Result<Collection> Database::CreateCollection(std::string_view name, int dimension) {
  TALMO_TRY(validateCollectionName(name));
  // Zero or a negative value means the embedder's own dimension. With a different one, records
  // must bring their own embeddings, as those made by the embedder would fail the size check in
  // write().
  if (dimension <= 0) dimension = embedder_->Dimension();
  std::unique_lock lock(mu_);
  const std::string key(name);
  if (collections_.contains(key)) {
    return base::Fail(
        base::Error("chromadb: collection " + base::text::Quote(key) + " already exists", base::ErrorKind::kExists));
  }
  collections_[key].dimension = dimension;
  return Collection(shared_from_this(), key);
}

// All or nothing: records are checked and copied into `pending`, and the collection changes only
// once every one has passed. A request with ids a, b, a fails at the third and stores none, even
// with `replace`, which permits overwriting stored records but not repeats within a request.
base::Result<void> Database::write(const std::string& collection, const std::vector<Record>& records, bool replace) {
  std::unique_lock lock(mu_);
  auto it = collections_.find(collection);
  if (it == collections_.end()) {
    return base::Fail(collectionNotFound(collection));
  }
  CollectionData& data = it->second;
  std::vector<Record> pending;
  pending.reserve(records.size());
  std::set<std::string> seen;
  for (const Record& in : records) {
    // The copy is the database's own: later changes to the caller's lists and maps stay out.
    Record r = in;
    if (r.Embedding.empty()) r.Embedding = embedder_->Embed(r.Document);
    TALMO_TRY(validateRecord(r, data.dimension));
    if (!seen.insert(r.ID).second) {
      return base::Fail(Invalid("chromadb: duplicate id " + base::text::Quote(r.ID) + " in request"));
    }
    if (!replace && data.records.contains(r.ID)) {
      return base::Fail(base::Error("chromadb: document " + base::text::Quote(r.ID) + " already exists",
                                    base::ErrorKind::kExists));
    }
    pending.push_back(std::move(r));
  }
  for (Record& r : pending) {
    // The id is copied before the record is moved, since the move takes r.ID along with it.
    std::string id = r.ID;
    data.records.insert_or_assign(std::move(id), std::move(r));
  }
  return {};
}

base::Result<void> Collection::Add(const std::vector<Record>& records) const {
  return db_->write(name_, records, /*replace=*/false);
}

base::Result<size_t> Collection::Count() const {
  // A shared lock lets counts run side by side while still excluding writers.
  std::shared_lock lock(db_->mu_);
  auto it = db_->collections_.find(name_);
  if (it == db_->collections_.end()) {
    return base::Fail(collectionNotFound(name_));
  }
  return it->second.records.size();
}

}  // namespace talmo::chromadb
