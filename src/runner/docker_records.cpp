/*
 * Turns the container engine's JSON bodies into typed records and back through their mappings, and
 * builds one error from a failed reply's status and body.
 */
#include "runner/docker_records.h"

#include "base/term_sanitize.h"

namespace talmo::runner::docker {

std::string EncodeCreateContainer(const CreateContainerBody& body) { return base::json::ToJSON(body); }

base::Result<CreateContainerReply> DecodeCreateContainerReply(std::string_view text) {
  return base::json::Decode<CreateContainerReply>(text);
}

base::Result<WaitReply> DecodeWaitReply(std::string_view text) { return base::json::Decode<WaitReply>(text); }

base::Error EngineError(int status, std::string_view body) {
  std::string msg;
  if (auto r = base::json::Decode<ErrorReply>(body); r && !r->message.empty()) {
    msg = r->message;
  } else {
    // A body that isn't the engine's JSON, or whose message is empty, is quoted itself, cut to
    // 4096 bytes. An empty 500 reply reads "status code 500".
    msg = std::string(body.substr(0, 4096));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    if (msg.empty()) msg = "status code " + std::to_string(status);
  }
  base::ErrorKind kind = base::ErrorKind::kIO;
  // Statuses not listed stay kIO, so a 500 does; the number itself stays readable as the error's
  // code.
  if (status == 404) kind = base::ErrorKind::kNotFound;
  else if (status == 400) kind = base::ErrorKind::kInvalid;
  else if (status == 401 || status == 403) kind = base::ErrorKind::kPermission;
  else if (status == 409) kind = base::ErrorKind::kExists;
  // The engine's words, on the error's one line with every control written out.
  return base::Error("Error response from daemon: " + base::term::ShowTerminalControls(msg), kind)
      .WithCode(std::to_string(status));
}

}  // namespace talmo::runner::docker
