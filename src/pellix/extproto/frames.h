// The frames exchanged with an extension over its standard input and output: one JSON object per
// line. Each record's wire form (key order, omitted keys) is described once in records.cpp and
// serves both the encoder and the lenient decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_mapping.h"

namespace pellix::extproto {

namespace json = talmo::base::json;

// Every incoming line is first decoded as this to learn its type.
struct Frame {
  // Selects the record to decode the line into. Each frame record below writes this key first.
  std::string Type;
  // Ties a reply to its request. Stays empty for frames that carry no id, such as notify or
  // submit.
  std::string ID;
};

// Describes a panel when it is opened, either inside a command response or in an open_panel frame.
struct PanelSpec {
  std::string ID;
  std::string Title;
  std::vector<std::string> Lines;
  std::string Footer;
};

// One flat record for all kinds of block; Type decides which fields count. ToolResultFrom reads
// Text for "text", MimeType and Data for "image", and turns another type into a text naming it.
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string MimeType;
  std::string Data;  // Base64, standard alphabet
};

// ---- Extension to host ----

struct HelloFromExt {
  // The default tags a newly built record, so code that fills one in need not set the type. The
  // other frame records do the same.
  std::string Type = "hello";
  std::string Name;
  std::string Version;
  std::vector<std::string> Capabilities;
};
struct RegisterCommandFromExt {
  std::string Type = "register_command";
  std::string Name;
  std::string Description;
};
struct RegisterToolFromExt {
  std::string Type = "register_tool";
  std::string Name;
  std::string Description;
  // Embedded as a JSON value, not as a quoted string: {"type":"object"} appears on the line as an
  // object under "schema".
  std::string Schema;  // raw JSON
};
struct SubscribeFromExt {
  std::string Type = "subscribe";
  // The two lists are independent, and an empty one is left off the line.
  std::vector<std::string> Events;
  std::vector<std::string> Intercept;
};
// The reply to a tool_call. ToolResultFrom converts its blocks and error flag into the result the
// agent loop receives.
struct ToolResultFromExt {
  std::string Type = "tool_result";
  std::string ID;
  std::vector<ContentBlock> Content;
  // Written just when true, so a missing key means success.
  bool IsError = false;
};
// Action is always on the line; the fields after it appear when they are set.
struct CommandResponseFromExt {
  std::string Type = "command_response";
  std::string ID;
  std::string Action;
  std::string Prompt;
  std::string Insert;
  std::string Display;
  std::optional<PanelSpec> OpenPanel;
  std::string Error;
};
// A response that changes nothing is just its type and id, because the verdict fields are omitted
// when unset.
struct EventInterceptResponseFromExt {
  std::string Type = "event_intercept_response";
  std::string ID;
  bool Block = false;
  std::string Reason;
  // Optional, so that leaving the arguments alone differs from supplying new ones. ReplaceText has
  // no such distinction: empty text is simply not sent.
  std::optional<std::string> ModifiedArgs;  // raw JSON
  std::string ReplaceText;
};
// Carries no id, so no reply can be matched to it.
struct NotifyFromExt {
  std::string Type = "notify";
  std::string Level;
  std::string Message;
};
struct SubmitFromExt {
  std::string Type = "submit";
  std::string Text;
};
struct SubmitSlashFromExt {
  std::string Type = "submit_slash";
  std::string Text;
};
// Holds the panel as a nested object under "panel", unlike panel_render, which spreads the same
// fields over the frame itself.
struct OpenPanelFromExt {
  std::string Type = "open_panel";
  PanelSpec Panel;
};
// Names its panel with "panel_id", where PanelSpec uses "id".
struct PanelRenderFromExt {
  std::string Type = "panel_render";
  std::string PanelID;
  std::string Title;
  std::vector<std::string> Lines;
  std::string Footer;
};
// Shares the tag "panel_close" with the host's own frame; the direction of travel tells the two
// apart.
struct PanelCloseFromExt {
  std::string Type = "panel_close";
  std::string PanelID;
};

// ---- Host to extension ----

struct HelloAckFromHost {
  std::string Type = "hello_ack";
  // Has no omission rule, so the version is stated in every hello_ack.
  int64_t ProtocolVersion = 1;
  std::string PellixVersion;
  std::string Provider;
  std::string Model;
  std::string CWD;
  std::string ExtensionDir;
  std::string DataDir;
};
// One record serves all events, and fields an event does not use stay off the line. With just
// Event set to "x", the line is {"type":"event","event":"x"}.
struct EventFromHost {
  std::string Type = "event";
  std::string Event;
  // Step 0 is omitted, so a reader must take a missing "step" as 0.
  int64_t Step = 0;
  std::string Stop;
  std::string Error;
  std::string ToolID;
  std::string ToolName;
  std::optional<std::string> ToolArgs;  // raw JSON
  std::string Text;
};
// Has an ID, which a plain event lacks, so that the extension's verdict can be matched to it.
struct EventInterceptFromHost {
  std::string Type = "event_intercept";
  std::string ID;
  std::string Event;
  std::string ToolID;
  std::string ToolName;
  std::optional<std::string> ToolArgs;  // raw JSON
  int64_t Step = 0;
  std::string Text;
};
struct ToolCallFromHost {
  std::string Type = "tool_call";
  std::string ID;
  std::string Name;
  // The default keeps the raw value valid JSON for a tool called without arguments.
  std::string Args = "{}";  // raw JSON
};
struct CommandInvokedFromHost {
  std::string Type = "command_invoked";
  std::string ID;
  std::string Name;
  // Plain text, sent as a quoted string, unlike the raw JSON arguments of a tool call; empty
  // arguments are omitted.
  std::string Args;
};
struct PanelKeyFromHost {
  std::string Type = "panel_key";
  std::string PanelID;
  std::string Key;
  std::string Text;
};
struct PanelCloseFromHost {
  std::string Type = "panel_close";
  std::string PanelID;
};
// Needs no data: the whole line is {"type":"shutdown"}.
struct ShutdownFromHost {
  std::string Type = "shutdown";
};

// ---- Wire forms: key order and omission rules ----

using json::omit_empty;
using json::raw;

// The same function drives encoding and decoding, which is why v is not const. The order of the
// member calls is the key order on the wire, and the quoted names are the protocol, so renaming a
// C++ field is harmless but changing a key is not.
template <class IO> void mapping(IO& io, Frame& v) {
  io.record("Frame");
  io.member("type", v.Type);
  io.member("id", v.ID, omit_empty);
}
// Just the id is written unconditionally; a panel without title, lines or footer encodes as its id
// alone.
template <class IO> void mapping(IO& io, PanelSpec& v) {
  io.record("PanelSpec");
  io.member("id", v.ID);
  io.member("title", v.Title, omit_empty);
  io.member("lines", v.Lines, omit_empty);
  io.member("footer", v.Footer, omit_empty);
}
template <class IO> void mapping(IO& io, ContentBlock& v) {
  io.record("ContentBlock");
  io.member("type", v.Type);
  io.member("text", v.Text, omit_empty);
  io.member("mime_type", v.MimeType, omit_empty);
  io.member("data", v.Data, omit_empty);
}
template <class IO> void mapping(IO& io, HelloFromExt& v) {
  io.record("HelloFromExt");
  io.member("type", v.Type);
  io.member("name", v.Name);
  io.member("version", v.Version);
  io.member("capabilities", v.Capabilities, omit_empty);
}
template <class IO> void mapping(IO& io, RegisterCommandFromExt& v) {
  io.record("RegisterCommandFromExt");
  io.member("type", v.Type);
  io.member("name", v.Name);
  io.member("description", v.Description, omit_empty);
}
template <class IO> void mapping(IO& io, RegisterToolFromExt& v) {
  io.record("RegisterToolFromExt");
  io.member("type", v.Type);
  io.member("name", v.Name);
  io.member("description", v.Description, omit_empty);
  // Raw, so the schema must already be valid JSON or encoding the frame fails.
  io.member("schema", v.Schema, raw);
}
template <class IO> void mapping(IO& io, SubscribeFromExt& v) {
  io.record("SubscribeFromExt");
  io.member("type", v.Type);
  io.member("events", v.Events, omit_empty);
  io.member("intercept", v.Intercept, omit_empty);
}
template <class IO> void mapping(IO& io, ToolResultFromExt& v) {
  io.record("ToolResultFromExt");
  io.member("type", v.Type);
  io.member("id", v.ID);
  // No omission rule: a result without blocks still has its "content" key.
  io.member("content", v.Content);
  io.member("is_error", v.IsError, omit_empty);
}
template <class IO> void mapping(IO& io, CommandResponseFromExt& v) {
  io.record("CommandResponseFromExt");
  io.member("type", v.Type);
  io.member("id", v.ID);
  io.member("action", v.Action);
  io.member("prompt", v.Prompt, omit_empty);
  io.member("insert", v.Insert, omit_empty);
  io.member("display", v.Display, omit_empty);
  io.member("open_panel", v.OpenPanel, omit_empty);
  io.member("error", v.Error, omit_empty);
}
template <class IO> void mapping(IO& io, EventInterceptResponseFromExt& v) {
  io.record("EventInterceptResponseFromExt");
  io.member("type", v.Type);
  io.member("id", v.ID);
  io.member("block", v.Block, omit_empty);
  io.member("reason", v.Reason, omit_empty);
  // Both rules apply: an unset value leaves the key out, and a set one is embedded as JSON.
  io.member("modified_args", v.ModifiedArgs, raw, omit_empty);
  io.member("replace_text", v.ReplaceText, omit_empty);
}
template <class IO> void mapping(IO& io, NotifyFromExt& v) {
  io.record("NotifyFromExt");
  io.member("type", v.Type);
  io.member("level", v.Level);
  io.member("message", v.Message);
}
template <class IO> void mapping(IO& io, SubmitFromExt& v) {
  io.record("SubmitFromExt");
  io.member("type", v.Type);
  io.member("text", v.Text);
}
template <class IO> void mapping(IO& io, SubmitSlashFromExt& v) {
  io.record("SubmitSlashFromExt");
  io.member("type", v.Type);
  io.member("text", v.Text);
}
template <class IO> void mapping(IO& io, OpenPanelFromExt& v) {
  io.record("OpenPanelFromExt");
  io.member("type", v.Type);
  io.member("panel", v.Panel);
}
template <class IO> void mapping(IO& io, PanelRenderFromExt& v) {
  io.record("PanelRenderFromExt");
  io.member("type", v.Type);
  io.member("panel_id", v.PanelID);
  io.member("title", v.Title, omit_empty);
  io.member("lines", v.Lines, omit_empty);
  io.member("footer", v.Footer, omit_empty);
}
template <class IO> void mapping(IO& io, PanelCloseFromExt& v) {
  io.record("PanelCloseFromExt");
  io.member("type", v.Type);
  io.member("panel_id", v.PanelID);
}
template <class IO> void mapping(IO& io, HelloAckFromHost& v) {
  io.record("HelloAckFromHost");
  io.member("type", v.Type);
  io.member("protocol_version", v.ProtocolVersion);
  io.member("pellix_version", v.PellixVersion);
  io.member("provider", v.Provider);
  io.member("model", v.Model);
  io.member("cwd", v.CWD);
  io.member("extension_dir", v.ExtensionDir, omit_empty);
  io.member("data_dir", v.DataDir, omit_empty);
}
template <class IO> void mapping(IO& io, EventFromHost& v) {
  io.record("EventFromHost");
  io.member("type", v.Type);
  io.member("event", v.Event);
  io.member("step", v.Step, omit_empty);
  io.member("stop", v.Stop, omit_empty);
  io.member("error", v.Error, omit_empty);
  io.member("tool_id", v.ToolID, omit_empty);
  io.member("tool_name", v.ToolName, omit_empty);
  // Arguments are embedded as JSON when present; events without a tool call leave the key out.
  io.member("tool_args", v.ToolArgs, raw, omit_empty);
  io.member("text", v.Text, omit_empty);
}
template <class IO> void mapping(IO& io, EventInterceptFromHost& v) {
  io.record("EventInterceptFromHost");
  io.member("type", v.Type);
  io.member("id", v.ID);
  io.member("event", v.Event);
  io.member("tool_id", v.ToolID, omit_empty);
  io.member("tool_name", v.ToolName, omit_empty);
  io.member("tool_args", v.ToolArgs, raw, omit_empty);
  io.member("step", v.Step, omit_empty);
  io.member("text", v.Text, omit_empty);
}
template <class IO> void mapping(IO& io, ToolCallFromHost& v) {
  io.record("ToolCallFromHost");
  io.member("type", v.Type);
  io.member("id", v.ID);
  io.member("name", v.Name);
  // Always written, so an extension can rely on finding "args" in a tool call.
  io.member("args", v.Args, raw);
}
template <class IO> void mapping(IO& io, CommandInvokedFromHost& v) {
  io.record("CommandInvokedFromHost");
  io.member("type", v.Type);
  io.member("id", v.ID);
  io.member("name", v.Name);
  io.member("args", v.Args, omit_empty);
}
template <class IO> void mapping(IO& io, PanelKeyFromHost& v) {
  io.record("PanelKeyFromHost");
  io.member("type", v.Type);
  io.member("panel_id", v.PanelID);
  io.member("key", v.Key);
  io.member("text", v.Text, omit_empty);
}
template <class IO> void mapping(IO& io, PanelCloseFromHost& v) {
  io.record("PanelCloseFromHost");
  io.member("type", v.Type);
  io.member("panel_id", v.PanelID);
}
template <class IO> void mapping(IO& io, ShutdownFromHost& v) {
  io.record("ShutdownFromHost");
  io.member("type", v.Type);
}

// One line for any record: its compact JSON and a line feed. Fails only when a raw JSON value
// inside is not valid JSON; the caller then sends nothing.
template <json::Mapped T>
talmo::base::Result<std::string> Encode(const T& v) {
  auto text = json::Encode(v);
  if (!text) return std::unexpected(text.error());
  // LineReader splits on this byte. JSON escapes a line feed inside a string, so text in a field
  // cannot end the frame early.
  text->push_back('\n');
  return text;
}

// One line into a record: keys match exactly or ignoring case, unknown keys are ignored, a value
// of the wrong kind fails the whole line. The JSON literal null leaves the record empty.
template <json::Mapped T>
talmo::base::Result<T> Decode(std::string_view line) {
  // The record's type is not compared with the tag on the line, so the caller must first choose T
  // from Frame.Type.
  return json::Decode<T>(line);
}

// A fresh correlation id: the local time of day as HHMMSS and six digits of microseconds. Ids
// handed out by one process never repeat: a clash within one microsecond moves on to the next
// free microsecond value.
std::string NewCorrelationID();

}  // namespace pellix::extproto
