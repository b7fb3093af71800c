/*
 * Takes one hook event from the input stream to a written answer. Run reads the bytes under a size
 * cap, has the adapter parse them and settles a verdict, by asking the policy engine if the action
 * can still be stopped. Normal, unguarded and oversized events all end in Conclude, which records
 * first and answers second, so a failed record can still turn the answer into a denial. Read,
 * parse and write failures go back to the caller as errors, while engine and recording trouble
 * only reaches the warning callback.
 */
#include "hookguard/guard.h"

#include <algorithm>

#include "base/json_mapping.h"
#include "base/text.h"
#include "vuz_core/bundle.h"

namespace talmo::hookguard {

namespace {

constexpr std::string_view kObserved = "observed post-execution, not evaluated";

// How much of an oversized event the record keeps.
constexpr size_t kOversizedInputBytes = 500;

// Reads at most `limit` + 1 bytes: one more than the limit tells an oversized event, and the rest
// of it is never read.
base::Result<std::string> ReadCapped(std::istream& in, size_t limit) {
  std::string raw;
  char buf[64 * 1024];
  // With a limit of 10 the loop asks for up to 11 bytes and stops once it holds them, so the
  // requested count never drops to 0 inside the loop.
  while (raw.size() <= limit) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit + 1 - raw.size())));
    raw.append(buf, static_cast<size_t>(in.gcount()));
    // A short last read sets the stream's fail state, so its bytes are appended before this test.
    // End of input is no error; only a bad stream is, and empty input is returned as an empty
    // string.
    if (!in) break;
  }
  if (in.bad()) return base::Fail(base::Error("read hook event: input stream failed", base::ErrorKind::kIO));
  return raw;
}

// Missing and empty entries are treated alike. The pointer refers into the map, so it holds only
// while that entry does.
const std::string* NonEmpty(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? nullptr : &it->second;
}

base::Result<void> Write(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the check brings out errors that buffering would otherwise hide until after
  // success was reported.
  out.flush();
  if (!out) return base::Fail(base::Error("write hook answer: output stream failed", base::ErrorKind::kIO));
  return {};
}

}  // namespace

std::string ResourceRefsJSON(const std::map<std::string, std::string>& context) {
  std::vector<vuz_core::ResourceRef> refs;
  auto ref = [&](std::string kind, const std::string& id, const std::string& r) {
    refs.push_back({std::move(kind), id, r});
  };
  // An MCP action's context also holds "tool" with the full name, so the else keeps it from being
  // listed twice. Server "files" with tool "read" gives one capability_mcp entry with id "files"
  // and ref "read", and no skill entry.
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
  for (const vuz_core::ResourceRef& r : refs) base::json::to_json(w, r);
  w.EndArray();
  return w.str();
}

std::string UnrecordedDenialReason(const base::Error& cause) {
  return "the decision could not be recorded in the session, so the action is denied: " + cause.Text();
}

namespace {

// Records the decision (when there is a sink) and writes the answer.
base::Result<Verdict> Conclude(Verdict verdict, const ProposedAction& action, std::string_view input,
                               std::ostream& out, const HookAdapter& adapter, EvidenceSink* sink, const WarnFunc& warn,
                               const RunEnv& env) {
  if (sink != nullptr) {
    // The clock is read once, so the time inside the id and the recorded timestamp agree.
    const std::string timestamp = base::FormatRFC3339(env.Clock->Now());
    const std::string id = DecisionID(adapter.Name(), action.ActionType, timestamp, env.Uniquifier);
    auto recorded = sink->RecordDecision(id, timestamp, action.ActionType + ".evaluated",
                                         verdict.Allowed ? "approved" : "denied", input, verdict.Reason,
                                         adapter.Name(), verdict.Allowed, ResourceRefsJSON(action.Context));
    // Nothing is allowed unrecorded: the action is denied whatever the engine said, and a denial
    // the engine made stays in the user's state as the session's lost record (SessionSink).
    if (!recorded) {
      // This must come before Respond, so that the CLI is told of the denial. The reason is built
      // before the warning because the warning moves the error away.
      verdict.Allowed = false;
      verdict.Reason = UnrecordedDenialReason(recorded.error());
      if (warn) warn(base::Wrap("record decision", std::move(recorded).error()));
    }
  }
  auto answer = adapter.Respond(verdict, action);
  if (!answer) return base::Fail(std::move(answer).error());
  TALMO_TRY(Write(out, *answer));
  return verdict;
}

// An event too large to read is denied unparsed: answered as a tool use that has not run yet (the
// one case a denial stops anything), recorded with only its first bytes.
base::Result<Verdict> RefuseOversized(std::string_view head, std::ostream& out, const HookAdapter& adapter,
                                      EvidenceSink* sink, const WarnFunc& warn, const RunEnv& env) {
  // Shifting right by 20 turns bytes into MiB: 67108864 gives "64 MiB (67108864 bytes)".
  const std::string limit =
      std::to_string(kMaxEventBytes >> 20) + " MiB (" + std::to_string(kMaxEventBytes) + " bytes)";
  ProposedAction action;
  action.ActionType = "tool_use";
  action.Summary = "hook event of more than " + limit;
  action.Blocking = true;
  // The last member, Evaluated, is true although no engine was asked: the Claude Code adapter
  // writes a permission decision only when Evaluated and Blocking are both set, and would
  // otherwise answer "{}".
  const Verdict verdict{false, "hook event exceeds the " + limit + " limit; refused without reading it whole", true};
  return Conclude(verdict, action, base::text::Abbreviate(head, kOversizedInputBytes), out, adapter, sink, warn, env);
}

}  // namespace

base::Result<Verdict> Run(const base::Context& ctx, std::istream& in, std::ostream& out, const HookAdapter& adapter,
                          PolicyClient& policy, std::string_view policyID, std::string_view nodeID,
                          EvidenceSink* sink, const WarnFunc& warn, const RunEnv& env) {
  auto raw = ReadCapped(in, kMaxEventBytes);
  if (!raw) return base::Fail(std::move(raw).error());
  if (raw->size() > kMaxEventBytes) return RefuseOversized(*raw, out, adapter, sink, warn, env);

  auto parsed = adapter.ParseEvent(ctx, *raw);
  if (!parsed) return base::Fail(base::Wrap("parse hook event", std::move(parsed).error()));
  // The parsed event owns its strings, so up to 64 MiB of raw text can be released before the
  // engine is called.
  raw->clear();
  raw->shrink_to_fit();
  const ProposedAction& action = parsed->Action;

  // The null sink means nothing is recorded, and the default verdict is not evaluated, so the
  // Claude Code adapter answers "{}".
  if (!parsed->Guarded) return Conclude(Verdict{}, action, "", out, adapter, nullptr, warn, env);

  Verdict verdict;
  if (action.Blocking) {
    policyguard::Evaluation e = policy.Evaluate(ctx, policyID, nodeID, action.ActionType, action.Context);
    // The decision is used whether or not an error came with it; the error only leads to a
    // warning.
    verdict.Allowed = e.Decision.Allowed;
    verdict.Reason = std::move(e.Decision.Reason);
    if (e.Error && warn) warn(base::Wrap("policy evaluation degraded", std::move(*e.Error)));
  } else {
    verdict.Allowed = true;
    verdict.Reason = kObserved;
  }
  verdict.Evaluated = action.Blocking;

  auto command = action.Context.find("command");
  // Records the full command rather than the summary, which may shorten it. Actions without a
  // command fall back to the summary, such as "read file: " and the path. Both choices are strings
  // owned by the parsed event, so the reference stays valid through Conclude.
  const std::string& input =
      command != action.Context.end() && !command->second.empty() ? command->second : action.Summary;
  return Conclude(verdict, action, input, out, adapter, sink, warn, env);
}

}  // namespace talmo::hookguard
