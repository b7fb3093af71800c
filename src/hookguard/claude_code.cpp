#include "hookguard/claude_code.h"

#include "base/json.h"
#include "base/json_mapping.h"
#include "base/text.h"

namespace talmo::hookguard {

namespace {

constexpr size_t kSummaryCommandBytes = 200;

// ---- The event -------------------------------------------------------------------------------

// The keys the guard reads; others are ignored.
struct Event {
  std::string SessionID;      // "session_id"
  std::string CWD;            // "cwd"
  std::string HookEventName;  // "hook_event_name"
  std::string ToolName;       // "tool_name"
  base::json::Value ToolInput;  // "tool_input", any JSON
  std::string ToolInputRaw;     // the same as the event's text holds it (not a member of the mapping)
};

template <class IO>
void mapping(IO& io, Event& e) {
  namespace json = base::json;
  io.record("ClaudeCodeEvent", json::read_only);
  io.member("session_id", e.SessionID);
  io.member("cwd", e.CWD);
  io.member("hook_event_name", e.HookEventName);
  io.member("tool_name", e.ToolName);
  io.member("tool_input", e.ToolInput);
}

// The answer: "hookSpecificOutput" for an evaluated PreToolUse event; "decision" and "reason"
// belong to the format but are never filled here.
struct HookSpecificOutput {
  std::string HookEventName;             // "hookEventName"
  std::string PermissionDecision;        // "permissionDecision": "allow" or "deny"
  std::string PermissionDecisionReason;  // "permissionDecisionReason", left out when empty
};

template <class IO>
void mapping(IO& io, HookSpecificOutput& o) {
  namespace json = base::json;
  io.record("HookSpecificOutput", json::write_only);
  io.member("hookEventName", o.HookEventName);
  io.member("permissionDecision", o.PermissionDecision);
  io.member("permissionDecisionReason", o.PermissionDecisionReason, json::omit_empty);
}

struct Answer {
  std::optional<HookSpecificOutput> Output;  // "hookSpecificOutput", left out when none
  std::string Decision;                      // "decision", left out when empty
  std::string Reason;                        // "reason", left out when empty
};

template <class IO>
void mapping(IO& io, Answer& a) {
  namespace json = base::json;
  io.record("ClaudeCodeAnswer", json::write_only);
  io.member("hookSpecificOutput", a.Output, json::omit_empty);
  io.member("decision", a.Decision, json::omit_empty);
  io.member("reason", a.Reason, json::omit_empty);
}

// The event of `raw`, which must be a JSON object (null, which a lenient decode reads as nothing,
// is no event either). The tool input's text is kept as sent, so policy rules see the CLI's own
// spacing and characters rather than a re-encoding.
base::Result<Event> DecodeEvent(std::string_view raw) {
  auto v = base::json::Parse(raw);
  if (!v) return base::Fail(std::move(v).error());
  if (!v->is_object()) return base::Fail(base::json::KindError(*v, "ClaudeCodeEvent"));
  Event e;
  TALMO_TRY(base::json::DecodeJSON(*v, e));
  e.ToolInputRaw = base::json::MemberText(raw, "tool_input").value_or("");
  return e;
}

// A field of the tool input; empty unless the input is an object holding a string there.
std::string InputField(const Event& e, std::string_view key) {
  if (!e.ToolInput.is_object()) return "";
  const base::json::Value* f = base::json::FindMember(e.ToolInput, key);
  if (f == nullptr || !f->is_string()) return "";
  return f->get<std::string>();
}

void MapTool(const Event& e, ProposedAction& a) {
  const std::string& tool = e.ToolName;
  if (tool == "Bash") {
    const std::string command = InputField(e, "command");
    a.ActionType = "shell_exec";
    a.Context["command"] = command;
    a.Summary = "run shell command: " + base::text::Abbreviate(command, kSummaryCommandBytes);
  } else if (tool == "Edit" || tool == "Write" || tool == "Read") {
    const std::string path = InputField(e, "file_path");
    a.ActionType = tool == "Read" ? "file_read" : "file_write";
    a.Context["path"] = path;
    a.Summary = (tool == "Edit" ? "edit file: " : tool == "Write" ? "write file: " : "read file: ") + path;
  } else if (tool == "WebFetch") {
    const std::string url = InputField(e, "url");
    a.ActionType = "network_fetch";
    a.Context["url"] = url;
    a.Summary = "fetch url: " + url;
  } else if (tool == "WebSearch") {
    const std::string query = InputField(e, "query");
    a.ActionType = "network_search";
    a.Context["query"] = query;
    a.Summary = "web search: " + query;
  } else if (auto mcp = SplitMCPToolName(tool)) {
    a.ActionType = "mcp_tool_use";
    a.Context["mcp_server"] = mcp->first;
    a.Context["mcp_tool"] = mcp->second;
    a.Context["raw_input"] = e.ToolInputRaw;
    a.Summary = "use MCP tool: " + mcp->first + "/" + mcp->second;
  } else {
    a.ActionType = "tool_use";
    a.Context["raw_input"] = e.ToolInputRaw;
    a.Summary = "use tool: " + tool;
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitMCPToolName(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!base::text::HasPrefix(name, kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const size_t sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 == rest.size()) return std::nullopt;
  return std::pair<std::string, std::string>(rest.substr(0, sep), rest.substr(sep + 2));
}

base::Result<ParsedEvent> ClaudeCodeAdapter::ParseEvent(const base::Context&, std::string_view raw) const {
  auto e = DecodeEvent(raw);
  if (!e) return base::Fail(base::Wrap("parse claude code hook event", std::move(e).error()));
  ParsedEvent out;
  out.SessionID = e->SessionID;
  if (e->HookEventName != "PreToolUse" && e->HookEventName != "PostToolUse") return out;
  out.Guarded = true;
  MapTool(*e, out.Action);
  // Set after the mapping, so every action carries both.
  out.Action.Context["cwd"] = e->CWD;
  out.Action.Context["tool"] = e->ToolName;
  out.Action.Blocking = e->HookEventName == "PreToolUse";
  return out;
}

base::Result<std::string> ClaudeCodeAdapter::Respond(const Verdict& verdict, const ProposedAction& action) const {
  Answer a;  // "{}" unless the event was evaluated before it ran
  if (verdict.Evaluated && action.Blocking) {
    a.Output = HookSpecificOutput{"PreToolUse", verdict.Allowed ? "allow" : "deny", verdict.Reason};
  }
  return base::json::Encode(a);
}

}  // namespace talmo::hookguard
