/*
 * Turns typed calls into HTTP requests through the inherited api_ and decodes the replies into
 * local records that are returned only on success. The node, task and health calls pass data
 * through nearly unchanged, while the inference and cognitive calls assemble their JSON bodies by
 * hand and reshape the replies. Each failed request comes back as an error wrapped with the name
 * of the operation. The two paths to the cognitive engine can be replaced through the configured
 * endpoints; the others are fixed.
 */
#include "core/server_client.h"

#include <array>

#include <fmt/format.h>

#include "base/url.h"

namespace talmo::core {

using base::Fail;
using base::Result;
using base::Wrap;
namespace json = base::json;

namespace {

// Task strings that SubmitCognitiveRequest sends as the action itself. Matching is exact and
// case-sensitive, so "Health_Check" would count as message text. The array size is part of the
// type and has to grow with the list.
constexpr std::array<std::string_view, 11> kCognitiveActions = {
    "make_request",  "health_check",   "start_engine",   "stop_engine",    "update_model",
    "reset_metrics", "self_validate",  "stop_training",  "start_training", "set_moa_config",
    "clear_conversation_history",
};

// Copies every entry of `from` (an object; null adds nothing) into the object `into`.
void Merge(json::Value& into, const json::Value& from) {
  if (!from.is_object()) return;
  // An entry of from replaces one of the same key in into, so the order of Merge calls decides
  // which source wins.
  for (const auto& [k, v] : from.items()) into[k] = v;
}

}  // namespace

RERUZOdarovClient::RERUZOdarovClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger,
                                     std::vector<APIClientOption> extra)
    : ServiceClient(cfg, std::move(logger),
                    Identity{"reruzodarov", "RERUZODAROV",
                             {"vuz", "inference", "validation", "cognitive-engine", "tee-security"}, true},
                    std::move(extra)) {}

// The constructor is private, so std::make_unique could not call it; this friend function uses new
// and hands over ownership at once.
std::unique_ptr<RERUZOdarovClient> NewRERUZOdarovClient(const config::ServiceConfig& cfg,
                                                        std::shared_ptr<base::log::Logger> logger,
                                                        std::vector<APIClientOption> extra) {
  return std::unique_ptr<RERUZOdarovClient>(new RERUZOdarovClient(cfg, std::move(logger), std::move(extra)));
}

Result<std::vector<VUZNode>> RERUZOdarovClient::GetVUZNodes(const base::Context& ctx) {
  // Into(out) fills this local while the request runs; on failure it is discarded, so no partly
  // read list reaches the caller.
  std::vector<VUZNode> out;
  if (auto r = api_->request(ctx, "GET", "/api/v1/vuz/nodes", nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get VUZ nodes", std::move(r).error()));
  }
  return out;
}

Result<VUZNode> RERUZOdarovClient::CreateVUZNode(const base::Context& ctx, const VUZNode& node) {
  VUZNode out;
  if (auto r = api_->request(ctx, "POST", "/api/v1/vuz/nodes", JSONBody(node), Into(out)); !r) {
    return Fail(Wrap("failed to create VUZ node", std::move(r).error()));
  }
  logger_->Info(fmt::format("VUZ node created successfully: {}", out.ID));
  // The result is the record from the reply, not a copy of the argument, so values set by the
  // server, such as the ID, are the ones to go on with.
  return out;
}

Result<VUZNode> RERUZOdarovClient::GetVUZNode(const base::Context& ctx, std::string_view nodeID) {
  VUZNode out;
  // Escaped as one path segment, so that an ID such as "a/b" does not add a level to the path. An
  // empty ID is not refused here and leaves the path ending in "/".
  if (auto r = api_->request(ctx, "GET", "/api/v1/vuz/nodes/" + base::url::SegmentEscape(nodeID), nullptr, Into(out)); !r) {
    return Fail(Wrap(fmt::format("failed to get VUZ node {}", nodeID), std::move(r).error()));
  }
  return out;
}

Result<std::vector<ValidationTask>> RERUZOdarovClient::GetValidationTasks(const base::Context& ctx) {
  std::vector<ValidationTask> out;
  if (auto r = api_->request(ctx, "GET", "/api/validation-tasks", nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get validation tasks", std::move(r).error()));
  }
  return out;
}

// The whole task is sent, including fields such as ID and Score that may still hold their
// defaults, and the server's version of it is returned.
Result<ValidationTask> RERUZOdarovClient::CreateValidationTask(const base::Context& ctx, const ValidationTask& task) {
  ValidationTask out;
  if (auto r = api_->request(ctx, "POST", "/api/validation-tasks", JSONBody(task), Into(out)); !r) {
    return Fail(Wrap("failed to create validation task", std::move(r).error()));
  }
  logger_->Info(fmt::format("Validation task created successfully: {}", out.ID));
  return out;
}

Result<ValidationTask> RERUZOdarovClient::GetValidationTask(const base::Context& ctx, std::string_view taskID) {
  ValidationTask out;
  if (auto r = api_->request(ctx, "GET", "/api/validation-tasks/" + base::url::SegmentEscape(taskID), nullptr, Into(out)); !r) {
    return Fail(Wrap(fmt::format("failed to get validation task {}", taskID), std::move(r).error()));
  }
  return out;
}

// The body is built in layers, later ones replacing earlier ones: Input and Model, then
// Parameters, then the positive limits. With Model "a", MaxTokens 100 and Parameters {"model":
// "b", "max_tokens": 50}, the request carries model "b" and max_tokens 100. A "message" in
// Parameters likewise replaces Input.
Result<InferenceResponse> RERUZOdarovClient::SubmitInferenceRequest(const base::Context& ctx,
                                                                    const InferenceRequest& req) {
  const std::string path = EndpointOr(config_.Endpoints.Inference, "/api/cognitive-engine/chat");
  json::Value body = json::Value::object();
  body["message"] = req.Input;
  if (!req.Model.empty()) body["model"] = req.Model;
  Merge(body, req.Parameters);
  if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  // Zero means "not set", so an explicit temperature of 0 can only be sent through Parameters.
  if (req.Temperature > 0) body["temperature"] = req.Temperature;
  cognitiveChatResponse reply;
  if (auto r = api_->request(ctx, "POST", path, JSONBody(std::move(body)), Into(reply)); !r) {
    return Fail(Wrap("failed to submit inference request", std::move(r).error()));
  }
  InferenceResponse out;
  // The session id serves as the response's ID and may be empty, as it is not checked. Usage is
  // left untouched, since the reply record has nothing to fill it from.
  out.ID = reply.SessionID;
  out.Output = reply.Response;
  out.Metadata = json::Value::object();
  out.Metadata["endpoint"] = path;
  logger_->Info(fmt::format("Inference request submitted successfully: {}", out.ID));
  return out;
}

// Asks the engine for its state and builds one model entry from it, so a successful result has
// exactly one element. "model" and "status" appear only if the reply's data had "model_version"
// and "status"; "endpoint" is always there.
Result<std::vector<json::Value>> RERUZOdarovClient::GetInferenceModels(const base::Context& ctx) {
  const std::string path = EndpointOr(config_.Endpoints.Agentic, "/api/cognitive-engine");
  cognitiveEngineAPIResponse reply;
  if (auto r = api_->request(ctx, "GET", path, nullptr, Into(reply)); !r) {
    return Fail(Wrap("failed to get inference models", std::move(r).error()));
  }
  json::Value model = json::Value::object();
  model["endpoint"] = path;
  if (reply.Data.is_object()) {
    if (auto it = reply.Data.find("model_version"); it != reply.Data.end()) model["model"] = *it;
    if (auto it = reply.Data.find("status"); it != reply.Data.end()) model["status"] = *it;
  }
  return std::vector<json::Value>{std::move(model)};
}

// Task plays two parts. "health_check" is a known action and is sent as such, without a message;
// "Sum up the log" is not, so the action stays "make_request" and the text becomes the "message"
// parameter.
Result<CognitiveEngineResponse> RERUZOdarovClient::SubmitCognitiveRequest(const base::Context& ctx,
                                                                          const CognitiveEngineRequest& req) {
  const std::string path = EndpointOr(config_.Endpoints.Agentic, "/api/cognitive-engine");
  std::string action = "make_request";
  for (std::string_view known : kCognitiveActions) {
    if (req.Task == known) action = req.Task;
  }
  // A copy: the caller's parameters are left as they were.
  json::Value params = req.Parameters.is_object() ? req.Parameters : json::Value::object();
  Merge(params, req.Context);
  // Constraints are merged last and so have the final word: with "a" set to 1 in Parameters, 2 in
  // Context and 3 in Constraints, 3 is sent.
  Merge(params, req.Constraints);
  // Must follow the merges, because a "message" from any of the three objects takes precedence
  // over Task. In that case the text of Task is not sent.
  if (action == "make_request" && params.find("message") == params.end()) params["message"] = req.Task;

  json::Value body = json::Value::object();
  body["action"] = action;
  body["parameters"] = std::move(params);
  cognitiveEngineAPIResponse reply;
  if (auto r = api_->request(ctx, "POST", path, JSONBody(std::move(body)), Into(reply)); !r) {
    return Fail(Wrap("failed to submit cognitive request", std::move(r).error()));
  }
  CognitiveEngineResponse out;
  // The ID is the reply's timestamp, or the local time if there is none. It is not a unique key:
  // two replies with the same timestamp share an ID.
  out.ID = !reply.Timestamp.empty() ? reply.Timestamp : base::FormatRFC3339Nano(clock_->Now(), 0);
  out.Result = json::Value::object();
  out.Result["message"] = reply.Message;
  // Set even when the reply had no data, whereas "error" is added only when there is text for it.
  out.Result["data"] = reply.Data;
  if (!reply.Error.empty()) out.Result["error"] = reply.Error;
  out.Metadata = json::Value::object();
  out.Metadata["endpoint"] = path;
  // Success is judged from the reply's own flag, so a request that went through can still end as
  // "error"; the log line below is written in both cases.
  out.Status = reply.Success ? "ok" : "error";
  logger_->Info(fmt::format("Cognitive request submitted successfully: {}", out.ID));
  return out;
}

// Returns the reply's object as it came, without a record type, so callers look up the keys
// themselves.
Result<json::Value> RERUZOdarovClient::GetSystemHealth(const base::Context& ctx) {
  json::Value out;
  if (auto r = api_->request(ctx, "GET", "/api/system-health", nullptr, IntoObject(out)); !r) {
    return Fail(Wrap("failed to get system health", std::move(r).error()));
  }
  return out;
}

Result<json::Value> RERUZOdarovClient::GetSystemMetrics(const base::Context& ctx) {
  json::Value out;
  if (auto r = api_->request(ctx, "GET", "/api/system-health/metrics", nullptr, IntoObject(out)); !r) {
    return Fail(Wrap("failed to get system metrics", std::move(r).error()));
  }
  return out;
}

}  // namespace talmo::core
