#include "hookguard/guard.h"

#include <iterator>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_mapping.h"

namespace talmo::hookguard {

namespace {

constexpr std::string_view kObserved = "observed post-execution, not evaluated";

std::string RandomUniquifier() {
  if (auto bytes = base::crypto::RandomBytes(8)) return base::encoding::HexEncode(*bytes);
  // No random source: the clock's nanoseconds still tell two processes' decisions apart.
  return std::to_string(base::Now().time_since_epoch().count());
}

const std::string* NonEmpty(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

base::Result<void> Write(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return base::Fail(base::Error("write hook answer: output stream failed", base::ErrorKind::kIO));
  return {};
}

// One resource a decision used.
struct ResourceRef {
  std::string Kind;  // "kind": "skill", "capability_mcp", "asset" or "credential"
  std::string ID;    // "id"
  std::string Ref;   // "ref", left out when empty
};

template <class IO>
void mapping(IO& io, ResourceRef& r) {
  io.record("resourceRef", base::json::write_only);
  io.member("kind", r.Kind);
  io.member("id", r.ID);
  io.member("ref", r.Ref, base::json::omit_empty);
}

}  // namespace

std::string ResourceRefsJSON(const std::map<std::string, std::string>& context) {
  std::vector<ResourceRef> refs;
  auto ref = [&](std::string kind, const std::string& id, const std::string& r) {
    refs.push_back({std::move(kind), id, r});
  };
  if (const std::string* server = NonEmpty(context, "mcp_server")) {
    const std::string* tool = NonEmpty(context, "mcp_tool");
    ref("capability_mcp", *server, tool ? *tool : "");
  } else if (const std::string* tool = NonEmpty(context, "tool")) {
    ref("skill", *tool, "");
  }
  if (const std::string* path = NonEmpty(context, "path")) ref("asset", *path, "");
  if (const std::string* url = NonEmpty(context, "url")) ref("asset", *url, "");
  if (const std::string* credential = NonEmpty(context, "credential")) ref("credential", *credential, "");
  if (refs.empty()) return "";
  base::json::Writer w;
  w.BeginArray();
  for (const ResourceRef& r : refs) base::json::to_json(w, r);
  w.EndArray();
  return w.str();
}

std::string DecisionID(std::string_view adapter, std::string_view actionType, std::string_view timestamp,
                       std::string_view uniquifier) {
  std::string id;
  id.append(adapter).append(":").append(actionType).append(":").append(timestamp).append(":").append(uniquifier);
  return id;
}

base::Result<Verdict> Run(const base::Context& ctx, std::istream& in, std::ostream& out, const HookAdapter& adapter,
                          PolicyClient& policy, std::string_view policyID, std::string_view nodeID,
                          EvidenceSink* sink, const WarnFunc& warn, const RunEnv& env) {
  std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return base::Fail(base::Error("read hook event: input stream failed", base::ErrorKind::kIO));

  auto parsed = adapter.ParseEvent(ctx, raw);
  if (!parsed) return base::Fail(base::Wrap("parse hook event", std::move(parsed).error()));
  const ProposedAction& action = parsed->Action;

  if (!parsed->Guarded) {
    auto answer = adapter.Respond(Verdict{}, action);
    if (!answer) return base::Fail(std::move(answer).error());
    TALMO_TRY(Write(out, *answer));
    return Verdict{};
  }

  Verdict verdict;
  if (action.Blocking) {
    policyguard::Evaluation e = policy.Evaluate(ctx, policyID, nodeID, action.ActionType, action.Context);
    verdict.Allowed = e.Decision.Allowed;
    verdict.Reason = std::move(e.Decision.Reason);
    if (e.Error && warn) warn(base::Wrap("policy evaluation degraded", std::move(*e.Error)));
  } else {
    verdict.Allowed = true;
    verdict.Reason = kObserved;
  }
  verdict.Evaluated = action.Blocking;

  if (sink != nullptr) {
    const std::string timestamp = base::FormatRFC3339(env.Clock->Now());
    const std::string id = DecisionID(adapter.Name(), action.ActionType, timestamp,
                                      env.Uniquifier ? env.Uniquifier() : RandomUniquifier());
    auto command = action.Context.find("command");
    const std::string& input =
        command != action.Context.end() && !command->second.empty() ? command->second : action.Summary;
    auto recorded = sink->RecordDecision(id, timestamp, action.ActionType + ".evaluated",
                                         verdict.Allowed ? "approved" : "denied", input, verdict.Reason,
                                         adapter.Name(), verdict.Allowed, ResourceRefsJSON(action.Context));
    if (!recorded && warn) warn(base::Wrap("record decision", std::move(recorded).error()));
  }

  auto answer = adapter.Respond(verdict, action);
  if (!answer) return base::Fail(std::move(answer).error());
  TALMO_TRY(Write(out, *answer));
  return verdict;
}

}  // namespace talmo::hookguard
