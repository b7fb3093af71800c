// RERUZOdarovClient, the client of the network's server service: VUZ nodes, validation tasks, the
// cognitive engine (chat-style inference and action requests) and system health.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_mapping.h"
#include "base/time.h"
#include "core/service_client.h"

namespace talmo::core {

// Serves in both directions: CreateVUZNode sends it as the request body, and the node calls read
// their replies into it.
struct VUZNode {
  std::string ID;
  std::string Name;
  std::string Status;
  std::vector<std::string> Capabilities;
  base::json::Value Resources;  // object
  base::json::Value Metadata;   // object
  // Creation and update times stay text exactly as received; they are not parsed, so comparing
  // them as times is up to the caller.
  std::string CreatedAt;
  std::string UpdatedAt;
};

// One mapping for sending and reading. A change of a member name therefore affects the creation
// request and all node replies together.
template <class IO>
void mapping(IO& io, VUZNode& n) {
  namespace json = base::json;
  io.record("VUZNode");
  io.member("id", n.ID);
  io.member("name", n.Name);
  io.member("status", n.Status);
  // A node without capabilities is sent with null here rather than an empty list.
  io.member("capabilities", n.Capabilities, json::null_when_empty);
  io.member("resources", n.Resources, json::sorted_object);
  io.member("metadata", n.Metadata, json::sorted_object);
  io.member("created_at", n.CreatedAt);
  io.member("updated_at", n.UpdatedAt);
}

// Like VUZNode, both the body of a creation request and the form of the replies, so a new task
// goes out with its result fields still at their defaults.
struct ValidationTask {
  std::string ID;
  std::string Type;
  std::string Status;
  base::json::Value Input;   // object
  base::json::Value Output;  // object
  std::string Validator;
  double Score = 0;
  std::string CreatedAt;
  std::string CompletedAt;
};

template <class IO>
void mapping(IO& io, ValidationTask& t) {
  namespace json = base::json;
  io.record("ValidationTask");
  io.member("id", t.ID);
  io.member("type", t.Type);
  io.member("status", t.Status);
  io.member("input", t.Input, json::sorted_object);
  io.member("output", t.Output, json::sorted_object);
  io.member("validator", t.Validator);
  // No omit_empty here, so a Score of 0 is written like any other; it does not by itself tell an
  // unscored task from one scored 0.
  io.member("score", t.Score);
  io.member("created_at", t.CreatedAt);
  io.member("completed_at", t.CompletedAt);
}

// Has no mapping: SubmitInferenceRequest picks the fields one by one, so a field added here has no
// effect until that method copies it into the body.
struct InferenceRequest {
  std::string Model;
  std::string Input;
  base::json::Value Parameters;  // object or null
  // Sent only when above zero; zero and negative values leave the choice to Parameters or the
  // server.
  int64_t MaxTokens = 0;
  double Temperature = 0;
};

struct InferenceResponse {
  std::string ID;
  std::string Output;
  // Holds "endpoint", the path the request was sent to, after the configured endpoint or its
  // default was chosen.
  base::json::Value Metadata;  // object
  base::json::Value Usage;     // object or null
};

struct CognitiveEngineRequest {
  // Either the name of a known engine action or free text to be sent as the message; the method
  // tells them apart by exact comparison.
  std::string Task;
  base::json::Value Context;      // object or null
  base::json::Value Parameters;   // object or null
  // The strongest of the three: all are merged into one parameter object, and on equal keys
  // Constraints beat Context, which beats Parameters.
  base::json::Value Constraints;  // object or null
};

struct CognitiveEngineResponse {
  std::string ID;
  // Has "message" and "data", plus "error" when the reply named one. Read it together with Status,
  // since a refused action also arrives here.
  base::json::Value Result;    // object
  base::json::Value Metadata;  // object
  std::string Status;          // "ok" or "error"
};

// The reply of the inference path.
struct cognitiveChatResponse {
  std::string Response;
  std::string SessionID;
};

template <class IO>
void mapping(IO& io, cognitiveChatResponse& r) {
  namespace json = base::json;
  // Marked read_only, as this record is only ever filled from a reply; request bodies for the
  // engine are built as plain JSON values.
  io.record("cognitiveChatResponse", json::read_only);
  io.member("response", r.Response);
  io.member("session_id", r.SessionID);
}

// The reply of the agentic path.
struct cognitiveEngineAPIResponse {
  bool Success = false;
  // GetInferenceModels looks for "model_version" and "status" in it, while SubmitCognitiveRequest
  // hands it on whole as the result's "data".
  base::json::Value Data;  // object
  std::string Message;
  // Empty means no error text was given. It does not decide the outcome, which depends on Success
  // alone.
  std::string Error;
  std::string Timestamp;
};

template <class IO>
void mapping(IO& io, cognitiveEngineAPIResponse& r) {
  namespace json = base::json;
  io.record("cognitiveEngineAPIResponse", json::read_only);
  io.member("success", r.Success);
  io.member("data", r.Data, json::sorted_object);
  io.member("message", r.Message);
  io.member("error", r.Error);
  io.member("timestamp", r.Timestamp);
}

// Adds the service's own calls to ServiceClient, which supplies the api_, config_ and logger_ used
// by them. The only state of its own is the clock pointer.
class RERUZOdarovClient : public ServiceClient {
 public:
  base::Result<std::vector<VUZNode>> GetVUZNodes(const base::Context& ctx);
  base::Result<VUZNode> CreateVUZNode(const base::Context& ctx, const VUZNode& node);
  base::Result<VUZNode> GetVUZNode(const base::Context& ctx, std::string_view nodeID);
  base::Result<std::vector<ValidationTask>> GetValidationTasks(const base::Context& ctx);
  base::Result<ValidationTask> CreateValidationTask(const base::Context& ctx, const ValidationTask& task);
  base::Result<ValidationTask> GetValidationTask(const base::Context& ctx, std::string_view taskID);
  base::Result<InferenceResponse> SubmitInferenceRequest(const base::Context& ctx, const InferenceRequest& req);
  base::Result<std::vector<base::json::Value>> GetInferenceModels(const base::Context& ctx);
  // A reply with "success": false is not a failure; it gives Status "error".
  base::Result<CognitiveEngineResponse> SubmitCognitiveRequest(const base::Context& ctx,
                                                               const CognitiveEngineRequest& req);
  base::Result<base::json::Value> GetSystemHealth(const base::Context& ctx);
  base::Result<base::json::Value> GetSystemMetrics(const base::Context& ctx);

  // The clock of the ids made for replies without a timestamp (tests).
  void SetClock(base::Clock* clock) { clock_ = clock; }

 private:
  friend std::unique_ptr<RERUZOdarovClient> NewRERUZOdarovClient(const config::ServiceConfig&,
                                                                 std::shared_ptr<base::log::Logger>,
                                                                 std::vector<APIClientOption>);
  RERUZOdarovClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger,
                    std::vector<APIClientOption> extra);

  // Not owned: a clock passed to SetClock has to outlive the client, and it must not be null,
  // because it is dereferenced when a reply lacks a timestamp.
  base::Clock* clock_ = &base::RealClock();
};

// The default for extra has to stand on this declaration, since a friend declaration that is not a
// definition may not carry one.
std::unique_ptr<RERUZOdarovClient> NewRERUZOdarovClient(const config::ServiceConfig& cfg,
                                                        std::shared_ptr<base::log::Logger> logger,
                                                        std::vector<APIClientOption> extra = {});

}  // namespace talmo::core
