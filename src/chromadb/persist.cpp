// The persistent form "talmo.chromadb.v1": writing, loading and saving.
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "chromadb/database.h"
#include "chromadb/record_check.h"

namespace talmo::chromadb {

namespace {

base::Error Invalid(std::string message) { return base::Error(std::move(message), base::ErrorKind::kInvalid); }

// One collection as it is written: a snapshot taken under the lock.
struct DiskCollection {
  std::string name;
  int dimension = 0;
  std::vector<Record> records;
};

// Sends bytes [from, to) of the writer's text. The writer's state is checked first, so a value it
// could not encode fails here before any of that range reaches the sink.
base::Result<void> Put(const Database::Sink& out, const base::json::Writer& w, size_t from, size_t to) {
  if (!w.Ok()) return base::Fail(Invalid(w.ErrorText()));
  return out(std::string_view(w.str()).substr(from, to - from));
}

// One record, its document written by `document` when that takes it.
base::Result<void> WriteRecord(const Database::Sink& out, std::string_view collection, const Record& r,
                               const Database::DocumentWriter& document) {
  // The record is encoded whole, then cut in three around its document. With id "a" and document
  // "hi", the text up to the document's opening quote is 21 bytes, so `at` is 21 and `end` is 25.
  base::json::Writer w;
  w.BeginObject().Member("id", r.ID).Key("document");
  const size_t at = w.str().size();
  w.String(r.Document);
  const size_t end = w.str().size();
  w.Key("embedding").BeginArray();
  // Written raw to keep the shortest float32 digits; formatted as a double, 0.1f would come out as
  // 0.10000000149011612.
  for (float v : r.Embedding) w.Raw(FormatFloat32(v));
  w.EndArray();
  if (!r.Metadata.empty()) {
    w.Key("metadata").BeginObject();
    for (const auto& [k, v] : r.Metadata) w.Key(k).SortedValue(v);
    w.EndObject();
  }
  w.EndObject();
  // The head must reach the sink before `document` runs, because that callback writes to the same
  // sink and its bytes belong between head and tail.
  TALMO_TRY(Put(out, w, 0, at));
  bool written = false;
  if (document) {
    auto wrote = document(collection, r, out);
    if (!wrote) return base::Fail(std::move(wrote).error());
    written = *wrote;
  }
  // A callback that returns false must have written nothing, or the document would appear twice.
  if (!written) TALMO_TRY(Put(out, w, at, end));
  return Put(out, w, end, w.str().size());
}

// The numbers of an embedding as 32-bit floats; a value beyond the float range cannot be held.
base::Result<std::vector<float>> DecodeEmbedding(const base::json::Value& obj) {
  std::vector<double> wide;
  TALMO_TRY(base::json::DecodeField(obj, "embedding", wide));
  std::vector<float> out;
  out.reserve(wide.size());
  for (double d : wide) {
    // Narrowing turns 1e39, past the float maximum of about 3.4e38, into infinity, which is
    // refused; a tiny value such as 1e-50 becomes zero and is kept.
    const auto f = static_cast<float>(d);
    if (std::isinf(f)) {
      return base::Fail(Invalid("field \"embedding\": json: cannot unmarshal number " + base::json::FormatFloat(d) +
                                " into value of type float32"));
    }
    out.push_back(f);
  }
  return out;
}

base::Result<Record> DecodeRecord(const base::json::Value& v) {
  TALMO_TRY(base::json::RequireObject(v, "diskRecord"));
  Record r;
  // A null gives a record with an empty id, which Load then refuses through validateRecord.
  if (v.is_null()) return r;
  TALMO_TRY(base::json::DecodeField(v, "id", r.ID));
  TALMO_TRY(base::json::DecodeField(v, "document", r.Document));
  auto embedding = DecodeEmbedding(v);
  if (!embedding) return base::Fail(std::move(embedding).error());
  r.Embedding = std::move(*embedding);
  TALMO_TRY(base::json::DecodeField(v, "metadata", r.Metadata));
  return r;
}

// Records stay a vector in input order, so that repeated ids survive until Load can report them.
struct ParsedCollection {
  std::string name;
  int dimension = 0;
  std::vector<Record> records;
};

base::Result<ParsedCollection> DecodeCollection(const base::json::Value& v) {
  TALMO_TRY(base::json::RequireObject(v, "diskCollection"));
  ParsedCollection c;
  if (v.is_null()) return c;
  TALMO_TRY(base::json::DecodeField(v, "name", c.name));
  TALMO_TRY(base::json::DecodeField(v, "dimension", c.dimension));
  const base::json::Value* records = base::json::FindMember(v, "records");
  // Missing or null "records" means an empty collection; any other value that is not an array is
  // an error.
  if (records != nullptr && !records->is_null()) {
    if (!records->is_array()) {
      return base::Fail(base::Wrap("field \"records\"", base::json::KindError(*records, "list")));
    }
    for (const auto& item : *records) {
      auto r = DecodeRecord(item);
      if (!r) return base::Fail(base::Wrap("field \"records\"", std::move(r).error()));
      c.records.push_back(std::move(*r));
    }
  }
  return c;
}

// The whole document; failures here are decoding failures.
base::Result<std::pair<std::string, std::vector<ParsedCollection>>> DecodeDatabase(std::string_view data) {
  auto v = base::json::Parse(data);
  if (!v) return base::Fail(std::move(v).error());
  TALMO_TRY(base::json::RequireObject(*v, "diskDatabase"));
  std::pair<std::string, std::vector<ParsedCollection>> out;
  if (v->is_null()) return out;
  // The version is only read here and judged in Load, so a malformed collection is reported before
  // an unsupported schema. A null document leaves it empty, which Load refuses.
  TALMO_TRY(base::json::DecodeField(*v, "schema_version", out.first));
  const base::json::Value* collections = base::json::FindMember(*v, "collections");
  if (collections != nullptr && !collections->is_null()) {
    if (!collections->is_array()) {
      return base::Fail(base::Wrap("field \"collections\"", base::json::KindError(*collections, "list")));
    }
    for (const auto& item : *collections) {
      auto c = DecodeCollection(item);
      if (!c) return base::Fail(base::Wrap("field \"collections\"", std::move(c).error()));
      out.second.push_back(std::move(*c));
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat32(float v) {
  // Zero is handled apart because the magnitude test below would send it to the exponent form; the
  // sign of negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest round-trip digits come from the scientific form "d.ddde±XX".
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same
  // float. It writes no terminating zero, so the string ends at res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const float abs = std::fabs(v);
  if (abs < 1e-6f || abs >= 1e21f) {
    // Go drops the leading zero of a negative two-digit exponent only: "1e-07" -> "1e-7".
    const size_t n = sci.size();
    // An 'e' four places from the end means exactly two exponent digits. "1e-10" and "1e+21" fail
    // the other tests and stay as they are.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The digits are laid out around this point. 1.5e-03 has digits "15" and point -2, giving
  // "0.0015"; 1.25e+01 has point 2, giving "12.5"; 1.5e+03 has point 4, giving "1500".
  const int point = exp + 1;  // digits before the decimal point
  const auto n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// After a failure the sink may already hold the beginning of the document, so the caller has to
// discard what it received.
base::Result<void> Database::MarshalTo(const Sink& out, const DocumentWriter& document) const {
  std::vector<DiskCollection> snapshot;
  {
    // Everything is copied under the shared lock, which is released before the first output, so a
    // slow sink does not hold up writers. The price is a second copy of all records in memory. Map
    // order supplies the sorting.
    std::shared_lock lock(mu_);
    snapshot.reserve(collections_.size());
    for (const auto& [name, data] : collections_) {
      DiskCollection c{name, data.dimension, {}};
      c.records.reserve(data.records.size());
      for (const auto& [id, r] : data.records) c.records.push_back(r);
      snapshot.push_back(std::move(c));
    }
  }
  // The compact form, one container at a time: the commas between members are written here.
  base::json::Writer head;
  head.BeginObject().Member("schema_version", kSchemaVersion).Key("collections").BeginArray();
  TALMO_TRY(Put(out, head, 0, head.str().size()));
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const DiskCollection& c = snapshot[i];
    if (i > 0) TALMO_TRY(out(","));
    base::json::Writer w;
    w.BeginObject().Member("name", c.name).Key("dimension").Int(c.dimension).Key("records").BeginArray();
    TALMO_TRY(Put(out, w, 0, w.str().size()));
    for (size_t j = 0; j < c.records.size(); ++j) {
      if (j > 0) TALMO_TRY(out(","));
      TALMO_TRY(WriteRecord(out, c.name, c.records[j], document));
    }
    // Closes the records array and the collection object that `w` left open; the last "]}" does
    // the same for the head.
    TALMO_TRY(out("]}"));
  }
  return out("]}");
}

base::Result<std::string> Database::MarshalBinary() const {
  std::string text;
  TALMO_TRY(MarshalTo([&text](std::string_view b) -> base::Result<void> {
    text.append(b);
    return {};
  }));
  return text;
}

base::Result<void> Database::Save(const std::filesystem::path& path) const {
  // The full text is built before the disk is touched, so a failed encoding leaves an existing
  // file as it was.
  auto bytes = MarshalBinary();
  if (!bytes) return base::Fail(std::move(bytes).error());
  const std::filesystem::path dir = path.parent_path();
  // Inside a workspace's .talmo no link is followed from the workspace down.
  const std::filesystem::path ws = base::fs::ParentOfElement(path, ".talmo");
  // A bare file name has an empty parent path and needs no directory made.
  if (!dir.empty()) TALMO_TRY(base::fs::MkdirAllUnder(ws, dir, 0700));
  return base::fs::WriteFileAtomicUnder(ws, path, *bytes, 0600);
}

base::Result<std::shared_ptr<Database>> Load(std::string_view data, std::shared_ptr<const Embedder> embedder) {
  auto parsed = DecodeDatabase(data);
  if (!parsed) return base::Fail(base::Wrap("chromadb: decode database", std::move(parsed).error()));
  auto& [schema, collections] = *parsed;
  if (schema != kSchemaVersion) return base::Fail(Invalid("chromadb: unsupported schema " + base::text::Quote(schema)));
  // The new database is known only to this function until it returns, so its collections are
  // filled without the lock; an error on the way drops it whole.
  auto db = New(std::move(embedder));
  for (auto& c : collections) {
    TALMO_TRY(validateCollectionName(c.name));
    const std::string quoted = base::text::Quote(c.name);
    // Unlike CreateCollection, a dimension of zero or below is refused here, not replaced by the
    // embedder's.
    if (c.dimension <= 0) return base::Fail(Invalid("chromadb: collection " + quoted + " has invalid dimension"));
    Database::CollectionData data;
    data.dimension = c.dimension;
    for (auto& r : c.records) {
      // Vectors are measured against the collection's stored dimension; the embedder's own
      // dimension is not compared.
      auto ok = validateRecord(r, c.dimension);
      if (!ok) return base::Fail(base::Wrap("chromadb: collection " + quoted, std::move(ok).error()));
      // Checked explicitly because emplace would silently keep the first record and drop the
      // second.
      if (data.records.contains(r.ID)) {
        return base::Fail(
            Invalid("chromadb: collection " + quoted + " contains duplicate id " + base::text::Quote(r.ID)));
      }
      // The key is copied out first, since the record holding it is moved in the same call.
      std::string id = r.ID;
      data.records.emplace(std::move(id), std::move(r));
    }
    // A name that occurs twice: the later collection replaces the earlier.
    db->collections_.insert_or_assign(c.name, std::move(data));
  }
  return db;
}

}  // namespace talmo::chromadb
