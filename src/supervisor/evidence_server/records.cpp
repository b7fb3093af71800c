// The wire records and the argument readers.
#include "supervisor/evidence_server/records.h"

#include <cmath>
#include <limits>

namespace talmo::supervisor::evidence_server {

namespace json = base::json;

template <class IO>
void mapping(IO& io, CallToolRequest& r) {
  io.record("CallToolRequest", json::read_only);
  io.member("tool", r.Tool);
  io.member("args", r.Args);
}

namespace {

const json::Value* Arg(const CallToolRequest& req, std::string_view name) {
  if (!req.Args || !req.Args->is_object()) return nullptr;
  // Argument names are map keys: matched exactly, unlike record members.
  auto it = req.Args->find(std::string(name));
  return it == req.Args->end() ? nullptr : &*it;
}

}  // namespace

base::Result<CallToolRequest> DecodeCallToolRequest(std::string_view body) {
  // What is recorded must be what the agent sent: the whole body is the one value, nested no
  // deeper than a tool call needs, and no string is read with U+FFFD in place of its bytes.
  auto v = json::Parse(body, json::ParseOptions{.MaxDepth = kMaxRequestDepth, .RefuseReplacedText = true});
  if (!v) return base::Fail(std::move(v).error());
  CallToolRequest req;
  TALMO_TRY(json::DecodeJSON(*v, req));
  if (req.Args && req.Args->is_null()) req.Args.reset();
  if (req.Args && !req.Args->is_object()) {
    return base::Fail(base::Error("json: cannot unmarshal " + std::string(req.Args->type_name()) +
                                      " into field \"args\" of type object",
                                  base::ErrorKind::kInvalid));
  }
  return req;
}

std::string StringArg(const CallToolRequest& req, std::string_view name) {
  const json::Value* v = Arg(req, name);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

std::vector<std::string> StringListArg(const CallToolRequest& req, std::string_view name) {
  std::vector<std::string> out;
  const json::Value* v = Arg(req, name);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

int64_t IntArg(const CallToolRequest& req, std::string_view name) {
  const json::Value* v = Arg(req, name);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  const double d = std::trunc(v->get<double>());
  // A float outside the 64-bit range has no whole-number form; hold it to the range's ends.
  if (!(d > -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
  if (!(d < 9.2233720368547758e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

}  // namespace talmo::supervisor::evidence_server
