#include "hookguard/claude_code.h"

#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace talmo::hookguard {

namespace {

constexpr size_t kSummaryCommandBytes = 200;
constexpr size_t kRawInputBytes = 500;
constexpr std::string_view kEllipsis = "…";

std::string Cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(s.substr(0, limit));
  out += kEllipsis;
  return out;
}

// ---- The raw text of "tool_input" ------------------------------------------------------------
// The engine is shown the tool's input exactly as the CLI wrote it. These walk a text the parser
// has already accepted, so they only need to find where values end.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// `i` on an opening quote; the index after the closing one.
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsSpace(t[i])) ++i;
  return i;
}

// The raw value of the top-level member the decoder reads for `key`: the last member named
// exactly so, else the first whose name matches ignoring case. nullopt when there is none.
std::optional<std::string_view> RawMember(std::string_view t, std::string_view key) {
  std::optional<std::string_view> exact, folded;
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t keyEnd = SkipString(t, i);
    const std::string_view name = t.substr(i + 1, keyEnd - i - 2);
    i = SkipSpace(t, SkipSpace(t, keyEnd) + 1);  // past the colon
    const size_t valueEnd = SkipValue(t, i);
    const std::string_view value = t.substr(i, valueEnd - i);
    if (name == key) {
      exact = value;
    } else if (!folded && base::text::EqualFoldASCII(name, key)) {
      folded = value;
    }
    i = SkipSpace(t, valueEnd);
    if (i < t.size() && t[i] == ',') i = SkipSpace(t, i + 1);
  }
  return exact ? exact : folded;
}

// ---- The event -------------------------------------------------------------------------------

struct Event {
  std::string SessionID;      // "session_id"
  std::string CWD;            // "cwd"
  std::string HookEventName;  // "hook_event_name"
  std::string ToolName;       // "tool_name"
  std::string ToolInputRaw;   // "tool_input" as written
  const base::json::Value* ToolInput = nullptr;
};

base::Result<Event> DecodeEvent(const base::json::Value& v, std::string_view raw) {
  using base::json::DecodeField;
  TALMO_TRY(base::json::RequireObject(v, "ClaudeCodeEvent"));
  Event e;
  TALMO_TRY(DecodeField(v, "session_id", e.SessionID));
  TALMO_TRY(DecodeField(v, "cwd", e.CWD));
  TALMO_TRY(DecodeField(v, "hook_event_name", e.HookEventName));
  TALMO_TRY(DecodeField(v, "tool_name", e.ToolName));
  if (v.is_object()) e.ToolInput = base::json::FindMember(v, "tool_input");
  if (e.ToolInput != nullptr) {
    if (auto text = RawMember(raw, "tool_input")) {
      e.ToolInputRaw = std::string(*text);
    } else {
      e.ToolInputRaw = base::json::Marshal(*e.ToolInput);  // a key spelt with escapes
    }
  }
  return e;
}

// A field of the tool input; empty unless the input is an object holding a string there.
std::string InputField(const Event& e, std::string_view key) {
  if (e.ToolInput == nullptr || !e.ToolInput->is_object()) return "";
  const base::json::Value* f = base::json::FindMember(*e.ToolInput, key);
  if (f == nullptr || !f->is_string()) return "";
  return f->get<std::string>();
}

void MapTool(const Event& e, ProposedAction& a) {
  const std::string& tool = e.ToolName;
  if (tool == "Bash") {
    const std::string command = InputField(e, "command");
    a.ActionType = "shell_exec";
    a.Context["command"] = command;
    a.Summary = "run shell command: " + Cut(command, kSummaryCommandBytes);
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
    a.Context["raw_input"] = Cut(e.ToolInputRaw, kRawInputBytes);
    a.Summary = "use MCP tool: " + mcp->first + "/" + mcp->second;
  } else {
    a.ActionType = "tool_use";
    a.Context["raw_input"] = Cut(e.ToolInputRaw, kRawInputBytes);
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
  auto v = base::json::Parse(raw);
  if (!v) return base::Fail(base::Wrap("parse claude code hook event", std::move(v).error()));
  auto e = DecodeEvent(*v, raw);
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
  if (!verdict.Evaluated || !action.Blocking) return std::string("{}");
  base::json::Writer w;
  w.BeginObject();
  w.Key("hookSpecificOutput").BeginObject();
  w.Member("hookEventName", "PreToolUse");
  w.Member("permissionDecision", verdict.Allowed ? "allow" : "deny");
  w.MemberIfNotEmpty("permissionDecisionReason", verdict.Reason);
  w.EndObject();
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace talmo::hookguard
