/*
 * Turns saved JSON text into checked collections in memory and ranks one collection's records
 * against a text. Decode checks JSON types and fills a Parsed; Store::Load then applies the rules
 * on schema, names, dimensions and ids and moves the records into maps keyed by id. The first
 * failure ends the load. Query depends on those checks: it embeds the text at the collection's
 * dimension and scans the records one by one, with no index. Its matches point into the Store and
 * must not outlive it.
 */
#include "vuz/chromadb/store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "chromadb/hash_embed.h"
#include "internal/tee/sha256.h"

namespace talmo::rerori::chromadb {

namespace {

constexpr std::string_view kSchema = "talmo.chromadb.v1";

using jsonlite::Value;

std::string KindError(const Value& v, std::string_view field, std::string_view type) {
  std::string what(v.KindName());
  if (v.kind == Value::Kind::kNumber) what += " " + v.text;
  return "field \"" + std::string(field) + "\": json: cannot unmarshal " + what + " into value of type " +
         std::string(type);
}

// An absent or null field leaves `out` as it was, so the caller's default stands. For the schema
// version and the collection name that is the empty string, which Load then rejects.
Result<void> DecodeString(const Value& obj, std::string_view field, std::string& out) {
  const Value* v = obj.Find(field);
  if (v == nullptr || v->kind == Value::Kind::kNull) return {};
  if (v->kind != Value::Kind::kString) return Fail(KindError(*v, field, "string"));
  out = v->text;
  return {};
}

Result<void> DecodeInt(const Value& obj, std::string_view field, int& out) {
  const Value* v = obj.Find(field);
  if (v == nullptr || v->kind == Value::Kind::kNull) return {};
  if (v->kind != Value::Kind::kNumber) return Fail(KindError(*v, field, "int"));
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would be
  // blamed on this number.
  errno = 0;
  const long long n = std::strtoll(v->text.c_str(), &end, 10);
  // Parsing stops at the first character that is not a digit, so "3.0" and "1e2" leave `end` on
  // '.' and 'e' and are refused although their values are whole.
  if (*end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return Fail(KindError(*v, field, "int"));
  out = static_cast<int>(n);
  return {};
}

// Each number is read straight from its decimal text into a 32-bit float.
Result<void> DecodeEmbedding(const Value& obj, std::vector<float>& out) {
  const Value* v = obj.Find("embedding");
  if (v == nullptr || v->kind == Value::Kind::kNull) return {};
  if (v->kind != Value::Kind::kArray) return Fail(KindError(*v, "embedding", "list"));
  for (const Value& item : v->items) {
    if (item.kind != Value::Kind::kNumber) return Fail(KindError(item, "embedding", "float32"));
    errno = 0;
    const float f = std::strtof(item.text.c_str(), nullptr);
    // ERANGE can also mean too small for a float, and such values are kept: "1e-60" becomes 0 and
    // passes, while "1e39" becomes infinity and is refused.
    if (errno == ERANGE && std::isinf(f)) return Fail(KindError(item, "embedding", "float32"));
    out.push_back(f);
  }
  return {};
}

// A wrong kind sets `err` and still returns a non-null pointer, so callers must look at `err`
// before they use the result. Null with no error means absent or null, which Decode takes as an
// empty list.
const Value* List(const Value& obj, std::string_view field, std::string* err) {
  const Value* v = obj.Find(field);
  if (v == nullptr || v->kind == Value::Kind::kNull) return nullptr;
  if (v->kind != Value::Kind::kArray) *err = KindError(*v, field, "list");
  return v;
}

Result<void> ValidateName(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail("chromadb: collection name is required");
  // The explicit length 3 brings the NUL into the set, after the backslash and the slash; a view
  // built from the bare literal would end before it.
  if (trimmed.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return Fail("chromadb: invalid collection name " + Quote(trimmed));
  }
  return {};
}

// Expects a positive dimension, which Load checks first: a negative one would become a huge size_t
// in the comparison.
Result<void> ValidateRecord(const Record& r, int dimension) {
  if (TrimSpace(r.id).empty()) return Fail("chromadb: document id is required");
  if (r.embedding.size() != static_cast<size_t>(dimension)) {
    return Fail("chromadb: document " + Quote(r.id) + " dimension " + std::to_string(r.embedding.size()) +
                " does not match collection dimension " + std::to_string(dimension));
  }
  for (float v : r.embedding) {
    // A NaN in a record would give a NaN distance, which the sort in Query cannot order.
    if (!std::isfinite(v)) return Fail("chromadb: document " + Quote(r.id) + " contains a non-finite embedding");
  }
  return {};
}

// collections[i] and records[i] belong together, and Collection::records stays empty until Load
// fills it. The records are a plain list here because a map would swallow repeated ids before Load
// could report them.
struct Parsed {
  std::string schema;
  std::vector<Collection> collections;
  std::vector<std::vector<Record>> records;  // per collection, in file order
};

Result<Parsed> Decode(std::string_view data) {
  auto doc = jsonlite::Parse(data);
  if (!doc) return Fail(doc.error());
  Parsed p;
  // A bare null decodes to an empty Parsed; its missing schema then makes Load refuse it.
  if (doc->kind == Value::Kind::kNull) return p;
  if (doc->kind != Value::Kind::kObject) {
    return Fail("json: cannot unmarshal " + std::string(doc->KindName()) + " into value of type diskDatabase");
  }
  if (auto r = DecodeString(*doc, "schema_version", p.schema); !r) return Fail(r.error());
  std::string err;
  const Value* cols = List(*doc, "collections", &err);
  if (!err.empty()) return Fail(err);
  if (cols == nullptr) return p;
  for (const Value& c : cols->items) {
    Collection col;
    std::vector<Record> records;
    if (c.kind != Value::Kind::kObject && c.kind != Value::Kind::kNull) {
      return Fail("field \"collections\": json: cannot unmarshal " + std::string(c.KindName()) +
                  " into value of type diskCollection");
    }
    if (auto r = DecodeString(c, "name", col.name); !r) return Fail("field \"collections\": " + r.error());
    if (auto r = DecodeInt(c, "dimension", col.dimension); !r) return Fail("field \"collections\": " + r.error());
    const Value* recs = List(c, "records", &err);
    if (!err.empty()) return Fail("field \"collections\": " + err);
    if (recs != nullptr) {
      for (const Value& rv : recs->items) {
        Record rec;
        if (rv.kind != Value::Kind::kObject && rv.kind != Value::Kind::kNull) {
          return Fail("field \"collections\": field \"records\": json: cannot unmarshal " +
                      std::string(rv.KindName()) + " into value of type diskRecord");
        }
        auto field = [&](Result<void> r) -> Result<void> {
          if (!r) return Fail("field \"collections\": field \"records\": " + r.error());
          return {};
        };
        if (auto r = field(DecodeString(rv, "id", rec.id)); !r) return Fail(r.error());
        if (auto r = field(DecodeString(rv, "document", rec.document)); !r) return Fail(r.error());
        if (auto r = field(DecodeEmbedding(rv, rec.embedding)); !r) return Fail(r.error());
        if (const Value* m = rv.Find("metadata"); m != nullptr && m->kind != Value::Kind::kNull) {
          if (m->kind != Value::Kind::kObject) {
            return Fail("field \"collections\": field \"records\": " + KindError(*m, "metadata", "map"));
          }
          rec.metadata = *m;
        }
        records.push_back(std::move(rec));
      }
    }
    p.collections.push_back(std::move(col));
    p.records.push_back(std::move(records));
  }
  return p;
}

std::array<uint8_t, 32> Digest(std::string_view data) { return tee::Sha256Sum(data); }

}  // namespace

Result<Store> Store::Load(std::string_view data) {
  auto parsed = Decode(data);
  if (!parsed) return Fail("chromadb: decode database: " + parsed.error());
  if (parsed->schema != kSchema) return Fail("chromadb: unsupported schema " + Quote(parsed->schema));
  Store s;
  for (size_t i = 0; i < parsed->collections.size(); ++i) {
    Collection& c = parsed->collections[i];
    if (auto r = ValidateName(c.name); !r) return Fail(r.error());
    const std::string quoted = Quote(c.name);
    if (c.dimension <= 0) return Fail("chromadb: collection " + quoted + " has invalid dimension");
    for (Record& rec : parsed->records[i]) {
      if (auto r = ValidateRecord(rec, c.dimension); !r) return Fail("chromadb: collection " + quoted + ": " + r.error());
      // Ids must be unique within one collection entry of the file; two entries with the same name
      // are checked apart and not merged.
      if (c.records.contains(rec.id)) {
        return Fail("chromadb: collection " + quoted + " contains duplicate id " + Quote(rec.id));
      }
      std::string id = rec.id;
      c.records.emplace(std::move(id), std::move(rec));
    }
    // A name given twice: the later collection replaces the earlier.
    std::string name = c.name;
    s.collections_.insert_or_assign(std::move(name), std::move(c));
  }
  return s;
}

size_t Store::DocumentCount() const {
  size_t n = 0;
  for (const auto& [name, c] : collections_) n += c.records.size();
  return n;
}

// The pointer leads into the store's own map, so it is good only while the Store lives.
Result<const Collection*> Store::Find(std::string_view name) const {
  auto it = collections_.find(std::string(name));
  if (it == collections_.end()) return Fail("chromadb: collection not found: " + std::string(name));
  return &it->second;
}

// A query vector (1, 0) and a record (3, 4) give dot 3, qq 1 and rr 25, so the similarity is 3 /
// (1 * 5) = 0.6 and the distance 0.4. A zero vector gets distance 1, the same as a right angle.
Result<std::vector<Match>> Store::Query(std::string_view collection, std::string_view text, size_t limit,
                                        const std::function<bool(const Record&)>& keep) const {
  auto c = Find(collection);
  if (!c) return Fail(c.error());
  const std::vector<float> q = talmo::chromadb::HashEmbed(text, (*c)->dimension, Digest);
  double qq = 0;
  for (float v : q) qq += double{v} * v;
  std::vector<Match> matches;
  for (const auto& [id, r] : (*c)->records) {
    if (keep && !keep(r)) continue;
    double dot = 0, rr = 0;
    for (size_t i = 0; i < r.embedding.size() && i < q.size(); ++i) {
      dot += double{q[i]} * r.embedding[i];
      rr += double{r.embedding[i]} * r.embedding[i];
    }
    // A zero vector points nowhere: no similarity to anything.
    const double similarity = (qq == 0 || rr == 0) ? 0 : dot / (std::sqrt(qq) * std::sqrt(rr));
    matches.push_back(Match{1 - similarity, &r});
  }
  // The map yields records in id order and a stable sort keeps that order among equal distances;
  // std::sort would not promise it.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.distance < b.distance; });
  if (matches.size() > limit) matches.resize(limit);
  return matches;
}

}  // namespace talmo::rerori::chromadb
