/*
 * Writes JSON values as text and checks hashes built on that text. Write walks a value
 * recursively, handing strings to Text and floats to Float; Compact and Indented are that same
 * walk without and with an indent. EventHash assembles its record with the same writers, and
 * ChainFault feeds each recomputed hash into the check of the next event. The two root functions
 * fold a list pairwise in list order, one over digest texts, the other over raw digest bytes.
 * Nothing is kept between calls, so a changed escape, digit form or member order changes the
 * digests.
 */
#include "support/proof_judge.h"

#include <charconv>
#include <cmath>
#include <map>

#include "base/crypto.h"

namespace talmo::testsupport::judge {

using base::json::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Length of the valid UTF-8 sequence at `s[i]`, 0 when the byte starts none.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the text counts as invalid; this also keeps the loop below
  // from reading past `s`.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: C0 80 decodes
  // to 0, below 0x80. Surrogates fail in the next test: ED A0 80 decodes to 0xD800.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void Text(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(s, i);
      if (n == 0) {
        // Only one byte is skipped, so each bad byte gets its own escape: E2 80 before a quote
        // gives two. A valid U+FFFD in the input takes the path below and stays as raw bytes.
        out += "\\ufffd";
        ++i;
        continue;
      }
      const std::string_view seq = s.substr(i, n);
      if (seq == "\xE2\x80\xA8") out += "\\u2028";
      else if (seq == "\xE2\x80\xA9") out += "\\u2029";
      else out += seq;
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// A floating number as the records write it: shortest digits, plain between 1e-6 and 1e21,
// else an exponent without leading zeros.
void Float(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  // No precision is given, so to_chars picks the shortest digits that read back as the same
  // double. Limiting fixed form to the plain range also keeps the text well within `buf`.
  auto r = std::to_chars(buf, buf + sizeof buf, d, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (!plain) {
    const size_t e = s.find('e');
    // The exponent starts after 'e' and its sign. to_chars writes at least two exponent digits, so
    // 1e-07 becomes 1e-7, while 1e+21 stays as it is.
    std::string exp = s.substr(e + 2);
    while (exp.size() > 1 && exp.front() == '0') exp.erase(0, 1);
    s = s.substr(0, e + 2) + exp;
  }
  out += s;
}

// A null `indent` selects the compact form and turns `line` into a no-op. `depth` is the level of
// the brackets, so members go one level deeper and the closing bracket returns to `depth`.
void Write(std::string& out, const Value& v, const std::string* indent, int depth) {
  const auto line = [&](int d) {
    if (indent == nullptr) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += *indent;
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, m] : v.items()) {
      if (!first) out += ',';
      first = false;
      line(depth + 1);
      Text(out, k);
      out += indent ? ": " : ":";
      Write(out, m, indent, depth + 1);
    }
    line(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      line(depth + 1);
      Write(out, v[i], indent, depth + 1);
    }
    line(depth);
    out += ']';
  } else if (v.is_string()) {
    Text(out, v.get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_unsigned()) {
    // Tested before the signed case so that values above the int64_t maximum keep their digits.
    out += std::to_string(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else if (v.is_number_float()) {
    Float(out, v.get<double>());
  } else {
    out += "null";
  }
}

// The result points into `obj`, so use it only while `obj` lives unchanged. Null means no such
// key, or not an object.
const Value* Get(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Absent and non-string members both read as empty, which lets ChainFault accept a first event
// without "prev_hash".
std::string TextOf(const Value* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

}  // namespace

std::string DigestText(std::string_view bytes) {
  const auto d = base::crypto::Sha256Sum(bytes);
  return "sha256:" + Hex(d.data(), d.size());
}

std::string Compact(const Value& v) {
  std::string out;
  Write(out, v, nullptr, 0);
  return out;
}

std::string Indented(const Value& v) {
  std::string out;
  const std::string indent = "  ";
  Write(out, v, &indent, 0);
  return out;
}

bool SameCanonical(std::string_view want, std::string_view got) {
  size_t i = 0, j = 0;
  while (i < want.size() && j < got.size()) {
    if (want[i] == got[j]) {
      // Raw bytes are compared first. The escape branch then moves the cursors by different
      // amounts, three bytes in `want` and six in `got`. It works one way only: an escape in
      // `want` does not match raw U+FFFD in `got`.
      ++i, ++j;
    } else if (want.substr(i, 3) == "\xEF\xBF\xBD" && got.substr(j, 6) == "\\ufffd") {
      i += 3, j += 6;
    } else {
      return false;
    }
  }
  return i == want.size() && j == got.size();
}

// The members are written in a fixed order, whatever their order in `event`. The event's own
// "hash" and "prev_hash" are not read; the link comes from `prev` alone.
std::string EventHash(const Value& event, std::string_view prev) {
  // The hashed record: index, timestamp, type, the payload unless empty, the previous hash unless empty.
  std::string out = "{\"index\":";
  const Value* index = Get(event, "index");
  out += index != nullptr ? Compact(*index) : "0";
  out += ",\"timestamp\":";
  Text(out, TextOf(Get(event, "timestamp")));
  out += ",\"type\":";
  Text(out, TextOf(Get(event, "type")));
  if (const Value* p = Get(event, "payload")) {
    out += ",\"payload\":";
    Write(out, *p, nullptr, 0);
  }
  if (!prev.empty()) {
    out += ",\"prev_hash\":";
    Text(out, prev);
  }
  out += '}';
  return DigestText(out);
}

std::optional<std::string> ChainFault(const Value* events, std::string_view root) {
  // Hash of the last accepted event, empty before the first. With no events it stays empty, so
  // only an empty `root` matches.
  std::string running;
  if (events != nullptr && events->is_array()) {
    for (size_t n = 0; n < events->size(); ++n) {
      const Value& e = (*events)[n];
      const Value* index = Get(e, "index");
      if (index == nullptr || !index->is_number_integer() || index->get<int64_t>() != static_cast<int64_t>(n)) {
        return "event_index: event index mismatch at position " + std::to_string(n);
      }
      if (TextOf(Get(e, "prev_hash")) != running) return "hash_chain: broken prev-hash link at event " + std::to_string(n);
      // Recomputed from the content, so an edited event is caught here even when its links still
      // agree.
      const std::string hash = EventHash(e, running);
      if (TextOf(Get(e, "hash")) != hash) return "hash_chain: event hash mismatch at event " + std::to_string(n);
      running = hash;
    }
  }
  if (running != root) return "hash_chain: event-log root mismatch: got " + running + " want " + std::string(root);
  return std::nullopt;
}

std::string MerkleRoot(std::vector<std::string> leaves) {
  if (leaves.empty()) return DigestText("");
  for (auto& l : leaves) {
    // Bare digests gain the prefix before joining, so both spellings give the same root. A single
    // leaf is returned after this step without being hashed again.
    if (!(l.size() > 7 && l.starts_with("sha256:"))) l = "sha256:" + l;
  }
  while (leaves.size() > 1) {
    // The last entry is doubled so that the loop below always finds a pair: A, B, C become H(A|B)
    // and H(C|C), then one root.
    if (leaves.size() % 2 == 1) leaves.push_back(leaves.back());
    std::vector<std::string> next;
    for (size_t i = 0; i < leaves.size(); i += 2) next.push_back(DigestText(leaves[i] + "|" + leaves[i + 1]));
    leaves = std::move(next);
  }
  return leaves.front();
}

std::optional<std::string> StorageRoot(const Value& objects) {
  if (!objects.is_array() || objects.empty()) return std::nullopt;
  std::vector<std::string> nodes;
  std::map<std::string, bool> seen;
  for (const Value& o : objects) {
    std::string cid = TextOf(Get(o, "cid"));
    while (!cid.empty() && std::isspace(static_cast<unsigned char>(cid.front()))) cid.erase(0, 1);
    while (!cid.empty() && std::isspace(static_cast<unsigned char>(cid.back()))) cid.pop_back();
    for (char& c : cid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Value* size = Get(o, "size");
    // 71 is the 7-character prefix plus 64 digits. Trimming and lower-casing come first, so two
    // spellings of one cid count as duplicates, and a duplicate voids the whole list. The null
    // test on `size` must precede its uses.
    if (cid.size() != 71 || !cid.starts_with("sha256:") ||
        cid.find_first_not_of("0123456789abcdef", 7) != std::string::npos || size == nullptr ||
        !size->is_number_integer() || size->get<int64_t>() < 0 || seen[cid]) {
      return std::nullopt;
    }
    seen[cid] = true;
    const auto leaf = base::crypto::Sha256Sum(cid + "\n" + std::to_string(size->get<int64_t>()));
    // Nodes hold the 32 raw digest bytes, not hex text, and parents hash them joined without a
    // separator. Unlike in MerkleRoot, even a single object is hashed once.
    nodes.emplace_back(reinterpret_cast<const char*>(leaf.data()), leaf.size());
  }
  while (nodes.size() > 1) {
    std::vector<std::string> next;
    for (size_t i = 0; i < nodes.size(); i += 2) {
      // An odd last node is paired with itself.
      const std::string& right = i + 1 < nodes.size() ? nodes[i + 1] : nodes[i];
      const auto parent = base::crypto::Sha256Sum(nodes[i] + right);
      next.emplace_back(reinterpret_cast<const char*>(parent.data()), parent.size());
    }
    nodes = std::move(next);
  }
  return "sha256:" + Hex(reinterpret_cast<const uint8_t*>(nodes.front().data()), nodes.front().size());
}

}  // namespace talmo::testsupport::judge
