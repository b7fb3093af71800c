// Tests: the catalogue's active list replaced by the test's rows for the fixture's lifetime.
#pragma once

#include <string>
#include <vector>

#include "pellix/provider/catalog.h"

namespace pellix::modes::testing {

class ActiveModels {
 public:
  explicit ActiveModels(std::vector<provider::Model> rows) {
    // The current list passed in is ignored, so the rows replace it whole. The lambda holds its
    // own copy of them.
    provider::UpdateActive([rows](const std::vector<provider::Model>*) { return rows; });
  }
  ~ActiveModels() {
    // Leaves an empty list, not the one found before, so two of these must not overlap: the first
    // to end drops the other's rows.
    provider::UpdateActive([](const std::vector<provider::Model>*) { return std::vector<provider::Model>{}; });
  }
  // A copy's destructor would empty the list while the original is still in use.
  ActiveModels(const ActiveModels&) = delete;
  ActiveModels& operator=(const ActiveModels&) = delete;
};

inline provider::Model modelRow(std::string prov, std::string id, std::string name = "", bool reasoning = false,
                                bool speculative = false, std::string source = "catalog") {
  provider::Model m;
  m.provider = std::move(prov);
  m.id = std::move(id);
  // Reads m.id as the fallback name, so the id must be set first.
  m.display_name = name.empty() ? m.id : std::move(name);
  m.reasoning = reasoning;
  m.speculative = speculative;
  m.source = std::move(source);
  return m;
}

}  // namespace pellix::modes::testing
