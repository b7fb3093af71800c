// A hook event as a coding CLI writes it to the guard's standard input, handled whole by the
// guard (read with its size bound, parsed, evaluated, recorded, answered): an event either fails
// to read or parse, or is answered; the engine's verdict is the answer's. Oracles computed here
// from the event itself: the engine's context holds the tool's values whole (the command, path,
// URL or query, and the tool input's own text for any other tool), the recorded input is the
// command whole, and the record the sink's arguments make holds that input whole with
// "sha256:" + the SHA-256 of it as its input hash, and every resource id whole. The first byte
// picks the engine's verdict. The same event then goes to a sink that cannot record (the answer
// must be deny, whatever the engine said) and to the hook's own SessionSink over a session on
// disk (what it answers is what the session holds last, and the session's files still match
// the head the user's state keeps for it).
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "hookguard/claude_code.h"
#include "hookguard/guard.h"
#include "hookguard/session_sink.h"
#include "vuz_core/recorders.h"
#include "vuz_core/utf8.h"
#include "vuz_core/workspace.h"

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

// A sink whose every recording fails, as a full disk or an unwritable head makes it.
class FailingSink : public hg::EvidenceSink {
 public:
  talmo::base::Result<void> RecordDecision(std::string_view, std::string_view, std::string_view, std::string_view,
                                           std::string_view, std::string_view, std::string_view, bool,
                                           std::string_view) override {
    ++decisions;
    return talmo::base::Fail("disk full");
  }
  talmo::base::Result<void> RecordEvent(std::string_view, std::string_view) override {
    return talmo::base::Fail("disk full");
  }
  int decisions = 0;
};

// A project with an active session under the scratch directory, its head in a state directory
// there; a new one every so many inputs, so the files stay small.
class SessionProject {
 public:
  const std::filesystem::path& Dir() {
    if (runs_++ % 64 == 0) Restart();
    return dir_;
  }

 private:
  void Restart() {
    namespace fs = std::filesystem;
    const fs::path root = talmo::fuzz::ScratchDir() / "hook-session";
    std::error_code ec;
    fs::remove_all(root, ec);
    dir_ = root / "project";
    fs::create_directories(dir_, ec);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    auto ws = talmo::vuz_core::StartSession(dir_, "vuz-1", "user-1", "proj-1", nullptr);
    TALMO_FUZZ_CHECK(ws.has_value(), ws ? "" : ws.error().Text());
  }
  std::filesystem::path dir_;
  int runs_ = 0;
};

// The real sink over the session: an answer it gives was recorded as given, and the files match
// the head afterwards.
void CheckSessionSink(std::string_view event, bool allow) {
  static SessionProject project;
  const std::filesystem::path& dir = project.Dir();
  std::istringstream in{std::string(event)};
  std::ostringstream out;
  hg::ClaudeCodeAdapter adapter;
  FixedPolicy policy(allow);
  hg::SessionSink sink(dir, "", nullptr);
  hg::PointerCheckedPolicy checked(policy, sink);
  auto verdict = hg::Run(talmo::base::Context::Background(), in, out, adapter, checked, "policy-1", "node-1", &sink,
                         [](const talmo::base::Error&) {});
  auto ws = talmo::vuz_core::LatestSession(dir);
  TALMO_FUZZ_CHECK(ws.has_value(), ws ? "" : ws.error().Text());
  auto matches = (*ws)->CheckHead();
  TALMO_FUZZ_CHECK(matches.has_value(), matches ? "" : matches.error().Text());
  if (!verdict || !verdict->Evaluated) return;
  namespace vuz = talmo::vuz_core;
  auto decisions = vuz::readDecisions(vuz::DecisionsPath(vuz::DefaultLayout(vuz::SessionsRoot(dir), (*ws)->SessionID())));
  TALMO_FUZZ_CHECK(decisions.has_value() && !decisions->empty(), verdict->Reason);
  TALMO_FUZZ_CHECK(decisions->back().Denied == !verdict->Allowed, verdict->Reason);
  TALMO_FUZZ_CHECK(verdict->Allowed == allow, verdict->Reason);
}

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

  // What cannot be recorded is denied, whatever the engine said.
  std::istringstream again{std::string(event)};
  std::ostringstream answered;
  FixedPolicy engine(allow);
  FailingSink failing;
  auto refused = hg::Run(talmo::base::Context::Background(), again, answered, adapter, engine, "policy-1", "node-1",
                         &failing, [](const talmo::base::Error&) {});
  TALMO_FUZZ_CHECK(refused.has_value() && refused->Evaluated == verdict->Evaluated, answered.str());
  if (failing.decisions > 0) {
    TALMO_FUZZ_CHECK(!refused->Allowed, refused->Reason);
    TALMO_FUZZ_CHECK(refused->Reason.starts_with("the decision could not be recorded in the session, so the action "
                                                 "is denied: disk full"),
                     refused->Reason);
  }

  CheckSessionSink(event, allow);
  return 0;
}
