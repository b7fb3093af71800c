// The container engine's JSON bodies the runner sends and reads, each described once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_mapping.h"

namespace talmo::runner::docker {

struct HostConfigBody {
  std::vector<std::string> Binds;  // "host path:container path"
};
template <class IO>
void mapping(IO& io, HostConfigBody& h) {
  io.record("HostConfig", base::json::write_only);
  io.member("Binds", h.Binds, base::json::omit_empty);
}

// Container create: only the image and the environment, and the bind mounts; the image's own
// command, working directory and user apply.
struct CreateContainerBody {
  std::string Image;
  std::vector<std::string> Env;
  HostConfigBody HostConfig;
};
template <class IO>
void mapping(IO& io, CreateContainerBody& c) {
  io.record("CreateContainerBody", base::json::write_only);
  io.member("Image", c.Image);
  io.member("Env", c.Env, base::json::omit_empty);
  io.member("HostConfig", c.HostConfig);
}

struct CreateContainerReply {
  std::string Id;
  std::vector<std::string> Warnings;
};
template <class IO>
void mapping(IO& io, CreateContainerReply& r) {
  io.record("ContainerCreateResponse", base::json::read_only);
  io.member("Id", r.Id);
  io.member("Warnings", r.Warnings);
}

struct WaitExitError {
  std::string Message;
};
template <class IO>
void mapping(IO& io, WaitExitError& e) {
  io.record("WaitExitError", base::json::read_only);
  io.member("Message", e.Message);
}

struct WaitReply {
  int64_t StatusCode = 0;
  std::optional<WaitExitError> Error;
};
template <class IO>
void mapping(IO& io, WaitReply& r) {
  io.record("ContainerWaitResponse", base::json::read_only);
  io.member("StatusCode", r.StatusCode);
  io.member("Error", r.Error);
}

// The body of an engine error reply.
struct ErrorReply {
  std::string message;
};
template <class IO>
void mapping(IO& io, ErrorReply& r) {
  io.record("ErrorResponse", base::json::read_only);
  io.member("message", r.message);
}

std::string EncodeCreateContainer(const CreateContainerBody& body);
base::Result<CreateContainerReply> DecodeCreateContainerReply(std::string_view text);
base::Result<WaitReply> DecodeWaitReply(std::string_view text);
// The engine's error for a reply of `status` with `body`: "Error response from daemon: <message>"
// (the body itself when it is not the engine's JSON error), kind by status.
base::Error EngineError(int status, std::string_view body);

}  // namespace talmo::runner::docker
