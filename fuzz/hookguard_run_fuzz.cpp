// A hook event as a coding CLI writes it to the guard's standard input, handled whole by the
// guard (read with its size bound, parsed, evaluated, recorded, answered): an event either fails
// to read or parse, or is answered; the engine's verdict is the answer's. Oracles computed here
// from the event itself: the engine's context holds the tool's values whole (the command, path,
// URL or query, and the tool input's own text for any other tool), the recorded input is the
// command whole, and the record the sink's arguments make holds that input whole with
// "sha256:" + the SHA-256 of it as its input hash, and every resource id whole. The first byte
// picks the engine's verdict.
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "hookguard/claude_code.h"
#include "hookguard/guard.h"
#include "vuz_core/recorders.h"
#include "vuz_core/utf8.h"

namespace hg = talmo::hookguard;
namespace json = talmo::base::json;

namespace {

class FixedPolicy : public hg::PolicyClient {
 public:
  explicit FixedPolicy(bool allow) : allow_(allow) {}
  talmo::policyguard::Evaluation Evaluate(const talmo::base::Context&, std::string_view, std::string_view,
                                          std::string_view action,
                                          const talmo::policyguard::ActionContext& context) override {
    ++calls;
    seen = context;
    talmo::policyguard::Evaluation e;
    e.Decision.Allowed = allow_;
    e.Decision.Reason = std::string(allow_ ? "allowed: " : "denied: ") + std::string(action);
    return e;
  }
  int calls = 0;
  talmo::policyguard::ActionContext seen;

 private:
  bool allow_;
};

// Turns the guard's arguments into the record the session would hold, as the session's recorder
// does, and checks the record against its own input.
class Sink : public hg::EvidenceSink {
 public:
  talmo::base::Result<void> RecordDecision(std::string_view id, std::string_view timestamp, std::string_view eventType,
                                           std::string_view action, std::string_view input, std::string_view,
                                           std::string_view approverID, bool allowed,
                                           std::string_view resources) override {
    ++decisions;
    lastAllowed = allowed;
    lastInput = input;
    talmo::base::FakeClock clock{talmo::base::SysTime(std::chrono::seconds(0))};
    recorded = talmo::vuz_core::MakeRecordedDecision(id, timestamp, eventType, action, input, approverID, allowed,
                                                     resources, clock);
    TALMO_FUZZ_CHECK(recorded.Input == talmo::vuz_core::ValidUTF8(input), recorded.Input, input);
    const auto digest = talmo::base::crypto::Sha256Sum(recorded.Input);
    const std::string want =
        "sha256:" + talmo::base::encoding::HexEncode(
                        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    TALMO_FUZZ_CHECK(recorded.InputHash == want, recorded.InputHash, want);
    return {};
  }
  talmo::base::Result<void> RecordEvent(std::string_view, std::string_view) override { return {}; }
  int decisions = 0;
  bool lastAllowed = false;
  std::string lastInput;
  talmo::vuz_core::PermissionDecision recorded;
};

// A string member of `obj`, chosen as the guard's decoder chooses; empty when absent or not text.
std::string StringMember(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  const json::Value* m = json::FindMember(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

bool HasAsset(const talmo::vuz_core::PermissionDecision& d, const std::string& id) {
  for (const auto& r : d.ResourcesUsed) {
    if (r.Kind == "asset" && r.ID == talmo::vuz_core::ValidUTF8(id)) return true;
  }
  return false;
}

// What the engine must have been given for this event, from the event itself.
void CheckContext(std::string_view event, const talmo::policyguard::ActionContext& ctx, const Sink& sink) {
  auto v = json::Parse(event);
  TALMO_FUZZ_CHECK(v.has_value() && v->is_object(), event);
  const std::string tool = StringMember(*v, "tool_name");
  const json::Value* in = json::FindMember(*v, "tool_input");
  static const json::Value kNull;
  const json::Value& input = in != nullptr ? *in : kNull;
  auto at = [&](const char* key) {
    auto it = ctx.find(key);
    return it == ctx.end() ? std::string("<absent>") : it->second;
  };
  TALMO_FUZZ_CHECK(at("tool") == tool, at("tool"), tool);
  TALMO_FUZZ_CHECK(at("cwd") == StringMember(*v, "cwd"), at("cwd"));
  struct Field {
    const char* tool;
    const char* key;
    const char* field;
  };
  static constexpr Field kFields[] = {{"Bash", "command", "command"},  {"Edit", "path", "file_path"},
                                      {"Write", "path", "file_path"},  {"Read", "path", "file_path"},
                                      {"WebFetch", "url", "url"},      {"WebSearch", "query", "query"}};
  for (const Field& f : kFields) {
    if (tool != f.tool) continue;
    const std::string want = StringMember(input, f.field);
    TALMO_FUZZ_CHECK(at(f.key) == want, at(f.key), want);
    if (std::string_view(f.key) == "command" && !want.empty()) {
      TALMO_FUZZ_CHECK(sink.lastInput == want, sink.lastInput, want);
    }
    if (std::string_view(f.key) == "path" && !want.empty()) TALMO_FUZZ_CHECK(HasAsset(sink.recorded, want), want);
    if (std::string_view(f.key) == "url" && !want.empty()) TALMO_FUZZ_CHECK(HasAsset(sink.recorded, want), want);
    return;
  }
  // Any other tool: the tool input's own text, whole, which reads back as the event's value.
  const std::string raw = at("raw_input");
  if (in == nullptr) {
    TALMO_FUZZ_CHECK(raw.empty(), raw);
    return;
  }
  auto back = json::Parse(raw);
  TALMO_FUZZ_CHECK(back.has_value() && *back == input, raw, json::Marshal(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const bool allow = (data[0] & 1) != 0;
  const std::string_view event = talmo::fuzz::Text(data + 1, size - 1);
  std::istringstream in{std::string(event)};
  std::ostringstream out;
  hg::ClaudeCodeAdapter adapter;
  FixedPolicy policy(allow);
  Sink sink;
  auto verdict = hg::Run(talmo::base::Context::Background(), in, out, adapter, policy, "policy-1", "node-1", &sink,
                         [](const talmo::base::Error&) {});
  if (!verdict) {
    TALMO_FUZZ_CHECK(sink.decisions == 0, out.str());
    return 0;
  }
  TALMO_FUZZ_CHECK(!out.str().empty(), std::string(event));
  if (verdict->Evaluated) {
    TALMO_FUZZ_CHECK(policy.calls == 1 && verdict->Allowed == allow, verdict->Reason);
    TALMO_FUZZ_CHECK(sink.decisions == 1 && sink.lastAllowed == allow, verdict->Reason);
    CheckContext(event, policy.seen, sink);
  } else {
    TALMO_FUZZ_CHECK(policy.calls == 0, verdict->Reason);
  }
  return 0;
}
