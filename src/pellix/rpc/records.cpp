// JSON records of the RPC protocol.
#include "pellix/rpc/records.h"

#include "base/encoding.h"
#include "base/json_mapping.h"

namespace pellix::rpc {

namespace {

// The two directions of the text form for byte strings. Decoding "AQI=" gives the two bytes 1 and
// 2; on a decode error `out` keeps its old value.
std::string ToBase64(const std::string& bytes) { return base::encoding::Base64Encode(bytes); }
base::Result<void> FromBase64(std::string_view text, std::string& out) {
  auto bytes = base::encoding::Base64Decode(text);
  if (!bytes) return base::Fail(std::move(bytes).error());
  out = std::move(*bytes);
  return {};
}
inline constexpr json::TextForm<&ToBase64, &FromBase64> base64{};

}  // namespace

template <class IO>
void mapping(IO& io, rpcEnvelope& r) {
  io.record("rpcEnvelope", json::read_only);
  io.member("type", r.type);
  io.member("id", r.id);
}

template <class IO>
void mapping(IO& io, helloRequest& r) {
  io.record("helloRequest", json::read_only);
  io.member("token", r.token);
}

template <class IO>
void mapping(IO& io, rpcImage& r) {
  io.record("rpcImage", json::read_only);
  io.member("mime_type", r.mime_type);
  // The member passes through FromBase64, so r.data holds raw bytes and bad Base64 is reported as
  // a decode error instead of reaching the prompt.
  io.member("data", r.data, base64);
}

template <class IO>
void mapping(IO& io, promptRequest& r) {
  io.record("promptRequest", json::read_only);
  io.member("message", r.message);
  io.member("images", r.images);
}

template <class IO>
void mapping(IO& io, setModelRequest& r) {
  io.record("setModelRequest", json::read_only);
  io.member("model", r.model);
}

template <class IO>
void mapping(IO& io, setReasoningRequest& r) {
  io.record("setReasoningRequest", json::read_only);
  io.member("reasoning", r.reasoning);
}

// A request line is decoded twice: first as an envelope to learn its type and id, then, for types
// with members of their own, by the matching decoder below. That works because each record ignores
// the members it does not know. A failure in the second step can therefore still be answered under
// the request's id.
base::Result<rpcEnvelope> decodeEnvelope(std::string_view line) { return json::Decode<rpcEnvelope>(line); }
base::Result<helloRequest> decodeHello(std::string_view line) { return json::Decode<helloRequest>(line); }
base::Result<promptRequest> decodePrompt(std::string_view line) { return json::Decode<promptRequest>(line); }
base::Result<setModelRequest> decodeSetModel(std::string_view line) { return json::Decode<setModelRequest>(line); }
base::Result<setReasoningRequest> decodeSetReasoning(std::string_view line) {
  return json::Decode<setReasoningRequest>(line);
}

}  // namespace pellix::rpc
