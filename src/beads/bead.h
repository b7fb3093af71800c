// One work item ("bead") as the work-graph tool `bd` reports it, and the reader of the tool's JSON
// answers, which come as a bare array, a wrapper object or a single item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace talmo::beads {

struct Bead {
  std::string ID;           // "id"
  std::string Title;        // "title"
  std::string Description;  // "description", left out when empty
  std::string Type;         // "type", left out when empty
  std::string IssueType;    // "issue_type", left out when empty
  std::string Status;       // "status", left out when empty; "closed" is the one value we interpret

  // Type when set, else IssueType (the tool has used both keys over time).
  std::string TypeName() const;

  bool operator==(const Bead&) const = default;
};

// Writes the item in the tool's key order, empty optional members left out.
void to_json(base::json::Writer& w, const Bead& b);

// Decodes one item; keys match exactly or ignoring ASCII case, unknown keys are ignored, null
// members stay empty, any other non-string member is an error.
base::Result<Bead> DecodeBead(const base::json::Value& v);

// Reads the tool's whole standard output: an array of items; an object with "beads", "issues",
// "data" (arrays, first present wins) or "issue" (one item); a single item with a non-empty id.
// Anything else: "bd returned neither a bead array nor bead object".
base::Result<std::vector<Bead>> parseBeads(std::string_view output);

}  // namespace talmo::beads
