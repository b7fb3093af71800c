/*
 * Turns configuration text into one nested object tree, with the parser chosen by file extension.
 * TOML and YAML are first read by their libraries and then converted node by node; dotenv pairs
 * become a flat object, and properties, HCL and INI go to parsers of their own. Failures travel as
 * results, so the exceptions of the TOML and YAML libraries are caught here and reworded with the
 * format's name. Both of those formats also get limits of their own against input that nests too
 * deeply or expands too far.
 */
#include "globalconfig/config_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <toml++/toml.h>

#include "globalconfig/dotenv.h"
#include "globalconfig/hcl_format.h"
#include "globalconfig/ini_format.h"
#include "globalconfig/key_tree.h"
#include "globalconfig/properties_format.h"

namespace talmo::globalconfig {

namespace {

using json = base::json::Value;

base::Error Invalid(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kInvalid);
}

// Lists and bare scalars are refused because callers are promised an object. A document that holds
// nothing but a null passes as an empty object too.
base::Result<json> RequireObject(json v, std::string_view format) {
  if (v.is_null()) return json::object();  // an empty document
  if (!v.is_object()) return base::Fail(Invalid(fmt::format("{} document is not a table of keys", format)));
  return v;
}

// ---- JSON

base::Result<json> ParseJson(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  // Stricter than RequireObject: a JSON text of just null is an error here, not an empty
  // configuration.
  if (!parsed->is_object()) return base::Fail(Invalid("json document is not an object"));
  return std::move(*parsed);
}

// ---- TOML

json FromToml(const toml::node& node) {
  if (const toml::table* t = node.as_table()) {
    json obj = json::object();
    for (const auto& [key, child] : *t) obj[std::string(key.str())] = FromToml(child);
    return obj;
  }
  if (const toml::array* a = node.as_array()) {
    json arr = json::array();
    for (const toml::node& child : *a) arr.push_back(FromToml(child));
    return arr;
  }
  // value_exact matches only the node's own type and converts nothing, so the integer 1 cannot
  // come out as 1.0 or as text.
  if (auto s = node.value_exact<std::string>()) return *s;
  if (auto i = node.value_exact<int64_t>()) return *i;
  if (auto d = node.value_exact<double>()) return *d;
  if (auto b = node.value_exact<bool>()) return *b;
  // Dates and times are kept in their RFC 3339 text.
  std::ostringstream out;
  if (auto dt = node.value_exact<toml::date_time>()) out << *dt;
  else if (auto date = node.value_exact<toml::date>()) out << *date;
  else if (auto time = node.value_exact<toml::time>()) out << *time;
  // A date such as 1979-05-27 becomes the string "1979-05-27"; after this point it cannot be told
  // from quoted text.
  return out.str();
}

// The line of the first dotted key in `text` with more than kMaxKeyDepth parts, or 0. The TOML
// library builds and frees such tables recursively and runs out of stack on a long enough key,
// so those are refused before it sees them. Dots are counted outside strings and comments
// between the characters that end a key; no valid value has more than one dot there.
size_t TomlKeyTooDeep(std::string_view text) {
  size_t line = 1, dots = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      // Skip the string, multi-line forms included; only basic strings have escapes.
      std::string_view close = text.substr(i, 3) == std::string(3, c) ? text.substr(i, 3) : text.substr(i, 1);
      // For an opening """ the view close has three characters, otherwise one. An empty string ""
      // is closed by its second quote at once.
      size_t j = i + close.size();
      while (j < text.size() && text.substr(j, close.size()) != close) {
        // Stepping onto the escaped character keeps \" from closing the string, and an escaped
        // line break is still counted below.
        if (c == '"' && text[j] == '\\' && j + 1 < text.size()) ++j;
        if (text[j] == '\n') ++line;
        ++j;
      }
      size_t end = std::min(j + close.size(), text.size());
      // A multi-line string may end in up to two quotes of its own before the delimiter.
      if (close.size() == 3) {
        while (end < text.size() && end < j + 5 && text[end] == c) ++end;
      }
      // The loop's own ++i then lands on the first character after the string. An unclosed string
      // ends the scan here and is left for the library to report.
      i = end - 1;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '.') {
      // n dots separate n + 1 parts, so reaching kMaxKeyDepth dots already means one part too
      // many.
      if (++dots >= kMaxKeyDepth) return line;
    } else if (c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '\n') {
      dots = 0;
      if (c == '\n') ++line;
    }
  }
  return 0;
}

base::Result<json> ParseToml(std::string_view text) {
  // Must come before toml::parse, which would already have built the deep tables. Zero means no
  // such key, since lines count from 1.
  if (size_t line = TomlKeyTooDeep(text)) {
    return base::Fail(Invalid(fmt::format("toml: line {}: nesting too deep", line)));
  }
#if TOML_EXCEPTIONS
  try {
    toml::table table = toml::parse(text);
    return FromToml(table);
  } catch (const toml::parse_error& err) {
    return base::Fail(Invalid(fmt::format("toml: line {}, column {}: {}", err.source().begin.line,
                                          err.source().begin.column, err.description())));
  }
#else
  // Without exceptions the parse result holds either the table or the error; both branches give
  // the same message for the same error.
  toml::parse_result result = toml::parse(text);
  if (!result) {
    const auto& err = result.error();
    return base::Fail(Invalid(fmt::format("toml: line {}, column {}: {}", err.source().begin.line,
                                          err.source().begin.column, err.description())));
  }
  return FromToml(result.table());
#endif
}

// ---- YAML

bool IsDecimalInt(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.size() > 1 && s.front() == '0') return false;  // "007" reads as text, not a number
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads decimal, 0x, 0o and 0b integers with an optional sign: "0x1F" gives 31 and "-0o17" gives
// -15. No value means "not an integer of 64 bits", and YamlScalar then tries the text as a float.
// A decimal 18446744073709551616 therefore becomes a double, while a hex number that large ends as
// text.
std::optional<json> YamlInt(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) base = 8;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) base = 2;
  else if (!IsDecimalInt(s)) return std::nullopt;
  if (base != 10) body.remove_prefix(2);
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive one, so a magnitude of
    // 9223372036854775808 is still allowed. Subtracting from zero in unsigned arithmetic wraps to
    // the right bit pattern, where negating a signed value could overflow.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return json(static_cast<int64_t>(0 - mag));
  }
  // Magnitudes from 2^63 up to 2^64 - 1 stay exact as unsigned integers.
  if (mag > static_cast<uint64_t>(INT64_MAX)) return json(mag);
  return json(static_cast<int64_t>(mag));
}

// The shape is checked by hand before from_chars sees the text, because from_chars would also
// accept words such as "inf" and "nan", which are plain text in YAML without their leading dot.
std::optional<json> YamlFloat(std::string_view s) {
  static const char* const kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const char* const kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  for (const char* w : kInf) if (s == w) return json(INFINITY);
  for (const char* w : kNegInf) if (s == w) return json(-INFINITY);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json(NAN);
  // [-+]? ( \.[0-9]+ | [0-9]+ (\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++int_digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++frac_digits; }
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  // The index steps over a sign to the first digit. "-0.5" has a single integer digit and passes,
  // "00.5" does not.
  if (int_digits > 1 && s[s.front() == '-' || s.front() == '+' ? 1 : 0] == '0') {
    return std::nullopt;  // "007" reads as text, as in YamlInt
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars accepts a leading minus but not a leading plus.
  std::string_view f = s.front() == '+' ? s.substr(1) : s;
  double d = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
  // A number beyond the range of a double, such as 1e999, has the right shape but fails here and
  // stays text.
  if (ec != std::errc() || p != f.data() + f.size()) return std::nullopt;
  return json(d);
}

// Plain scalars that are clearly booleans or numbers get those types; everything else is text.
json YamlScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  // Has to be tested before the guesses below, or a quoted "true" or "42" would lose its text
  // type.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;  // quoted or explicitly text
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers go first because YamlFloat also accepts "3" and would turn it into a double.
  if (auto i = YamlInt(s)) return *i;
  if (auto d = YamlFloat(s)) return *d;
  return s;
}

// Aliases let a short document name the same node many times over ("billion laughs"); each use
// is copied into the tree, so the copies are counted against this many values.
constexpr size_t kMaxYamlValues = 1'000'000;

// `values` is one counter shared by the whole recursion, and it rises for containers as well as
// scalars. The root has depth 0. An error from any child ends the walk and is passed up unchanged.
base::Result<json> FromYaml(const YAML::Node& node, int depth, size_t& values) {
  if (depth > static_cast<int>(kMaxKeyDepth)) return base::Fail(Invalid("yaml: nesting too deep"));
  if (++values > kMaxYamlValues) return base::Fail(Invalid("yaml: too many values"));
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) {
          // The library counts lines from 0.
          return base::Fail(Invalid(fmt::format("yaml: line {}: mapping key is not a scalar",
                                                entry.first.Mark().line + 1)));
        }
        auto child = FromYaml(entry.second, depth + 1, values);
        if (!child) return child;
        // The key is taken as its raw text, not through YamlScalar, so the keys 1 and true become
        // "1" and "true". A key that comes again replaces the earlier value.
        obj[entry.first.Scalar()] = std::move(*child);
      }
      return obj;
    }
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : node) {
        auto child = FromYaml(item, depth + 1, values);
        if (!child) return child;
        arr.push_back(std::move(*child));
      }
      return arr;
    }
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json(nullptr);
  }
  return json(nullptr);
}

base::Result<json> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    size_t values = 0;
    auto tree = FromYaml(root, 0, values);
    if (!tree) return tree;
    return RequireObject(std::move(*tree), "yaml");
  } catch (const YAML::Exception& err) {
    return base::Fail(Invalid(fmt::format("yaml: {}", err.what())));
  }
}

// ---- dotenv

base::Result<json> ParseDotEnvConfig(std::string_view text) {
  auto pairs = ParseDotEnv(text);
  if (!pairs) return base::Fail(pairs.error());
  json obj = json::object();
  // Pairs are stored in file order, so the last of several equal keys wins. A dotted key such as
  // A.B stays one member name and is not split into levels.
  for (auto& [key, value] : *pairs) obj[key] = std::move(value);
  return obj;
}

}  // namespace

// Keep this list in step with the branches of ParseConfig: an extension added only here would pass
// IsSupportedExtension and then fail as unsupported. The reference stays valid because the vector
// is a function-local static.
const std::vector<std::string>& SupportedExtensions() {
  static const std::vector<std::string> kExtensions = {
      "json", "toml", "yaml", "yml", "properties", "props", "prop",
      "hcl",  "tfvars", "dotenv", "env", "ini"};
  return kExtensions;
}

bool IsSupportedExtension(std::string_view ext) {
  std::string lower = LowerKey(ext);
  const auto& all = SupportedExtensions();
  return std::find(all.begin(), all.end(), lower) != all.end();
}

base::Result<base::json::Value> ParseConfig(std::string_view ext, std::string_view text) {
  std::string e = LowerKey(ext);
  if (e == "json") return ParseJson(text);
  if (e == "toml") return ParseToml(text);
  if (e == "yaml" || e == "yml") return ParseYaml(text);
  if (e == "properties" || e == "props" || e == "prop") return ParseProperties(text);
  if (e == "hcl" || e == "tfvars") return ParseHcl(text);
  if (e == "dotenv" || e == "env") return ParseDotEnvConfig(text);
  if (e == "ini") return ParseIni(text);
  // Quotes the extension as the caller gave it, not in the form used for the comparisons.
  return base::Fail(base::Error(fmt::format("Unsupported Config Type \"{}\"", ext),
                                base::ErrorKind::kUnsupported));
}

}  // namespace talmo::globalconfig
