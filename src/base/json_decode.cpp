/*
 * Turns parsed JSON values into C++ scalars, untyped values and times, and builds the errors for
 * values that do not fit. The scalar and time overloads share one order: null succeeds and leaves
 * the target alone, a wrong kind fails, and the target is assigned last, so a failed decode leaves
 * it unchanged. Both signed integer overloads get their range check from SignedNumber, and integer
 * failures go through NumberError, which hands over to KindError when the value is not a number.
 */
#include "base/json_decode.h"

#include <cmath>
#include <limits>

namespace talmo::base::json {

namespace {

// The JSON kind of a value the way the decoder names it in failures.
std::string KindName(const Value& v) {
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

// A number that does not fit `type`, or any other kind of value.
base::Error NumberError(const Value& v, std::string_view type) {
  if (!v.is_number()) return KindError(v, type);
  return base::Error("json: cannot unmarshal number " + base::json::Marshal(v) + " into value of type " +
                         std::string(type),
                     base::ErrorKind::kInvalid);
}

// A number that fits a signed range without a fraction.
base::Result<int64_t> SignedNumber(const Value& v, int64_t lo, int64_t hi, std::string_view type) {
  // is_number_integer() is true for unsigned values too, so they are kept out here and compared as
  // uint64_t below. The parser stores 3000000000 as unsigned; for an int it exceeds hi,
  // 2147483647, and fails.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n >= lo && n <= hi) return n;
  } else if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // The cast needs hi to be non-negative; both callers pass a type's maximum. Their lo is
    // negative, so it needs no check here.
    if (n <= static_cast<uint64_t>(hi)) return static_cast<int64_t>(n);
  } else if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) {
    return 0;  // "-0", which the parser keeps as the float -0 so that its sign is written back
  }
  // Other floats end here as well, even a whole one such as 1.0.
  return base::Fail(NumberError(v, type));
}

// Copies the tree recursively with each number turned into a double, so integers beyond 2^53 may
// be rounded: 9007199254740993 becomes 9007199254740992.
Value Untyped(const Value& v) {
  if (v.is_number()) return Value(v.get<double>());
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(Untyped(item));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, item] : v.items()) out[k] = Untyped(item);
    return out;
  }
  return v;
}

}  // namespace

base::Error KindError(const Value& v, std::string_view type) {
  return base::Error("json: cannot unmarshal " + KindName(v) + " into value of type " + std::string(type),
                     base::ErrorKind::kInvalid);
}

base::Result<void> RequireObject(const Value& v, std::string_view type) {
  if (v.is_object() || v.is_null()) return {};
  return base::Fail(KindError(v, type));
}

base::Result<void> DecodeJSON(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(KindError(v, "string"));
  out = v.get<std::string>();
  return {};
}

base::Result<void> DecodeJSON(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return base::Fail(KindError(v, "bool"));
  out = v.get<bool>();
  return {};
}

base::Result<void> DecodeJSON(const Value& v, int& out) {
  if (v.is_null()) return {};
  auto n = SignedNumber(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int");
  if (!n) return base::Fail(n.error());
  out = static_cast<int>(*n);
  return {};
}

base::Result<void> DecodeJSON(const Value& v, int64_t& out) {
  if (v.is_null()) return {};
  auto n = SignedNumber(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64");
  if (!n) return base::Fail(n.error());
  out = *n;
  return {};
}

base::Result<void> DecodeJSON(const Value& v, uint64_t& out) {
  if (v.is_null()) return {};
  // Negative integers and floats fail here, including the float -0 that SignedNumber accepts.
  if (!v.is_number_unsigned()) return base::Fail(NumberError(v, "uint64"));
  out = v.get<uint64_t>();
  return {};
}

base::Result<void> DecodeJSON(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return base::Fail(KindError(v, "float64"));
  out = v.get<double>();
  return {};
}

base::Result<void> DecodeJSON(const Value& v, Value& out) {
  // Null is not skipped: it replaces what `out` held. DecodeField returns before this on null, so
  // it matters for direct calls and for list or map elements.
  out = Untyped(v);
  return {};
}

base::Result<void> DecodeJSON(const Value& v, base::SysTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(KindError(v, "time"));
  // Services write an unset time as the zero time, which lies before what SysTime can hold; it
  // means "no time", like null.
  if (v.get_ref<const std::string&>() == kZeroTime) return {};
  auto t = base::ParseRFC3339(v.get<std::string>());
  if (!t) return base::Fail(t.error());
  // Keeps the instant only; the offset given in the text is dropped.
  out = t->time;
  return {};
}

}  // namespace talmo::base::json
