// One work item ("bead") as the work-graph tool `bd` reports it, and the reader of the tool's JSON
// answers, which come as a bare array, a wrapper object or a single item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"

namespace talmo::beads {

struct Bead {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string IssueType;
  std::string Status;  // "closed" is the one value we interpret

  // Type when set, else IssueType (the tool has used both keys over time).
  std::string TypeName() const;

  bool operator==(const Bead&) const = default;
};

// The tool's key order, empty optional members left out.
template <class IO>
void mapping(IO& io, Bead& b) {
  namespace json = base::json;
  io.record("bead");
  io.member("id", b.ID);
  io.member("title", b.Title);
  io.member("description", b.Description, json::omit_empty);
  io.member("type", b.Type, json::omit_empty);
  io.member("issue_type", b.IssueType, json::omit_empty);
  io.member("status", b.Status, json::omit_empty);
}

// Decodes one item; keys match exactly or ignoring ASCII case, unknown keys are ignored, null
// (the item or a member) stays empty, any other non-string member is an error.
base::Result<Bead> DecodeBead(const base::json::Value& v);

// Reads the tool's whole standard output: an array of items; an object with "beads", "issues",
// "data" (arrays, first present wins) or "issue" (one item); a single item with a non-empty id.
// Anything else: "bd returned neither a bead array nor bead object".
base::Result<std::vector<Bead>> parseBeads(std::string_view output);

}  // namespace talmo::beads
