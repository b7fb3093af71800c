// Checks shared by the in-memory operations and the loader.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "chromadb/database.h"

namespace talmo::chromadb {

// The trimmed name must be non-empty and hold no backslash, slash or zero character.
base::Result<void> validateCollectionName(std::string_view name);
// Id not blank, embedding exactly `dimension` long, every value finite.
base::Result<void> validateRecord(const Record& r, int dimension);
// "chromadb: collection not found: <name>", coded kErrCollectionNotFound.
base::Error collectionNotFound(const std::string& name);

}  // namespace talmo::chromadb
