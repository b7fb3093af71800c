#include "beads/bead.h"

namespace talmo::beads {

namespace json = base::json;

std::string Bead::TypeName() const { return Type.empty() ? IssueType : Type; }

void to_json(json::Writer& w, const Bead& b) {
  w.BeginObject()
      .Member("id", b.ID)
      .Member("title", b.Title)
      .MemberIfNotEmpty("description", b.Description)
      .MemberIfNotEmpty("type", b.Type)
      .MemberIfNotEmpty("issue_type", b.IssueType)
      .MemberIfNotEmpty("status", b.Status)
      .EndObject();
}

namespace {

base::Error NotABead(std::string what) {
  return base::Error("json: cannot decode " + what + " into a bead", base::ErrorKind::kInvalid);
}

// One item: null is an empty item, an object fills the string fields.
base::Result<Bead> DecodeItem(const json::Value& v) {
  Bead b;
  if (v.is_null()) return b;
  if (!v.is_object()) return base::Fail(NotABead(v.type_name()));
  struct Field {
    const char* key;
    std::string Bead::*member;
  };
  static constexpr Field kFields[] = {
      {"id", &Bead::ID},     {"title", &Bead::Title},           {"description", &Bead::Description},
      {"type", &Bead::Type}, {"issue_type", &Bead::IssueType}, {"status", &Bead::Status},
  };
  for (const Field& f : kFields) {
    const json::Value* m = json::FindMember(v, f.key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) {
      return base::Fail(NotABead(std::string(m->type_name()) + " member \"" + f.key + "\""));
    }
    b.*f.member = m->get<std::string>();
  }
  return b;
}

// An array of items; null counts as an empty array.
base::Result<std::vector<Bead>> DecodeList(const json::Value& v) {
  std::vector<Bead> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(NotABead(v.type_name()));
  out.reserve(v.size());
  for (const json::Value& item : v) {
    auto b = DecodeItem(item);
    if (!b) return base::Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

// The wrapper object; nullopt when the object does not fit that shape.
std::optional<std::vector<Bead>> DecodeWrapper(const json::Value& v) {
  std::optional<std::vector<Bead>> lists[3];
  static constexpr const char* kListKeys[] = {"beads", "issues", "data"};
  for (int i = 0; i < 3; ++i) {
    const json::Value* m = json::FindMember(v, kListKeys[i]);
    if (m == nullptr || m->is_null()) continue;
    auto list = DecodeList(*m);
    if (!list) return std::nullopt;
    lists[i] = std::move(*list);
  }
  std::optional<Bead> issue;
  if (const json::Value* m = json::FindMember(v, "issue"); m != nullptr && !m->is_null()) {
    auto b = DecodeItem(*m);
    if (!b) return std::nullopt;
    issue = std::move(*b);
  }
  for (auto& l : lists) {
    if (l) return std::move(*l);
  }
  if (issue) return std::vector<Bead>{std::move(*issue)};
  return std::nullopt;
}

}  // namespace

base::Result<Bead> DecodeBead(const json::Value& v) { return DecodeItem(v); }

base::Result<std::vector<Bead>> parseBeads(std::string_view output) {
  auto parsed = json::Parse(output);
  if (parsed) {
    const json::Value& v = *parsed;
    if (v.is_array() || v.is_null()) {
      if (auto list = DecodeList(v)) return list;
    } else if (v.is_object()) {
      if (auto list = DecodeWrapper(v)) return std::move(*list);
      if (auto b = DecodeItem(v); b && !b->ID.empty()) return std::vector<Bead>{std::move(*b)};
    }
  }
  return base::Fail("bd returned neither a bead array nor bead object", base::ErrorKind::kInvalid);
}

}  // namespace talmo::beads
