/*
 * Turns a model's request for a background helper into a SpawnRequest and words the answer the
 * model reads. Execute asks whether a swarm is present and enabled before it looks at the
 * arguments, then trims them, settles model and provider as a pair and calls SpawnReq. Callbacks
 * set on the tool supply the on/off switch, the default model and provider, and the notice after a
 * spawn. An unset default or notice callback is skipped, while an unset switch refuses the call.
 */
#include "pellix/tools/swarm_spawn.h"

#include "base/json.h"
#include "base/text.h"
#include "pellix/tools/records.h"

namespace pellix::tools {

namespace json = talmo::base::json;
namespace text = talmo::base::text;

struct SwarmSpawnArgs {
  std::string task;
  std::string model;
  std::string provider;
};

// The mapping marks model and provider as omittable but does not reject a blank task; Execute does
// that after trimming.
template <class IO>
void mapping(IO& io, SwarmSpawnArgs& a) {
  io.record("tools.swarmSpawnArgs");
  io.member("task", a.task);
  io.member("model", a.model, json::omit_empty);
  io.member("provider", a.provider, json::omit_empty);
}

namespace {

core::ToolResult ErrorResult(std::string message) {
  core::ToolResult r;
  r.content.push_back(provider::TextBlock{std::move(message)});
  r.is_error = true;
  return r;
}

}  // namespace

// A task of exactly 200 bytes comes back whole, and one of 201 becomes 197 + 3 = 200 bytes. Only
// the result text is shortened: the request, the callback and the details carry the full task.
std::string TruncateTask(const std::string& task) {
  if (task.size() <= 200) return task;
  return task.substr(0, 197) + "...";
}

std::string SwarmSpawnTool::Description() const {
  return "Spawn a background sub-agent to work on a parallel sub-task. Returns the sub-agent id "
         "immediately; the sub-agent keeps running while this conversation continues. Useful for "
         "splitting independent work (write tests while implementing a feature, refactor module A "
         "while drafting module B). The sub-agent shares this working directory and has the same "
         "tools.";
}

std::string SwarmSpawnTool::Schema() const {
  auto prop = [](const char* description) {
    json::Value p = json::Value::object();
    p["type"] = "string";
    p["description"] = description;
    return p;
  };
  json::Value props = json::Value::object();
  props["task"] = prop(
      "The full task description for the sub-agent. Be specific: the sub-agent has the same tools "
      "(read/write/edit/bash) and shares this working directory, but starts with NO context from "
      "this conversation.");
  props["model"] = prop(
      "Optional model id to pin the sub-agent to. Normally omit both model and provider so the "
      "sub-agent inherits the host session's resolved provider/model/auth route. Do not infer "
      "provider from model name. If you override this, also provide provider.");
  props["provider"] = prop(
      "Optional provider id. Normally omit both model and provider so the sub-agent inherits the "
      "host session. If you override this, also provide model. Note: openai means public OpenAI "
      "API-key auth; openai-codex means ChatGPT/Codex subscription auth.");
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // The schema can only say that task is required. That model and provider go together stands in
  // their descriptions, so Execute has to enforce it.
  schema["required"] = json::Value::array({"task"});
  return json::MarshalIndent(schema, "  ");
}

base::Result<core::ToolResult> SwarmSpawnTool::Execute(const base::Context& ctx, const std::string& raw,
                                                       const core::ProgressFunc&) {
  if (!swarm) return ErrorResult("swarm_spawn: swarm supervisor not available in this mode");
  // The callback is tested before it is called because invoking an empty std::function throws.
  if (!enabled || !enabled()) {
    return ErrorResult(
        "swarm_spawn: auto-swarm is disabled. Ask the user to enable it from /settings before "
        "delegating sub-tasks.");
  }
  auto args = DecodeArgs<SwarmSpawnArgs>(raw);
  if (!args) return base::Fail(args.error());
  SpawnRequest req;
  // Trimming comes before the empty test, so a task made only of blanks is refused as missing.
  req.task = std::string(text::TrimSpace(args->task));
  if (req.task.empty()) return ErrorResult("swarm_spawn: task is required");
  req.model = std::string(text::TrimSpace(args->model));
  req.provider = std::string(text::TrimSpace(args->provider));
  // The two tests differ exactly when one value is given without the other: model "m" with no
  // provider gives false != true and is refused. Past this point, testing the model alone tells
  // whether both were omitted.
  if (req.model.empty() != req.provider.empty()) {
    return ErrorResult(
        "swarm_spawn: omit both model/provider to inherit the host, or provide both explicitly");
  }
  if (req.model.empty()) {
    if (default_model) req.model = std::string(text::TrimSpace(default_model()));
    if (default_provider) req.provider = std::string(text::TrimSpace(default_provider()));
  }
  auto agent = swarm->SpawnReq(ctx, req);
  if (!agent) return base::Fail(base::Wrap("swarm_spawn", agent.error()));
  // A successful result can still hold a null pointer, which must be caught before ID() is called
  // on it below.
  if (!*agent) return base::Fail("swarm_spawn: swarm returned no agent");
  if (on_spawned) on_spawned(*agent, req.task);

  const std::string id = (*agent)->ID();
  std::string out = "spawned sub-agent " + id + "\n";
  out += "task: " + TruncateTask(req.task) + "\n";
  if (!req.model.empty()) out += "model: " + req.model + "\n";
  if (!req.provider.empty()) out += "provider: " + req.provider + "\n";
  out +=
      "\nThe sub-agent is running in the background. Use /swarm in the TUI to monitor it. "
      "This conversation continues immediately; do not wait for the sub-agent to finish before "
      "working on the next thing.";
  core::ToolResult res;
  res.content.push_back(provider::TextBlock{std::move(out)});
  // The structured details repeat the facts of the text, but model and provider are present here
  // even when empty.
  json::Value details = json::Value::object();
  details["agent_id"] = id;
  details["task"] = req.task;
  details["model"] = req.model;
  details["provider"] = req.provider;
  res.details = std::move(details);
  return res;
}

}  // namespace pellix::tools
