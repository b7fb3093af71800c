/*
 * Plays the model side of a tool-using conversation over FakeHttpServer, in two wire formats:
 * /v1/messages and /v1/responses. Handle() parses a request and passes it to the turn function for
 * its format, which answers with the next scripted tool call or, when the script is done, the
 * final text. Progress is not stored: it is worked out from the tool results the request carries,
 * which ToolReportsIn() extracts. The same function lets a test read back what the client's tools
 * reported.
 */
#include "support/fake_model_server.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include "base/json.h"
#include "support/model_stream.h"

namespace talmo::testsupport {

namespace json = base::json;
using json::Value;

// Shared by the route handlers and the server object. The script is only read once serving begins,
// while the counter is atomic because turns may run on several workers.
struct FakeModelServer::State {
  ModelScript script;
  std::atomic<int> tool_calls{0};
};

namespace {

std::string Str(const Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return "";
  return v[key].get<std::string>();
}

// The text of an Anthropic tool_result's content: a string, or a list of text blocks.
std::string ContentText(const Value& content) {
  // A list of text blocks a and b gives a, a newline, then b. Blocks of other types are skipped,
  // and any other kind of value gives an empty string.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (Str(part, "type") != "text") continue;
    if (!out.empty()) out += "\n";
    out += Str(part, "text");
  }
  return out;
}

std::vector<std::string> ToolNames(const Value& req) {
  std::vector<std::string> names;
  if (!req.contains("tools") || !req["tools"].is_array()) return names;
  for (const auto& t : req["tools"]) names.push_back(Str(t, "name"));
  return names;
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The shell call this turn makes once `results` tool results came back, or none: the turn ends.
std::optional<ModelScript::ShellCall> NextCall(const ModelScript& s, size_t results) {
  // Without a list, the single command is sent once and any result ends the turn. With three
  // calls, 0, 1 and 2 results select calls[0], calls[1] and calls[2], and 3 results end it.
  if (s.calls.empty()) {
    if (results > 0) return std::nullopt;
    return ModelScript::ShellCall{s.command, s.description};
  }
  if (results >= s.calls.size()) return std::nullopt;
  return s.calls[results];
}

// The text as it stands inside a JSON string: AnthropicText writes it between quotes as given.
std::string InJsonString(const std::string& text) {
  // Marshalling adds the escapes plus an outer pair of quotes, which is cut off again: a"b is
  // marshalled as "a\"b" and returned as a\"b.
  const std::string quoted = json::Marshal(Value(text));
  return quoted.substr(1, quoted.size() - 2);
}

// Each call its own id, so a CLI that checks ids across a conversation sees no repeats.
std::string CallNumber(size_t results) { return (results < 9 ? "0" : "") + std::to_string(results + 1); }

// claude names its tools Bash, Read, Write and Edit (file_path); opencode bash, read, write and edit
// (filePath). An edit of an existing file reads it first: both CLIs refuse to edit a file unread.
Reply AnthropicTurn(const Value& req, FakeModelServer::State& st) {
  const ModelScript& s = st.script;
  RecordedRequest probe;
  probe.body = json::Marshal(req);
  // The number of results in the request is the position in the script. This relies on the client
  // sending the whole conversation again with each turn.
  const size_t results = ToolReportsIn(probe).size();
  // An edit passes 0 so that the result of its first step does not make NextCall() end the turn.
  // The end of an edit is decided by editCalls instead.
  const auto call = NextCall(s, s.action == ModelScript::Action::kEdit ? 0 : results);
  // A new file takes one Write call. An existing one takes two, a Read and then an Edit.
  const size_t editCalls = s.edit_old.empty() ? 1 : 2;
  if (!call || (s.action == ModelScript::Action::kEdit && results >= editCalls)) {
    return AnthropicText(InJsonString(s.final_text));
  }
  const auto tools = ToolNames(req);
  const bool upper = Has(tools, "Bash");
  // Without a shell tool on offer the request is not a scripted turn, so it gets plain text and
  // leaves the call counter alone.
  if (!upper && !Has(tools, "bash")) return AnthropicText("Title");
  Value args = Value::object();
  std::string name;
  const std::string pathKey = upper ? "file_path" : "filePath";
  if (s.action == ModelScript::Action::kShell && !call->tool.empty()) {
    const std::string& tool = call->tool;
    // Capitalises the first letter by ASCII offset, read to Read, so a scripted tool name must
    // begin with a lowercase letter.
    name = upper ? std::string(1, static_cast<char>(tool[0] - 'a' + 'A')) + tool.substr(1) : tool;
    args[pathKey] = call->path;
    if (tool == "write") args["content"] = call->content;
    if (tool == "edit") {
      args[upper ? "old_string" : "oldString"] = call->old;
      args[upper ? "new_string" : "newString"] = call->content;
    }
  } else if (s.action == ModelScript::Action::kShell) {
    name = upper ? "Bash" : "bash";
    args["command"] = call->command;
    args["description"] = call->description;
  } else if (s.edit_old.empty()) {
    name = upper ? "Write" : "write";
    args[upper ? "file_path" : "filePath"] = s.edit_path;
    args["content"] = s.edit_content;
  } else if (results == 0) {
    name = upper ? "Read" : "read";
    args[upper ? "file_path" : "filePath"] = s.edit_path;
  } else {
    name = upper ? "Edit" : "edit";
    args[upper ? "file_path" : "filePath"] = s.edit_path;
    args[upper ? "old_string" : "oldString"] = s.edit_old;
    args[upper ? "new_string" : "newString"] = s.edit_content;
  }
  // Marshalled twice: first to the text of the arguments object, then to a quoted JSON string
  // holding that text, so {"command":"ls"} becomes "{\"command\":\"ls\"}".
  const std::string argsText = json::Marshal(Value(json::Marshal(args)));
  // Applies only to a script with a single command. The results of the whole batch come back
  // together, and since any result ends such a script, the next turn is the final text.
  if (s.same_calls > 1 && s.calls.empty() && s.action == ModelScript::Action::kShell) {
    // One message of several identical tool_use blocks, each with its own id.
    std::vector<AnthropicBlock> blocks;
    for (int i = 0; i < s.same_calls; ++i) {
      blocks.push_back(AnthropicToolUse("toolu_" + CallNumber(static_cast<size_t>(i)), name, argsText));
      ++st.tool_calls;
    }
    return AnthropicBlocks(blocks, "tool_use");
  }
  ++st.tool_calls;
  return AnthropicToolCall("toolu_" + CallNumber(results), name, argsText);
}

// codex: its shell tool is exec_command; an edit is an apply_patch run through it, which codex
// takes over and asks about as an edit.
Reply ResponsesTurn(const Value& req, FakeModelServer::State& st) {
  const ModelScript& s = st.script;
  RecordedRequest probe;
  probe.body = json::Marshal(req);
  auto text_item = [](const std::string& text) {
    Value content = Value::array();
    content.push_back(Value{{"type", "output_text"}, {"text", text}, {"annotations", Value::array()}});
    // The text goes through Marshal() here, so it is passed raw, without InJsonString().
    return ResponsesItem(json::Marshal(
        Value{{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"}, {"content", std::move(content)}}));
  };
  const size_t results = ToolReportsIn(probe).size();
  const auto call = NextCall(s, results);
  // One result completes an edit in this format, because a patch needs no separate read first.
  if (!call || (s.action == ModelScript::Action::kEdit && results > 0)) return text_item(s.final_text);
  if (!Has(ToolNames(req), "exec_command")) {
    // The session title asks for a JSON object by schema.
    const bool schema = req.contains("text") && req["text"].is_object() && req["text"].contains("format");
    return text_item(schema ? R"({"title":"Scripted task"})" : "Title");
  }
  Value args = Value::object();
  if (s.action == ModelScript::Action::kShell) {
    args["cmd"] = call->command;
    args["sandbox_permissions"] = "require_escalated";
    args["justification"] = call->description;
  } else {
    // An existing file is updated in place: its old lines removed, the new ones added. A scripted
    // patch stands as given.
    std::string patch = "apply_patch <<'EOF'\n*** Begin Patch\n" + s.edit_patch;
    // Prefixes each line with the mark: a and b on two lines with '-' become -a and -b. A trailing
    // newline ends the last line and adds no empty one, and empty text adds nothing.
    auto lines = [&patch](std::string_view rest, char mark) {
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        patch += mark + std::string(rest.substr(0, nl)) + "\n";
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      }
    };
    if (s.edit_patch.empty()) {
      patch += "*** " + std::string(s.edit_old.empty() ? "Add File: " : "Update File: ") + s.edit_path + "\n";
      if (!s.edit_old.empty()) patch += "@@\n";
      lines(s.edit_old, '-');
      lines(s.edit_content, '+');
    }
    // The end marker is appended directly, so a scripted patch must finish with a newline. The
    // quoted 'EOF' at the start keeps the shell from expanding dollar signs and backquotes in the
    // patch.
    patch += "*** End Patch\nEOF\n";
    args["cmd"] = patch;
  }
  auto item = [&](size_t n) {
    ++st.tool_calls;
    // The arguments are marshalled once by hand, and the outer Marshal() escapes that text as a
    // string value.
    return json::Marshal(Value{{"type", "function_call"},
                               {"id", "fc_" + std::to_string(n)},
                               {"call_id", "call_" + std::to_string(n)},
                               {"name", "exec_command"},
                               {"arguments", json::Marshal(args)}});
  };
  if (s.same_calls > 1 && s.calls.empty() && s.action == ModelScript::Action::kShell) {
    // One response of several identical calls, each with its own id.
    std::vector<std::string> items;
    for (int i = 0; i < s.same_calls; ++i) items.push_back(item(static_cast<size_t>(i) + 1));
    return ResponsesItems(items);
  }
  return ResponsesItem(item(results + 1));
}

template <class Turn>
FakeHttpServer::Handler Handle(std::shared_ptr<FakeModelServer::State> st, Turn turn) {
  // The lambda holds its own shared pointer, so the state lives as long as the handler does.
  return [st, turn](const RecordedRequest& r) {
    auto req = json::Parse(r.body);
    if (!req || !req->is_object()) return Reply::Json(400, R"({"error":{"message":"not JSON"}})");
    return turn(*req, *st);
  };
}

}  // namespace

std::vector<ToolReport> ToolReportsIn(const RecordedRequest& request) {
  std::vector<ToolReport> out;
  auto req = json::Parse(request.body);
  if (!req || !req->is_object()) return out;
  // The two formats are told apart by their top-level array, messages or input, so one function
  // serves both turn functions and the test's own queries.
  if (req->contains("messages") && (*req)["messages"].is_array()) {
    for (const auto& m : (*req)["messages"]) {
      if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
      for (const auto& block : m["content"]) {
        if (Str(block, "type") != "tool_result") continue;
        const bool err = block.contains("is_error") && block["is_error"].is_boolean() && block["is_error"].get<bool>();
        out.push_back({Str(block, "tool_use_id"), block.contains("content") ? ContentText(block["content"]) : "", err});
      }
    }
  }
  if (req->contains("input") && (*req)["input"].is_array()) {
    for (const auto& item : (*req)["input"]) {
      const std::string type = Str(item, "type");
      // These items are reported with the error flag false; a failure shows only in the output
      // text.
      if (type != "function_call_output" && type != "custom_tool_call_output") continue;
      out.push_back({Str(item, "call_id"), item.contains("output") ? ContentText(item["output"]) : "", false});
    }
  }
  return out;
}

std::unique_ptr<FakeModelServer> FakeModelServer::Start(ModelScript script) {
  std::unique_ptr<FakeModelServer> s(new FakeModelServer());
  s->state_ = std::make_shared<State>();
  // The script is stored before the routes are registered, since a handler may read it as soon as
  // its route exists.
  s->state_->script = std::move(script);
  s->http_ = FakeHttpServer::Start();
  s->http_->On("POST", "/v1/messages", Handle(s->state_, AnthropicTurn));
  s->http_->On("POST", "/v1/responses", Handle(s->state_, ResponsesTurn));
  s->http_->On("GET", "/v1/models", {Reply::Json(200, R"({"object":"list","data":[]})")});
  return s;
}

FakeModelServer::~FakeModelServer() = default;

int FakeModelServer::ToolCallsSent() const { return state_->tool_calls.load(); }

std::vector<ToolReport> FakeModelServer::ToolReports() const {
  std::vector<ToolReport> out;
  std::set<std::string> seen;
  for (const auto& r : http_->Requests()) {
    for (auto& t : ToolReportsIn(r)) {
      // A conversation that is sent again repeats its earlier results, so only the first report
      // for an id is kept. Requests carrying 01, then 01 and 02, give two reports.
      if (seen.insert(t.call_id).second) out.push_back(std::move(t));
    }
  }
  return out;
}

std::optional<ToolReport> FakeModelServer::WaitForToolReport(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The count is taken before the reports are read. A request arriving in between then satisfies
    // the wait for n + 1 at once and triggers another look, instead of being missed.
    const size_t n = http_->RequestCount();
    auto reports = ToolReports();
    if (!reports.empty()) return reports.front();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The reports have been checked before this point, so even a zero timeout returns one that is
    // already there. Requests without a tool result just lead to another round with the time left.
    if (left.count() <= 0 || !http_->WaitForRequests(n + 1, left)) return std::nullopt;
  }
}

}  // namespace talmo::testsupport
