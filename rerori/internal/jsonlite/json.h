// A small JSON reader and compact writer for the pod module, which carries none of the program's
// libraries. The reader keeps member order and each number's text (so a float is converted once,
// straight from its decimal form); its failures read like Go's decoder ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value"). The writer escapes "<", ">" and
// "&" like the program's own compact form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common.h"

namespace talmo::rerori::jsonlite {

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Member by exact key, else the first whose key matches ignoring ASCII case (as Go's decoder
  // matches struct fields); nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  // "string", "number", "bool", "array", "object" or "null", for messages.
  std::string_view KindName() const;
};

// One whole document; trailing white space is allowed, anything else is an error.
Result<Value> Parse(std::string_view text);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Raw(std::string_view json);  // already compact JSON
  const std::string& str() const { return out_; }

 private:
  void Comma();
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace talmo::rerori::jsonlite
