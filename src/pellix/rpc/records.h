// The request records of the RPC protocol. Members match their names without regard to letter
// case; unknown members are ignored; a member of the wrong kind fails the decode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pellix/rpc/server.h"

namespace pellix::rpc {

// What every request carries; both must be strings when present.
struct rpcEnvelope {
  std::string type;
  std::string id;
};
struct helloRequest {
  std::string token;
};
struct promptRequest {
  std::string message;
  std::vector<rpcImage> images;  // "data" is standard Base64 with padding
};
struct setModelRequest {
  std::string model;
};
struct setReasoningRequest {
  std::string reasoning;
};

base::Result<rpcEnvelope> decodeEnvelope(std::string_view line);
base::Result<helloRequest> decodeHello(std::string_view line);
base::Result<promptRequest> decodePrompt(std::string_view line);
base::Result<setModelRequest> decodeSetModel(std::string_view line);
base::Result<setReasoningRequest> decodeSetReasoning(std::string_view line);

}  // namespace pellix::rpc
