// The vector document store: named collections of documents, each with a vector of 32-bit floats
// of the collection's dimension and a free-form metadata object. The whole database serialises to
// one compact JSON document ("talmo.chromadb.v1") and loads back from it; a file written by the
// store loads and serialises again to the same bytes. Records are only ever added; every record
// held is a private copy.
//
// One reader-writer lock per database: creating collections and adding records hold it
// exclusively (the embedder runs under it), serialising holds it shared. Handles may be used from
// several threads.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "chromadb/embedder.h"

namespace talmo::chromadb {

inline constexpr std::string_view kSchemaVersion = "talmo.chromadb.v1";

// Error code (base::Error::code()) of "chromadb: collection not found", the failure of an
// operation on a handle whose collection does not exist.
inline constexpr std::string_view kErrCollectionNotFound = "chromadb-collection-not-found";
inline constexpr std::string_view kErrCollectionNotFoundText = "chromadb: collection not found";

// Any JSON values by key; written with keys in byte order.
using Metadata = std::map<std::string, base::json::Value>;

struct Record {
  std::string ID;                // "id": unique in its collection, not blank
  std::string Document;          // "document"
  std::vector<float> Embedding;  // "embedding": empty on Add means "embed Document"
  chromadb::Metadata Metadata;           // "metadata", left out when empty
};

class Database;

// A handle on one collection by name; it holds no records itself.
class Collection {
 public:
  const std::string& Name() const { return name_; }
  // Adds the records, all or none. Insert only: an id already stored, or twice in the call,
  // fails. Records without an embedding get one from the database's embedder.
  base::Result<void> Add(const std::vector<Record>& records) const;
  // The number of records.
  base::Result<size_t> Count() const;

 private:
  friend class Database;
  Collection(std::shared_ptr<Database> db, std::string name) : db_(std::move(db)), name_(std::move(name)) {}
  std::shared_ptr<Database> db_;
  std::string name_;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Use New or Load.
  explicit Database(std::shared_ptr<const Embedder> embedder);

  // Creates an empty collection under `name` as given (checked trimmed); a dimension of zero or
  // below means the embedder's.
  base::Result<Collection> CreateCollection(std::string_view name, int dimension);

  // The persistent form: collections sorted by name, records by id, byte order.
  base::Result<std::string> MarshalBinary() const;
  // Where the persistent form goes, piece by piece.
  using Sink = std::function<base::Result<void>(std::string_view)>;
  // Writes a record's document (the JSON string, quotes included) to the sink itself, for a
  // document too large to hold: true when it did, false to have the record's own written.
  using DocumentWriter = std::function<base::Result<bool>(std::string_view collection, const Record&, const Sink&)>;
  // MarshalBinary's bytes handed to `out` record by record, each document by `document` when
  // given.
  base::Result<void> MarshalTo(const Sink& out, const DocumentWriter& document = nullptr) const;
  // Writes the persistent form to `path` through a temporary file in its directory (mode 0600)
  // that is flushed and renamed over it; the directory is made (0700) when missing.
  base::Result<void> Save(const std::filesystem::path& path) const;

  const Embedder& embedder() const { return *embedder_; }

 private:
  friend class Collection;
  friend base::Result<std::shared_ptr<Database>> Load(std::string_view, std::shared_ptr<const Embedder>);
  struct CollectionData {
    int dimension = 0;
    std::map<std::string, Record> records;
  };

  base::Result<void> write(const std::string& collection, const std::vector<Record>& records, bool replace);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Embedder> embedder_;
  std::map<std::string, CollectionData> collections_;
};

// An empty database; without an embedder, a HashEmbedder of 384 dimensions.
std::shared_ptr<Database> New(std::shared_ptr<const Embedder> embedder = nullptr);

// A database built from the persistent form in `data`; nothing is shared with the input.
base::Result<std::shared_ptr<Database>> Load(std::string_view data, std::shared_ptr<const Embedder> embedder = nullptr);

// The text Go's encoder gives a float32 in JSON: the shortest decimal that reads back to the same
// float, plain for magnitudes from 1e-6 up to 1e21, exponent form otherwise ("1e-7", "1e+21").
std::string FormatFloat32(float v);

}  // namespace talmo::chromadb
