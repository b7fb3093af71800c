// The evidence tool server's wire records: a tool call, its answer and one tool's listing, and
// the readers of a call's arguments (a string, a list of strings, a size).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"

namespace talmo::supervisor::evidence_server {

// The body of POST /tools/call.
struct CallToolRequest {
  std::string Tool;                      // "tool"
  std::optional<base::json::Value> Args;  // "args": an object; nullopt when absent or null
};

// The answer to a tool call; a failed tool still answers 200 with Success false.
struct CallToolResponse {
  std::string Tool;     // "tool": as requested
  bool Success = false;  // "success"
  std::string Result;   // "result": the result object's JSON text, left out when empty
  std::string Error;    // "error", left out when empty
  std::string EventID;  // "event_id", left out when empty
};

struct ToolDef {
  std::string Name;               // "name"
  std::string Description;        // "description"
  std::vector<std::string> Args;  // "args"
};

template <class IO>
void mapping(IO& io, CallToolResponse& r) {
  namespace json = base::json;
  io.record("CallToolResponse");
  io.member("tool", r.Tool);
  io.member("success", r.Success);
  io.member("result", r.Result, json::raw, json::omit_empty);
  io.member("error", r.Error, json::omit_empty);
  io.member("event_id", r.EventID, json::omit_empty);
}

template <class IO>
void mapping(IO& io, ToolDef& d) {
  io.record("ToolDef");
  io.member("name", d.Name);
  io.member("description", d.Description);
  io.member("args", d.Args);
}

// Nesting of a request body beyond this is refused.
inline constexpr size_t kMaxRequestDepth = 64;

// Reads a request body: one JSON value and nothing after it but white space, which must be an
// object (or null, which reads as an empty request), nested at most kMaxRequestDepth deep, with
// no invalid UTF-8 or unpaired surrogate escape in any string; "tool" must be a string and "args"
// an object when present. Keys match exactly or ignoring ASCII case; unknown keys are ignored.
base::Result<CallToolRequest> DecodeCallToolRequest(std::string_view body);

// A string argument; empty when missing, null or not a string.
std::string StringArg(const CallToolRequest& req, std::string_view name);
// The string elements of a list argument; empty when it is not an array.
std::vector<std::string> StringListArg(const CallToolRequest& req, std::string_view name);
// A number argument cut toward zero to a whole number (held to the 64-bit range); 0 when it is
// not a number.
int64_t IntArg(const CallToolRequest& req, std::string_view name);

}  // namespace talmo::supervisor::evidence_server
