// Records described once for both directions of JSON.
//
// A record states its wire form in one function that lists its members in wire order; the
// writers (compact and indented) and the lenient decoder both walk that list, so a member cannot
// be written and forgotten on the way back (as LLVM's YAML I/O maps a type with one
// mapping(IO&, T&) for input and output):
//
//   struct Chat { std::string id; int64_t slot = 0; ChatTime started_at; std::string payload; };
//
//   template <class IO>
//   void mapping(IO& io, Chat& c) {
//     io.record("chat");                                     // the name decode errors use
//     io.member("id", c.id);                                 // always written
//     io.member("slot", c.slot, json::omit_empty);           // left out when 0
//     io.member("started_at", c.started_at, json::rfc3339);  // a form: how the value looks
//     io.member("payload", c.payload, json::raw, json::omit_empty);
//   }
//
//   base::Result<std::string> text = json::Encode(chat);     // compact; Encode(chat, "  ") indents
//   base::Result<Chat> back = json::Decode<Chat>(*text);
//
// The mapping is a template found by argument-dependent lookup beside the record (or a static
// member T::mapping), instantiated once with WriteIO and once with ReadIO: every rule is a type,
// so each member compiles to the plain Writer calls or the DecodeField a hand-written pair would
// make, with no virtual call or type erasure. A mapped record also gets to_json(Writer&, const T&)
// and DecodeJSON(const Value&, T&), so it nests in other records, lists, maps and optionals and
// works wherever those two functions are expected. Writing passes the record without const;
// writers never change it.
//
// Member rules, given after the field in any order (at most one form):
//   omit_empty        left out when empty, zero, false or nullopt (Go's omitempty)
//   null_when_empty   written as null when empty or nullopt
//   read_only         decoded, never written (what only peers send)
//   write_only        written, never decoded
// Forms (without one: strings, bool, integers, double, Value decoded untyped, mapped records, and
// std::vector, std::map<std::string, _> (written in key order) and std::optional of these):
//   raw               std::string holding JSON text, written compacted; decoded as the compact
//                     text of the value, null included ("null"), like Go's RawMessage
//   parsed            a Value kept as parsed (large integers exact), written in member order
//   sorted_object     an object Value written with its keys sorted at every level (Go's map
//                     form); decoding wants an object; omit_empty leaves out all but a
//                     non-empty object
//   rfc3339           std::optional<ZonedTime> as RFC 3339 with its zone and up to nine fraction
//                     digits; nullopt is written as the zero time, and reading the zero time or
//                     "" leaves the field, as null does
//   text<Fmt, Parse>  any type as a string: std::string Fmt(const T&) and
//                     base::Result<void> Parse(std::string_view, T&)
//   Float32Form       float as its shortest decimal
//   a form of its own: a type with `using type = T;`, static void Write(Writer&, const T&) and
//                     static Result<void> Read(const Value&, T&); optionally static bool
//                     Empty(const T&) and static constexpr bool kReadsNull. A form for T also
//                     serves std::optional<T> (nullopt: null, or left out with omit_empty).
// A record only ever written (a hashed projection) or only read (a peer's answer) says so once:
// io.record("EventCanonical", json::write_only); decoding it is then a compile error.
//
// Entry points: Encode(v[, indent]) gives the bytes or the first encoding error, ToJSON the bytes
// of records that cannot fail, Decode<T>(text) parses and decodes. For tests, Members<T>() lists
// the mapping and CheckRoundTrip(sample) shows that every member is both written and read.
//
// Decoding has the lenient rules of base/json_decode.h: a key matches exactly, else ignoring
// ASCII case; unknown keys are ignored; null or absent leaves the field; a value of the wrong kind
// fails with "field \"<key>\": ..." (stacked for nested records), the first failure in member
// order wins; a record that is not an object fails with "json: cannot unmarshal <kind> into value
// of type <record name>", and null decodes to nothing.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/time.h"

namespace talmo::base::json {

// ---- Rules ---------------------------------------------------------------------------------

template <unsigned Bits>
struct Rule {
  static constexpr unsigned kBits = Bits;
};
inline constexpr unsigned kOmitEmpty = 1;
inline constexpr unsigned kNullWhenEmpty = 2;
inline constexpr unsigned kReadOnly = 4;
inline constexpr unsigned kWriteOnly = 8;

inline constexpr Rule<kOmitEmpty> omit_empty{};
inline constexpr Rule<kNullWhenEmpty> null_when_empty{};
inline constexpr Rule<kReadOnly> read_only{};
inline constexpr Rule<kWriteOnly> write_only{};

// ---- Forms ---------------------------------------------------------------------------------

struct RawForm {
  using type = std::string;
  static constexpr bool kReadsNull = true;
  static void Write(Writer& w, const std::string& s) { w.Raw(s); }
  static Result<void> Read(const Value& v, std::string& out) {
    out = Marshal(v);
    return {};
  }
};

struct ParsedForm {
  using type = Value;
  static void Write(Writer& w, const Value& v) { w.Value(v); }
  static Result<void> Read(const Value& v, Value& out) {
    out = v;
    return {};
  }
};

struct SortedObjectForm {
  using type = Value;
  static void Write(Writer& w, const Value& v) { w.SortedValue(v); }
  static Result<void> Read(const Value& v, Value& out) {
    if (!v.is_object()) return Fail(KindError(v, "map"));
    out = v;
    return {};
  }
  static bool Empty(const Value& v) { return !v.is_object() || v.empty(); }
};

// A 32-bit float written as its shortest decimal, the digits a person set ("0.7", not
// 0.699999988...); read from any JSON number.
struct Float32Form {
  using type = float;
  static void Write(Writer& w, float v);
  static Result<void> Read(const Value& v, float& out);
};

namespace detail {
template <class F>
struct ParseTarget;
template <class R, class S, class T>
struct ParseTarget<R (*)(S, T&)> {
  using type = T;
};
template <class R, class S, class T>
struct ParseTarget<R (*)(S, T&) noexcept> {
  using type = T;
};
}  // namespace detail

template <auto Format, auto Parse>
struct TextForm {
  using type = typename detail::ParseTarget<decltype(Parse)>::type;
  static void Write(Writer& w, const type& v) { w.String(Format(v)); }
  static Result<void> Read(const Value& v, type& out) {
    if (!v.is_string()) return Fail(KindError(v, "string"));
    return Parse(v.get_ref<const std::string&>(), out);
  }
};

// The rfc3339 form's two directions.
std::string FormatZonedTime(const std::optional<ZonedTime>& t);
Result<void> ParseZonedTime(std::string_view text, std::optional<ZonedTime>& out);

inline constexpr RawForm raw{};
inline constexpr ParsedForm parsed{};
inline constexpr SortedObjectForm sorted_object{};
template <auto Format, auto Parse>
inline constexpr TextForm<Format, Parse> text{};
inline constexpr TextForm<&FormatZonedTime, &ParseZonedTime> rfc3339{};

// ---- The two walks -------------------------------------------------------------------------

class WriteIO;
class ReadIO;

namespace detail {

template <class IO, class T>
concept FreeMapping = requires(IO& io, T& t) { mapping(io, t); };
template <class IO, class T>
concept MemberMapping = requires(IO& io, T& t) { T::mapping(io, t); };

template <class IO, class T>
void CallMapping(IO& io, T& t) {
  if constexpr (MemberMapping<IO, T>) {
    T::mapping(io, t);
  } else {
    mapping(io, t);
  }
}

}  // namespace detail

// A record with a mapping (free function found by argument-dependent lookup, or static member).
template <class T>
concept Mapped = detail::FreeMapping<WriteIO, T> || detail::MemberMapping<WriteIO, T>;

template <Mapped T>
void to_json(Writer& w, const T& v);
template <Mapped T>
Result<void> DecodeJSON(const Value& v, T& out);

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class T, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, T, C, A>> = true;
template <class T>
inline constexpr bool kNever = false;

// Splits a member's options into rule bits and a form (AutoForm when none is given).
struct AutoForm {};
template <class O>
inline constexpr bool kIsRule = false;
template <unsigned B>
inline constexpr bool kIsRule<Rule<B>> = true;

template <class O>
inline constexpr unsigned kRuleBits = 0;
template <unsigned B>
inline constexpr unsigned kRuleBits<Rule<B>> = B;

template <class... Opts>
struct Options {
  static constexpr unsigned kBits = (0u | ... | kRuleBits<Opts>);
  static constexpr size_t kForms = (0u + ... + (kIsRule<Opts> ? 0u : 1u));
  static_assert(kForms <= 1, "a member takes at most one form");
  static_assert((kBits & (kReadOnly | kWriteOnly)) != (kReadOnly | kWriteOnly),
                "a member cannot be both read-only and write-only");
  static_assert((kBits & (kOmitEmpty | kNullWhenEmpty)) != (kOmitEmpty | kNullWhenEmpty),
                "a member is either left out or null when empty");
  template <class First, class... Rest>
  static auto PickForm() {
    if constexpr (!kIsRule<First>) {
      return First{};
    } else if constexpr (sizeof...(Rest) > 0) {
      return PickForm<Rest...>();
    } else {
      return AutoForm{};
    }
  }
  static auto FormOf() {
    if constexpr (sizeof...(Opts) == 0) {
      return AutoForm{};
    } else {
      return PickForm<Opts...>();
    }
  }
  using Form = decltype(FormOf());
};

// How a field of type T meets a form: the form's own type, or an optional of it.
template <class Form, class T>
inline constexpr bool kFormFits = std::is_same_v<T, typename Form::type>;
template <class Form, class T>
inline constexpr bool kFormFitsOptional = false;
template <class Form, class T>
inline constexpr bool kFormFitsOptional<Form, std::optional<T>> = std::is_same_v<T, typename Form::type>;

// Go's omitempty: false, 0, "", empty lists and maps, nullopt, a null or empty Value.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    static_assert(kNever<T>, "this member type has no empty value");
    return false;
  }
}

template <class Form, class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<Form, AutoForm>) {
    return IsEmpty(v);
  } else if constexpr (kFormFits<Form, T> && requires { Form::Empty(v); }) {
    return Form::Empty(v);
  } else {
    return IsEmpty(v);
  }
}

template <class Form>
inline constexpr bool kReadsNull = requires { requires Form::kReadsNull; };

// A value of a member type without a form.
template <class T>
void WriteAny(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Value(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (kIsVector<T>) {
    w.BeginArray();
    for (const auto& e : v) WriteAny(w, e);
    w.EndArray();
  } else if constexpr (kIsStringMap<T>) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteAny(w, e);
    }
    w.EndObject();
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      WriteAny(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (Mapped<T>) {
    to_json(w, v);
  } else {
    static_assert(kNever<T>, "no JSON form for this member type: give it a mapping or a form");
  }
}

template <class Form, class T>
void Put(Writer& w, const T& v) {
  if constexpr (std::is_same_v<Form, AutoForm>) {
    WriteAny(w, v);
  } else if constexpr (kFormFits<Form, T>) {
    Form::Write(w, v);
  } else if constexpr (kFormFitsOptional<Form, T>) {
    if (v) {
      Form::Write(w, *v);
    } else {
      w.Null();
    }
  } else {
    static_assert(kNever<T>, "the form does not fit this member's type");
  }
}

template <class Form, class T>
Result<void> Get(const Value& v, T& out) {
  if constexpr (std::is_same_v<Form, AutoForm>) {
    return DecodeJSON(v, out);
  } else if constexpr (kFormFits<Form, T>) {
    return Form::Read(v, out);
  } else if constexpr (kFormFitsOptional<Form, T>) {
    typename T::value_type value{};
    TALMO_TRY(Form::Read(v, value));
    out = std::move(value);
    return {};
  } else {
    static_assert(kNever<T>, "the form does not fit this member's type");
    return {};
  }
}

}  // namespace detail

// Writes the members of a record into an open object of `w`.
class WriteIO {
 public:
  static constexpr bool kWriting = true;
  explicit WriteIO(Writer& w) : w_(w) {}

  template <unsigned Bits = 0>
  void record(std::string_view /*name*/, Rule<Bits> = {}) {
    static_assert((Bits & kReadOnly) == 0, "this record is only read: it has no JSON to write");
  }

  template <class T, class... Opts>
  void member(std::string_view key, const T& field, Opts...) {
    using O = detail::Options<Opts...>;
    using Form = typename O::Form;
    if constexpr ((O::kBits & kReadOnly) == 0) {
      if constexpr ((O::kBits & kOmitEmpty) != 0) {
        if (detail::Empty<Form>(field)) return;
      }
      w_.Key(key);
      if constexpr ((O::kBits & kNullWhenEmpty) != 0) {
        if (detail::Empty<Form>(field)) {
          w_.Null();
          return;
        }
      }
      detail::Put<Form>(w_, field);
    }
  }

 private:
  Writer& w_;
};

// Decodes the members of a record from a parsed value.
class ReadIO {
 public:
  static constexpr bool kWriting = false;
  explicit ReadIO(const Value& v) : v_(v) {}

  template <unsigned Bits = 0>
  void record(std::string_view name, Rule<Bits> = {}) {
    static_assert((Bits & kWriteOnly) == 0, "this record is only written: it has no decoder");
    name_ = name;
  }

  template <class T, class... Opts>
  void member(std::string_view key, T& field, Opts...) {
    using O = detail::Options<Opts...>;
    using Form = typename O::Form;
    if constexpr ((O::kBits & kWriteOnly) == 0) {
      if (error_) return;
      const Value* m = FindMember(v_, key);  // nullptr when v_ is not an object
      if (m == nullptr) return;
      if constexpr (!detail::kReadsNull<Form>) {
        if (m->is_null()) return;
      }
      auto r = detail::Get<Form>(*m, field);
      if (!r) {
        error_ = Wrap("field \"" + std::string(key) + "\"", std::move(r).error());
      }
    }
  }

  // The record's verdict once the mapping has run.
  Result<void> Finish() && {
    if (!v_.is_object() && !v_.is_null()) return Fail(KindError(v_, name_));
    if (error_) return Fail(std::move(*error_));
    return {};
  }

 private:
  const Value& v_;
  std::string_view name_ = "object";
  std::optional<Error> error_;  // the first failure; later members are not looked at
};

template <Mapped T>
void to_json(Writer& w, const T& v) {
  WriteIO io(w);
  w.BeginObject();
  detail::CallMapping(io, const_cast<T&>(v));
  w.EndObject();
}

template <Mapped T>
Result<void> DecodeJSON(const Value& v, T& out) {
  ReadIO io(v);
  detail::CallMapping(io, out);
  return std::move(io).Finish();
}

// The record's JSON (compact, or indented by `indent`), or the first encoding error: a raw
// member that is not JSON, a NaN or infinite number.
template <Mapped T>
Result<std::string> Encode(const T& v, std::string indent = "") {
  Writer w(std::move(indent));
  to_json(w, v);
  return std::move(w).Finish();
}

// The same bytes for records that cannot fail to encode, without the check (a failed value would
// stand as null).
template <Mapped T>
std::string ToJSON(const T& v, std::string indent = "") {
  Writer w(std::move(indent));
  to_json(w, v);
  return w.str();
}

// Parses `text` and decodes it into `out`: members the text leaves out keep their values (parse
// errors as Parse gives them).
template <Mapped T>
Result<void> Decode(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return Fail(std::move(v).error());
  return DecodeJSON(*v, out);
}

// Parses `text` and decodes it as a T (parse errors as Parse gives them).
template <Mapped T>
Result<T> Decode(std::string_view text) {
  T out{};
  TALMO_TRY(Decode(text, out));
  return out;
}

// ---- Checking a mapping (for tests) --------------------------------------------------------

struct MemberInfo {
  std::string_view name;
  bool written = false;
  bool read = false;
};

class ListIO {
 public:
  template <unsigned Bits = 0>
  void record(std::string_view, Rule<Bits> = {}) {
    record_written_ = (Bits & kReadOnly) == 0;
    record_read_ = (Bits & kWriteOnly) == 0;
  }
  template <class T, class... Opts>
  void member(std::string_view key, T&, Opts...) {
    constexpr unsigned bits = detail::Options<Opts...>::kBits;
    members_.push_back(MemberInfo{key, (bits & kReadOnly) == 0, (bits & kWriteOnly) == 0});
  }
  std::vector<MemberInfo> Take() && {
    for (MemberInfo& m : members_) {
      m.written = m.written && record_written_;
      m.read = m.read && record_read_;
    }
    return std::move(members_);
  }

 private:
  std::vector<MemberInfo> members_;
  bool record_written_ = true;
  bool record_read_ = true;
};

// The members of T's mapping in wire order with their directions.
template <Mapped T>
std::vector<MemberInfo> Members() {
  T probe{};
  ListIO io;
  detail::CallMapping(io, probe);
  return std::move(io).Take();
}

// Checks that every member of a two-way record survives a round trip: `sample` (every member
// given a non-empty value) is encoded, each written member must appear, and decoding then
// encoding again must give back each member that is both written and read unchanged.
template <Mapped T>
Result<void> CheckRoundTrip(const T& sample) {
  auto first = Encode(sample);
  if (!first) return Fail(std::move(first).error());
  auto v1 = Parse(*first);
  if (!v1) return Fail(std::move(v1).error());
  auto find = [](const Value& obj, std::string_view key) -> const Value* {
    const auto& members = obj.get_ref<const Value::object_t&>();
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
  };
  const std::vector<MemberInfo> members = Members<T>();
  for (const MemberInfo& m : members) {
    if (m.written && find(*v1, m.name) == nullptr) {
      return Fail(Error("member \"" + std::string(m.name) + "\" is not written; give it a value in the sample",
                        ErrorKind::kInvalid));
    }
  }
  T back{};
  TALMO_TRY(DecodeJSON(*v1, back));
  auto second = Encode(back);
  if (!second) return Fail(std::move(second).error());
  auto v2 = Parse(*second);
  if (!v2) return Fail(std::move(v2).error());
  for (const MemberInfo& m : members) {
    if (!m.written || !m.read) continue;
    const Value* after = find(*v2, m.name);
    if (after == nullptr || *after != *find(*v1, m.name)) {
      return Fail(Error("member \"" + std::string(m.name) + "\" does not survive decoding", ErrorKind::kInvalid));
    }
  }
  return {};
}

}  // namespace talmo::base::json
