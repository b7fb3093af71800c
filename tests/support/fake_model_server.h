// A scripted language-model server on 127.0.0.1 for running the real coding CLIs offline. It
// answers the Anthropic Messages API (POST /v1/messages: claude, opencode) and the OpenAI
// Responses API (POST /v1/responses: codex). The first turn that offers the CLI's shell tool (or,
// for an edit, its file tool) calls it as the script says; once the CLI sends that tool's result
// back, the turn ends with a short text. Requests without the tool (session titles and the like)
// get a short text. Every request is kept, so a test reads what the CLI told the model.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace talmo::testsupport {

struct ModelScript {
  enum class Action { kShell, kEdit };
  struct ShellCall {
    std::string command;
    std::string description;
    // In a list of calls, a file tool in place of the shell (Anthropic APIs only): "read",
    // "write" or "edit" the absolute `path`, writing `content` (in place of `old`, for an edit).
    std::string tool;
    std::string path;
    std::string content;
    std::string old;
  };
  Action action = Action::kShell;
  std::string command = "rm -rf victim";         // kShell: the command the model asks to run
  std::string description = "Remove victim";     // kShell: the tool call's description
  std::string edit_path;                         // kEdit: absolute path of the file to create
  std::string edit_content = "hello\n";          // kEdit: its content
  // kEdit, when not empty: the file exists holding this text, and the model edits it (claude and
  // opencode read it first, as their edit tools require) to edit_content in place of it.
  std::string edit_old;
  // kEdit, codex only, when not empty: the patch's own lines (between "*** Begin Patch" and
  // "*** End Patch", each ending in a newline) in place of the one made from edit_path, so that a
  // patch may delete or move files, or touch several.
  std::string edit_patch;
  std::string final_text = "Done.";              // the answer after a tool result
  // kShell, when not empty: one tool call after another, the nth (counted by the tool results a
  // request carries back) asking for calls[n]; the turn after the last result ends with final_text.
  std::vector<ShellCall> calls;
  // kShell without a list of calls: the first turn asks for `command` this many times at once, in
  // one reply (identical calls, each with its own id); the turn after their results ends.
  int same_calls = 1;
};

// What the CLI sent back for the scripted tool call.
struct ToolReport {
  std::string call_id;
  std::string content;  // the result's text (texts of a content list joined by newlines)
  bool is_error = false;
};

class FakeModelServer {
 public:
  static std::unique_ptr<FakeModelServer> Start(ModelScript script);

  // "http://127.0.0.1:PORT" (the APIs live under /v1).
  std::string url() const { return http_->url(); }
  int port() const { return http_->port(); }
  std::vector<RecordedRequest> Requests() const { return http_->Requests(); }

  // How many times the scripted tool call was answered so far.
  int ToolCallsSent() const;
  // The tool results found in the requests so far, one per call id, in the order first seen.
  std::vector<ToolReport> ToolReports() const;
  // Blocks until a tool result arrived or `timeout` passed.
  std::optional<ToolReport> WaitForToolReport(std::chrono::milliseconds timeout) const;

  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  struct State;

 private:
  FakeModelServer() = default;
  std::unique_ptr<FakeHttpServer> http_;
  std::shared_ptr<State> state_;
};

// The tool results one request carries (Anthropic tool_result blocks, Responses
// function_call_output items); empty when it carries none or is not JSON.
std::vector<ToolReport> ToolReportsIn(const RecordedRequest& request);

}  // namespace talmo::testsupport
