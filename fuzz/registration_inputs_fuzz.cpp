// What the agent and MCP registrations read from outside: `--metadata` values, descriptors,
// operation and server schema files, and the node's agent records that `agent list` and `info`
// print. The first byte picks the reader. A parsed input must come back unchanged from its
// signed payload (integers exactly), and printed records must hold no escape byte.
#include <string>

#include "base/json.h"
#include "cmd/agent.h"
#include "cmd/mcp/registration.h"
#include "fuzz_support.h"

namespace json = talmo::base::json;
namespace cmd = talmo::cmd;
namespace mcp = talmo::cmd::mcp;

namespace {

// Equal values, object members in any order.
bool Same(const json::Value& a, const json::Value& b) {
  if (a.is_object()) {
    if (!b.is_object() || a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !Same(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (!b.is_array() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  // Integers stay exact integers; a float may come back as the integer it equals ("1.0" is
  // written "1").
  if (a.is_number_integer()) return b.is_number_integer() && a == b;
  if (a.is_number_float()) return b.is_number() && b.get<double>() == a.get<double>();
  return a == b;
}

// The member `key` of the payload `text`, parsed again.
json::Value Member(const std::string& text, const char* key) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) talmo::fuzz::Fail(__FILE__, __LINE__, "payload does not parse", text);
  auto it = v->find(key);
  return it == v->end() ? json::Value() : *it;
}

void CheckRoundTrip(const json::Value& in, const std::string& payload, const char* key, std::string_view input) {
  const json::Value back = Member(payload, key);
  // An empty or absent object may be left out of the payload.
  const bool dropped = back.is_null() && (in.is_null() || (in.is_object() && in.empty()));
  TALMO_FUZZ_CHECK(dropped || Same(in, back), payload, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto metadata = cmd::ParseAgentMetadata(text);
      if (!metadata) break;
      cmd::AgentRegistrationData d{"n", "d", "t", "", *metadata};
      auto payload = cmd::EncodeAgentRegistration(d);
      TALMO_FUZZ_CHECK(payload.has_value(), "", text);
      CheckRoundTrip(*metadata, *payload, "metadata", text);
      break;
    }
    case 1: {
      auto descriptor = mcp::ParseDescriptor(text);
      if (!descriptor) break;
      auto payload = mcp::EncodeRegistration(mcp::MCPRegisterCapabilityData{"TOOL", *descriptor, {}});
      TALMO_FUZZ_CHECK(payload.has_value(), "", text);
      CheckRoundTrip(*descriptor, *payload, "descriptor", text);
      break;
    }
    case 2:
    case 3: {
      const bool op = data[0] % 5 == 2;
      auto schema = mcp::ParseSchema(text, op ? mcp::SchemaKind::kOpSchema : mcp::SchemaKind::kServerSchema);
      if (!schema) break;
      for (const char* field : {"name", "version", "description"}) {
        TALMO_FUZZ_CHECK(schema->contains(field), field, text);
      }
      auto payload = op ? mcp::EncodeRegistration(mcp::MCPRegisterProcedureData{*schema, false, {}})
                         : mcp::EncodeRegistration(mcp::MCPRegisterServerData{*schema, "http://e", false, {}});
      TALMO_FUZZ_CHECK(payload.has_value(), "", text);
      CheckRoundTrip(*schema, *payload, op ? "opSchema" : "serverSchema", text);
      break;
    }
    case 4: {
      auto v = json::Parse(text);
      if (!v) break;
      std::string shown;
      if (v->is_array()) {
        shown = cmd::FormatAgentList(std::vector<json::Value>(v->begin(), v->end()));
      } else {
        std::vector<json::Value> plugins;
        if (auto it = v->is_object() ? v->find("plugins") : v->end(); v->is_object() && it != v->end() && it->is_array()) {
          plugins.assign(it->begin(), it->end());
        }
        shown = cmd::FormatAgentInfo(*v, plugins);
      }
      TALMO_FUZZ_CHECK(!shown.empty() && shown.back() == '\n', shown, text);
      TALMO_FUZZ_CHECK(shown.find('\x1b') == std::string::npos, shown, text);
      break;
    }
  }
  return 0;
}
