// A hook event as a coding CLI writes it to the guard's standard input, handled whole by the
// guard (read with its size bound, parsed, bounded, evaluated, recorded, answered): an event either
// fails to read or parse, or is answered; the engine's verdict is the answer's; what goes to the
// engine goes whole, and the record names the whole input by its digest. The first byte picks
// the engine's verdict.
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "hookguard/claude_code.h"
#include "hookguard/guard.h"

namespace hg = talmo::hookguard;

namespace {

class FixedPolicy : public hg::PolicyClient {
 public:
  explicit FixedPolicy(bool allow) : allow_(allow) {}
  talmo::policyguard::Evaluation Evaluate(const talmo::base::Context&, std::string_view, std::string_view,
                                          std::string_view action,
                                          const talmo::policyguard::ActionContext& context) override {
    ++calls;
    (void)context;
    talmo::policyguard::Evaluation e;
    e.Decision.Allowed = allow_;
    e.Decision.Reason = std::string(allow_ ? "allowed: " : "denied: ") + std::string(action);
    return e;
  }
  int calls = 0;

 private:
  bool allow_;
};

class Sink : public hg::EvidenceSink {
 public:
  talmo::base::Result<void> RecordDecision(std::string_view, std::string_view, std::string_view, std::string_view,
                                           std::string_view, std::string_view, std::string_view, bool allowed,
                                           std::string_view, std::string_view inputHash) override {
    ++decisions;
    lastAllowed = allowed;
    TALMO_FUZZ_CHECK(inputHash.empty() || (inputHash.size() == 71 && inputHash.starts_with("sha256:")), inputHash);
    return {};
  }
  talmo::base::Result<void> RecordEvent(std::string_view, std::string_view) override { return {}; }
  int decisions = 0;
  bool lastAllowed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const bool allow = (data[0] & 1) != 0;
  std::istringstream in(std::string(talmo::fuzz::Text(data + 1, size - 1)));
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
  TALMO_FUZZ_CHECK(!out.str().empty(), std::string(talmo::fuzz::Text(data + 1, size - 1)));
  if (verdict->Evaluated) {
    TALMO_FUZZ_CHECK(policy.calls == 1 && verdict->Allowed == allow, verdict->Reason);
    TALMO_FUZZ_CHECK(sink.decisions == 1 && sink.lastAllowed == allow, verdict->Reason);
  } else {
    TALMO_FUZZ_CHECK(policy.calls == 0, verdict->Reason);
  }
  return 0;
}
