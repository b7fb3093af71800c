#include "beads/bead.h"

namespace talmo::beads {

namespace json = base::json;

std::string Bead::TypeName() const { return Type.empty() ? IssueType : Type; }

namespace {

// The wrapper object the tool may answer with. Only ever read: it is the tool's form, not ours.
struct Answer {
  std::optional<std::vector<Bead>> beads;
  std::optional<std::vector<Bead>> issues;
  std::optional<std::vector<Bead>> data;
  std::optional<Bead> issue;
};

template <class IO>
void mapping(IO& io, Answer& a) {
  io.record("bd answer", json::read_only);
  io.member("beads", a.beads);
  io.member("issues", a.issues);
  io.member("data", a.data);
  io.member("issue", a.issue);
}

// The items of a wrapper object: the first list present (even empty), else the one item;
// nullopt when the object does not fit that shape.
std::optional<std::vector<Bead>> FromAnswer(const json::Value& v) {
  Answer a;
  if (!json::DecodeJSON(v, a)) return std::nullopt;
  for (auto* list : {&a.beads, &a.issues, &a.data}) {
    if (*list) return std::move(**list);
  }
  if (a.issue) return std::vector<Bead>{std::move(*a.issue)};
  return std::nullopt;
}

}  // namespace

base::Result<Bead> DecodeBead(const json::Value& v) {
  Bead b;
  TALMO_TRY(json::DecodeJSON(v, b));
  return b;
}

base::Result<std::vector<Bead>> parseBeads(std::string_view output) {
  auto parsed = json::Parse(output);
  if (parsed) {
    const json::Value& v = *parsed;
    if (v.is_array() || v.is_null()) {
      std::vector<Bead> list;
      if (json::DecodeJSON(v, list)) return list;
    } else if (v.is_object()) {
      if (auto list = FromAnswer(v)) return std::move(*list);
      if (auto b = DecodeBead(v); b && !b->ID.empty()) return std::vector<Bead>{std::move(*b)};
    }
  }
  return base::Fail("bd returned neither a bead array nor bead object", base::ErrorKind::kInvalid);
}

}  // namespace talmo::beads
