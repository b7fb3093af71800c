// The pod's read side of the vector document store: it loads the "talmo.chromadb.v1" database
// that the program saved beside the pod (with the program's checks and messages), lists
// collections and records, and ranks a collection's records against a text by cosine similarity
// of the hashing embedder's vectors.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common.h"
#include "internal/jsonlite/json.h"

namespace talmo::rerori::chromadb {

struct Record {
  std::string id;
  std::string document;
  std::vector<float> embedding;
  jsonlite::Value metadata;  // an object, or null when absent
};

struct Collection {
  std::string name;
  int dimension = 0;
  std::map<std::string, Record> records;  // by id, byte order
};

struct Match {
  double distance = 0;  // 1 - cosine similarity: 0 for the same direction, 2 for opposite
  const Record* record = nullptr;
};

class Store {
 public:
  // The database in `data` ("talmo.chromadb.v1").
  static Result<Store> Load(std::string_view data);

  const std::map<std::string, Collection>& Collections() const { return collections_; }
  size_t DocumentCount() const;
  // The collection, or "chromadb: collection not found: <name>".
  Result<const Collection*> Find(std::string_view name) const;
  // The `limit` records of a collection nearest to `text` (embedded with the collection's
  // dimension), nearest first, equal distances by id; `keep` filters records when given.
  Result<std::vector<Match>> Query(std::string_view collection, std::string_view text, size_t limit,
                                   const std::function<bool(const Record&)>& keep = nullptr) const;

 private:
  std::map<std::string, Collection> collections_;
};

}  // namespace talmo::rerori::chromadb
