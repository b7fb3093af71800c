// The JSON forms of the payloads the shell writes into a slot's chat transcript, and the one step
// from such a record to the Value appendPTYChat takes.
#pragma once

#include <string>

#include "base/json.h"
#include "base/json_bytes_form.h"
#include "base/json_mapping.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

template <class IO>
void mapping(IO& io, ptyChatLifecyclePayload& p) {
  namespace json = base::json;
  io.record("pty chat lifecycle");
  io.member("agent", p.Agent, json::omit_empty);
  io.member("pid", p.PID, json::omit_empty);
  io.member("kind", p.Kind, json::omit_empty);
  io.member("exit_code", p.ExitCode, json::omit_empty);
  io.member("error", p.Error, json::omit_empty);
}

template <class IO>
void mapping(IO& io, ptyChatIOPayload& p) {
  namespace json = base::json;
  io.record("pty chat io");
  io.member("data", p.Data, json::base64_bytes, json::omit_empty);
  io.member("text", p.Text, json::omit_empty);
}

// The payload as the transcript stores it.
template <class T>
base::json::Value chatPayloadValue(const T& payload) {
  auto v = base::json::Parse(base::json::ToJSON(payload));
  return v ? std::move(*v) : base::json::Value();
}

}  // namespace talmo::screens
