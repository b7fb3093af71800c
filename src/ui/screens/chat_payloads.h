// The JSON forms of the payloads the shell writes into a slot's chat transcript, and the one step
// from such a record to the Value appendPTYChat takes.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

namespace chatpayload {
inline std::string encodeBytes(const std::string& b) { return base::encoding::Base64Encode(b); }
inline base::Result<void> decodeBytes(std::string_view text, std::string& out) {
  auto b = base::encoding::Base64Decode(text);
  if (!b) return base::Fail(b.error());
  out = std::move(*b);
  return {};
}
}  // namespace chatpayload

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
  io.member("data", p.Data, json::text<&chatpayload::encodeBytes, &chatpayload::decodeBytes>, json::omit_empty);
  io.member("text", p.Text, json::omit_empty);
}

// The payload as the transcript stores it.
template <class T>
base::json::Value chatPayloadValue(const T& payload) {
  auto v = base::json::Parse(base::json::ToJSON(payload));
  return v ? std::move(*v) : base::json::Value();
}

}  // namespace talmo::screens
