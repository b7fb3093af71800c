#include "vuz_core/json_fields.h"

#include <cmath>

namespace talmo::vuz_core::fields {

namespace {

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips one JSON value of already validated text starting at `i` (no leading blanks); returns the
// index after it. Brackets are counted iteratively so deep nesting costs no stack.
size_t SkipValue(std::string_view s, size_t i) {
  size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
      ++i;
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (depth == 0) return i;  // end of the enclosing container: a scalar ended here
      --depth;
      ++i;
      if (depth == 0) return i;
      continue;
    }
    if (depth == 0 && (c == ',' || c == ':' || IsSpace(c))) return i;
    ++i;
  }
  return i;
}

}  // namespace

base::Error TypeError(std::string_view record, std::string_view key, const Value& got, std::string_view want) {
  return base::Error("json: cannot unmarshal " + std::string(TypeName(got)) + " into field " +
                         std::string(record) + "." + std::string(key) + " of type " + std::string(want),
                     base::ErrorKind::kInvalid);
}

base::Result<void> RequireObject(const Value& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return {};
  return base::Fail(base::Error("json: cannot unmarshal " + std::string(TypeName(v)) + " into " +
                                    std::string(record),
                                base::ErrorKind::kInvalid));
}

base::Result<void> String(const Value& obj, std::string_view record, std::string_view key, std::string& out) {
  const Value* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(TypeError(record, key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

base::Result<void> Int(const Value& obj, std::string_view record, std::string_view key, int64_t& out) {
  const Value* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return base::Fail(TypeError(record, key, *v, "int"));
}

base::Result<void> Double(const Value& obj, std::string_view record, std::string_view key, double& out) {
  const Value* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return base::Fail(TypeError(record, key, *v, "float64"));
  out = v->get<double>();
  return {};
}

base::Result<void> Bool(const Value& obj, std::string_view record, std::string_view key, bool& out) {
  const Value* v = base::json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return base::Fail(TypeError(record, key, *v, "bool"));
  out = v->get<bool>();
  return {};
}

base::Result<void> StringList(const Value& obj, std::string_view record, std::string_view key,
                              std::vector<std::string>& out) {
  return List(obj, record, key, out, [&](const Value& e) -> base::Result<std::string> {
    if (e.is_null()) return std::string();
    if (!e.is_string()) return base::Fail(TypeError(record, key, e, "string"));
    return e.get<std::string>();
  });
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  if (!base::json::Valid(text)) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> exact, folded;
  for (;;) {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == '}') break;
    size_t kstart = i;
    size_t kend = SkipValue(text, i);
    std::string_view quoted = text.substr(kstart, kend - kstart);
    std::string name;
    if (quoted.find('\\') == std::string_view::npos) {
      name = std::string(quoted.substr(1, quoted.size() - 2));
    } else if (auto parsed = base::json::Parse(quoted); parsed && parsed->is_string()) {
      name = parsed->get<std::string>();
    }
    i = kend;
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ':')) ++i;
    size_t vstart = i;
    size_t vend = SkipValue(text, i);
    std::string_view value = text.substr(vstart, vend - vstart);
    if (name == key) {
      exact = value;
    } else if (FoldEqual(name, key)) {
      folded = value;
    }
    i = vend;
  }
  return exact ? exact : folded;
}

std::optional<std::vector<std::string_view>> RawElements(std::string_view text) {
  if (!base::json::Valid(text)) return std::nullopt;
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> out;
  for (;;) {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] == ']') break;
    size_t end = SkipValue(text, i);
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace talmo::vuz_core::fields
