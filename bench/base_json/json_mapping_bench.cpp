// A record of twenty members written and decoded through its mapping, next to the same record
// with a hand-written writer and decoder (the form records had before mappings) as the baseline.
// The goal is parity: the mapping is resolved at compile time into the same Writer and
// DecodeField calls.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_mapping.h"

namespace json = talmo::base::json;
using talmo::base::Result;

namespace bench {

// ---- the mapped record ----

struct Item {
  std::string name;
  // Zero counts as empty: the mapping drops it through omit_empty and WriteHand through its own
  // test.
  int64_t n = 0;
};
// The header is included before this template, so the library can find it only by
// argument-dependent lookup; it has to stay in the namespace of Item. The reference is not const
// because decoding assigns through the same function.
template <class IO>
void mapping(IO& io, Item& i) {
  io.record("item");
  io.member("name", i.name);
  io.member("n", i.n, json::omit_empty);
}

// One layout for both variants; only the item type (and so the functions found) differs.
template <class I>
struct RowOf {
  std::string id, name, kind, owner, status, note;
  int64_t count = 0, size = 0, slot = 0;
  // Unsigned because Sample stores 2^64 - 1, which an int64_t cannot hold.
  uint64_t seq = 0;
  bool hidden = false, active = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::string created_at, updated_at, digest;
  std::vector<I> items;
  std::optional<I> parent;
};
using Row = RowOf<Item>;

// The order of these calls is the order of members in the text. BM_Encode20 compares both writers
// byte for byte, so a new, moved or differently omitted member must be changed in WriteHand as
// well, and a new one also in DecodeJSON and Sample.
template <class IO>
void mapping(IO& io, Row& r) {
  io.record("row");
  io.member("id", r.id);
  io.member("name", r.name);
  io.member("kind", r.kind);
  io.member("owner", r.owner);
  io.member("status", r.status);
  io.member("note", r.note, json::omit_empty);
  io.member("count", r.count);
  io.member("size", r.size, json::omit_empty);
  io.member("seq", r.seq);
  io.member("slot", r.slot, json::omit_empty);
  io.member("hidden", r.hidden, json::omit_empty);
  io.member("active", r.active);
  io.member("ratio", r.ratio);
  io.member("tags", r.tags);
  io.member("labels", r.labels, json::omit_empty);
  io.member("created_at", r.created_at);
  io.member("updated_at", r.updated_at);
  // An empty list still writes its key, with null as the value, where omit_empty would drop the
  // member.
  io.member("items", r.items, json::null_when_empty);
  io.member("parent", r.parent, json::omit_empty);
  io.member("digest", r.digest);
}

// ---- the same record, written and decoded by hand ----

struct HandItem {
  std::string name;
  int64_t n = 0;
};
// Sample's first item becomes {"name":"first","n":1}; the second has n = 0 and becomes
// {"name":"second"}.
void WriteHand(json::Writer& w, const HandItem& i) {
  w.BeginObject().Member("name", i.name);
  if (i.n != 0) w.Key("n").Int(i.n);
  w.EndObject();
}
// Nothing here calls this directly: the items and parent of a HandRow reach it through
// DecodeField.
Result<void> DecodeJSON(const json::Value& v, HandItem& out) {
  TALMO_TRY(json::RequireObject(v, "item"));
  TALMO_TRY(json::DecodeField(v, "name", out.name));
  TALMO_TRY(json::DecodeField(v, "n", out.n));
  return {};
}

using HandRow = RowOf<HandItem>;

// Each condition below mirrors an option in the mapping of Row: an if or a MemberIfNotEmpty stands
// for omit_empty, and an unconditional write for a member without options.
void WriteHand(json::Writer& w, const HandRow& r) {
  w.BeginObject();
  w.Member("id", r.id).Member("name", r.name).Member("kind", r.kind).Member("owner", r.owner);
  w.Member("status", r.status).MemberIfNotEmpty("note", r.note);
  w.Key("count").Int(r.count);
  if (r.size != 0) w.Key("size").Int(r.size);
  w.Key("seq").Uint(r.seq);
  if (r.slot != 0) w.Key("slot").Int(r.slot);
  if (r.hidden) w.Key("hidden").Bool(true);
  w.Key("active").Bool(r.active);
  w.Key("ratio").Double(r.ratio);
  w.Key("tags").Strings(r.tags);
  w.StringMapIfNotEmpty("labels", r.labels);
  w.Member("created_at", r.created_at).Member("updated_at", r.updated_at);
  // Written before the branch because a value follows either way, null or an array.
  w.Key("items");
  if (r.items.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const HandItem& i : r.items) WriteHand(w, i);
    w.EndArray();
  }
  if (r.parent) {
    w.Key("parent");
    WriteHand(w, *r.parent);
  }
  w.Member("digest", r.digest);
  w.EndObject();
}
// Fields are decoded straight into out, so a failure part way can leave the earlier members
// already set.
Result<void> DecodeJSON(const json::Value& v, HandRow& out) {
  using json::DecodeField;
  TALMO_TRY(json::RequireObject(v, "row"));
  TALMO_TRY(DecodeField(v, "id", out.id));
  TALMO_TRY(DecodeField(v, "name", out.name));
  TALMO_TRY(DecodeField(v, "kind", out.kind));
  TALMO_TRY(DecodeField(v, "owner", out.owner));
  TALMO_TRY(DecodeField(v, "status", out.status));
  TALMO_TRY(DecodeField(v, "note", out.note));
  TALMO_TRY(DecodeField(v, "count", out.count));
  TALMO_TRY(DecodeField(v, "size", out.size));
  TALMO_TRY(DecodeField(v, "seq", out.seq));
  TALMO_TRY(DecodeField(v, "slot", out.slot));
  TALMO_TRY(DecodeField(v, "hidden", out.hidden));
  TALMO_TRY(DecodeField(v, "active", out.active));
  TALMO_TRY(DecodeField(v, "ratio", out.ratio));
  TALMO_TRY(DecodeField(v, "tags", out.tags));
  TALMO_TRY(DecodeField(v, "labels", out.labels));
  TALMO_TRY(DecodeField(v, "created_at", out.created_at));
  TALMO_TRY(DecodeField(v, "updated_at", out.updated_at));
  TALMO_TRY(DecodeField(v, "items", out.items));
  TALMO_TRY(DecodeField(v, "parent", out.parent));
  TALMO_TRY(DecodeField(v, "digest", out.digest));
  return {};
}

template <class I>
RowOf<I> Sample() {
  RowOf<I> r;
  r.id = "20260102T030405.000000001Z-0123456789abcdef";
  r.name = "build and test the workspace";
  r.kind = "pty";
  r.owner = "user-42";
  r.status = "active";
  r.note = "started from the shell <main>";
  r.count = 12;
  r.size = 4096;
  r.seq = 18446744073709551615u;
  r.slot = 3;
  r.hidden = true;
  r.active = true;
  // Exactly 7/8, so the double holds it without rounding.
  r.ratio = 0.875;
  r.tags = {"fs", "read-only", "caf\xc3\xa9"};
  // std::map orders by key, so iteration gives area before team whatever the order here.
  r.labels = {{"team", "core"}, {"area", "json"}};
  r.created_at = "2026-01-02T03:04:05.120+02:00";
  r.updated_at = "2026-01-02T03:04:06Z";
  r.digest = "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r.items = {I{"first", 1}, I{"second", 0}};
  r.parent = I{"parent", 7};
  return r;
}

// Serves as the reference text for BM_Encode20 and as the input of BM_Decode20, so both decoders
// start from the same bytes.
std::string MappedText() {
  json::Writer w;
  json::to_json(w, Sample<Item>());
  return w.str();
}

// These two overloads give BM_Encode20 one name to call; the row type selects the mapping or the
// hand-written code.
void Write(json::Writer& w, const Row& r) { json::to_json(w, r); }
void Write(json::Writer& w, const HandRow& r) { WriteHand(w, r); }

}  // namespace bench

namespace {

template <class I>
void BM_Encode20(benchmark::State& state) {
  const bench::RowOf<I> r = bench::Sample<I>();
  // Runs once, before timing. The comma operator writes the row first and then compares its text,
  // so a hand-written baseline that drifted from the mapping stops with an error and yields no
  // figure.
  if (json::Writer w; (bench::Write(w, r), w.str()) != bench::MappedText()) {
    state.SkipWithError("the two writers disagree");
    return;
  }
  for (auto _ : state) {
    // A new Writer each time, so both variants pay for growing their output from nothing.
    json::Writer w;
    bench::Write(w, r);
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Encode20, bench::Item);      // through the mapping
BENCHMARK_TEMPLATE(BM_Encode20, bench::HandItem);  // by hand

// Decoding from the parsed value, so the figure is the mapping's own cost and not the parser's.
template <class I>
void BM_Decode20(benchmark::State& state) {
  const json::Value v = *json::Parse(bench::MappedText());
  for (auto _ : state) {
    // A new record each time, so no string or vector capacity is carried over from the previous
    // iteration.
    bench::RowOf<I> r;
    // Unqualified, so the row type decides: HandRow takes the overload written above, Row the one
    // that goes through the mapping.
    auto ok = DecodeJSON(v, r);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r.digest.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Decode20, bench::Item);
BENCHMARK_TEMPLATE(BM_Decode20, bench::HandItem);

}  // namespace
