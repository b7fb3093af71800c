/*
 * Reads string values out of JSON text that may still be arriving, without parsing its structure.
 * A key is found by plain text search, then ValueAfter checks for an opening quote and DecodeFrom
 * decodes up to the closing quote or the end of the text. Nothing is remembered between calls, so
 * each one decodes the value again from its start.
 */
#include "pellix/tui/partial_json.h"

#include "base/text.h"

namespace pellix::tui {

namespace {

bool IsSkippable(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes a string value from just after its opening quote.
PartialField DecodeFrom(std::string_view s) {
  PartialField out;
  out.found = true;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      out.complete = true;
      return out;
    }
    if (c != '\\') {
      out.value.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return out;  // the escape has not arrived yet
    const char e = s[i + 1];
    switch (e) {
      case '"': out.value.push_back('"'); break;
      case '/': out.value.push_back('/'); break;
      case '\\': out.value.push_back('\\'); break;
      case 'b': out.value.push_back('\b'); break;
      case 'f': out.value.push_back('\f'); break;
      case 'n': out.value.push_back('\n'); break;
      case 'r': out.value.push_back('\r'); break;
      case 't': out.value.push_back('\t'); break;
      case 'u': {
        // The escape takes six characters. When fewer are there, the value so far is returned as
        // incomplete, without half an escape in it.
        if (i + 6 > s.size()) return out;
        const int cp = parseHex4(s.substr(i + 2, 4));
        if (cp < 0) return out;  // a broken escape ends the value for good
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          talmo::base::text::AppendRune(out.value, 0xFFFD);
        } else if (cp == 0) {
          out.value.push_back('\0');
        } else {
          talmo::base::text::AppendRune(out.value, static_cast<char32_t>(cp));
        }
        // This escape has moved past its own six characters, so `continue` skips the step of two
        // below.
        i += 6;
        continue;
      }
      default:
        // An unknown escape is kept as it stands: "\q" stays a backslash and a q.
        out.value.push_back('\\');
        out.value.push_back(e);
        break;
    }
    i += 2;
  }
  return out;
}

// The value after a key that ends at `pos`: skips white space, needs an opening quote.
PartialField ValueAfter(std::string_view raw, size_t pos) {
  while (pos < raw.size() && IsSkippable(raw[pos])) ++pos;
  // Not found covers both a value that is no string, such as a number, and one whose quote has yet
  // to come.
  if (pos >= raw.size() || raw[pos] != '"') return {};
  return DecodeFrom(raw.substr(pos + 1));
}

}  // namespace

// Four digits give at most 65535, so -1 cannot be mistaken for a value; "00e9" gives 14 * 16 + 9 =
// 233.
int parseHex4(std::string_view s) {
  if (s.size() != 4) return -1;
  int v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Takes the first match at any depth, and the colon must directly follow the key's closing quote.
PartialField ExtractPartialStringField(std::string_view raw, std::string_view field) {
  std::string key;
  key.reserve(field.size() + 3);
  key.push_back('"');
  key += field;
  key += "\":";
  const size_t hit = raw.find(key);
  if (hit == std::string_view::npos) return {};
  return ValueAfter(raw, hit + key.size());
}

PartialNewText ExtractLastNewText(std::string_view raw) {
  static constexpr std::string_view kKey = "\"newText\":";
  PartialNewText out;
  size_t last = std::string_view::npos;
  size_t from = 0;
  while (from + kKey.size() <= raw.size()) {
    const size_t hit = raw.find(kKey, from);
    if (hit == std::string_view::npos) break;
    // Keys are counted even before their value arrives, so `count` can be above zero while `found`
    // is false.
    ++out.count;
    last = hit;
    from = hit + kKey.size();
  }
  if (last == std::string_view::npos) return out;
  PartialField value = ValueAfter(raw, last + kKey.size());
  out.value = std::move(value.value);
  out.found = value.found;
  out.complete = value.complete;
  return out;
}

}  // namespace pellix::tui
