// The harness's user documentation: carried inside the program and copied into the "docs" folder
// of the harness home, so the system prompt can point the model at it and the user can read it.
// A copy that already matches is left alone; a changed or missing one is rewritten.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/resource.h"

namespace pellix::docs {

namespace base = talmo::base;

// One installed document: its name in the docs folder and the embedded file it comes from.
struct Document {
  std::string_view target;
  std::string_view embedded;
};
// The installed documents in ascending byte order of their target names. The embedded set also
// carries a provider guide and a portable-agent guide that are not installed.
std::span<const Document> InstalledDocuments();

// The folder the documents went to and, when something failed, why. The folder is given even
// on failure; documents written before the failure stay.
struct Installation {
  std::string dir;
  std::optional<base::Error> error;
};

// <home>/docs, where EnsureInstalled puts the documents.
std::string DocsDir(std::string_view home);

// Creates <home>/docs (0755, with parents) and writes each document whose copy is missing or
// differs (0644). Stops at the first failure.
Installation EnsureInstalled(std::string_view home);

namespace embedded {
// The documentation files carried in the program, named relative to the embedding folder.
std::span<const base::Resource> EmbeddedResources();
}  // namespace embedded

}  // namespace pellix::docs
