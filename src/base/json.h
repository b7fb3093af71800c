// JSON reading and the exact writing forms the program's files and hashes depend on.
//
// Parsing goes into nlohmann::ordered_json (member order kept). Writing never uses nlohmann's
// dump(): Writer produces the compact form (no white space, "<" ">" "&" U+2028 U+2029 escaped as
// \u003c \u003e \u0026 \u2028 \u2029, other controls as \n \r \t \b \f or \u00xx, invalid UTF-8
// bytes as \ufffd, "/" unescaped) and the indented form (two blanks a level). Numbers use Go's
// float forms. Records write themselves member by member through Writer, so member order and
// omit-when-empty stay explicit in each record's to_json.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace talmo::base::json {

using Value = nlohmann::ordered_json;

// Parses a whole document (trailing white space allowed, nothing else). Reads strings the way
// Go's decoder does: each byte that is not valid UTF-8 and each unpaired surrogate escape becomes
// U+FFFD. Syntax errors carry Go's texts ("unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value"); nesting deeper than 10000 fails ("exceeded max depth").
Result<Value> Parse(std::string_view text);

// True when `text` is one valid JSON document (Go's json.Valid: string bytes are not checked
// for UTF-8).
bool Valid(std::string_view text);

// Streaming writer. Keys and values are written in call order; commas and colons are automatic.
class Writer {
 public:
  // indent empty: compact form. Otherwise each level indented by `indent` ("  " for files),
  // "prefix" precedes each new line (Go's MarshalIndent prefix; normally empty).
  explicit Writer(std::string indent = "", std::string prefix = "");

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);  // Go's encoding/json float64 form; NaN/Inf make Ok() false
  Writer& Bool(bool v);
  Writer& Null();
  // Embedded raw JSON: validated, white space outside strings removed, HTML characters escaped
  // (re-indented in the indented form). Invalid JSON (including empty) makes Ok() false.
  Writer& Raw(std::string_view raw_json);
  // A parsed value: objects in their member order.
  Writer& Value(const json::Value& v);
  // A parsed value with object keys sorted bytewise at every level (Go's map form).
  Writer& SortedValue(const json::Value& v);

  // Convenience for records: Key(k) then the value; the *IfNotEmpty forms skip empty values.
  Writer& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  Writer& MemberIfNotEmpty(std::string_view k, std::string_view v) {
    return v.empty() ? *this : Key(k).String(v);
  }
  // A list of strings as an array ("[]" when empty).
  Writer& Strings(const std::vector<std::string>& list) {
    BeginArray();
    for (const auto& s : list) String(s);
    return EndArray();
  }
  Writer& StringsIfNotEmpty(std::string_view k, const std::vector<std::string>& list) {
    return list.empty() ? *this : Key(k).Strings(list);
  }
  // A map of strings as an object, in the map's (ascending) key order; left out when empty.
  Writer& StringMapIfNotEmpty(std::string_view k, const std::map<std::string, std::string>& m) {
    if (m.empty()) return *this;
    Key(k).BeginObject();
    for (const auto& [key, value] : m) Member(key, value);
    return EndObject();
  }

  bool Ok() const { return error_.empty(); }
  const std::string& ErrorText() const { return error_; }
  // The bytes written so far.
  const std::string& str() const { return out_; }
  // The bytes, or the first encoding error.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void NewLine();
  std::string out_;
  std::string indent_;
  std::string prefix_;
  std::string error_;
  std::string stack_;  // 'o' / 'a' per open container, upper-case once it has a member
  bool after_key_ = false;
};

// Appends `s` as a JSON string (with quotes) to `out`, escaped as described above.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Go's float64 text in JSON: shortest round-trip digits, 'f' form for 1e-6 <= |v| < 1e21, else
// the 'e' form with a leading zero dropped from negative exponents ("1e+21", "1e-7"). NaN and
// infinities (which JSON cannot hold) come back as "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// Go's json.Compact with HTML escaping: removes white space outside strings; fails on invalid JSON.
Result<std::string> Compact(std::string_view raw);
// The same, appended to `out` in one validating pass so callers can reuse one buffer; on failure
// `out` is left as it was.
Result<void> AppendCompact(std::string& out, std::string_view raw);
// Go's json.Indent of valid JSON with the given prefix and indent.
Result<std::string> Indent(std::string_view raw, std::string_view prefix, std::string_view indent);

// Whole-value helpers over Writer.
std::string Marshal(const Value& v);        // compact, member order kept
std::string MarshalSorted(const Value& v);  // compact, keys sorted
std::string MarshalIndent(const Value& v, std::string_view indent = "  ");

// Lenient member lookup used when decoding replies: exact key first, else the first key equal
// ignoring ASCII case. Returns nullptr when absent or when `obj` is not an object.
const Value* FindMember(const Value& obj, std::string_view key);

}  // namespace talmo::base::json
