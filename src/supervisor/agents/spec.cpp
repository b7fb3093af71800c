/*
 * Holds the built-in agent table, encodes a spec as JSON, finds its program on PATH and implements
 * the registry. NewRegistry feeds the table through Register, so built-in specs and later
 * additions follow the same rules. The registry keeps a map for lookup and a vector of names for
 * order, and both must hold the same names. Get and List return copies, so editing a result leaves
 * the registry unchanged.
 */
#include "supervisor/agents/spec.h"

#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/text.h"

namespace talmo::supervisor::agents {

namespace json = base::json;

template <class IO>
void mapping(IO& io, AgentSpec& s) {
  io.record("AgentSpec");
  io.member("name", s.Name);
  io.member("transport", s.Transport);
  io.member("binary_name", s.BinaryName);
  io.member("yolo_flag", s.YoloFlag, json::omit_empty);
  io.member("session_resume_flag", s.SessionResumeFlag, json::omit_empty);
  io.member("can_commit", s.CanCommit);
  io.member("env_vars", s.EnvVars, json::omit_empty);
}

std::string EncodeAgentSpec(const AgentSpec& s, std::string indent) { return json::ToJSON(s, std::move(indent)); }

base::Result<std::filesystem::path> AgentSpec::ResolveBinary() const {
  auto path = base::proc::LookPath(BinaryName);
  if (!path) {
    return base::Fail(base::Wrap("agent " + base::text::Quote(Name) + " binary " + base::text::Quote(BinaryName) +
                                     " not found on PATH",
                                 std::move(path).error()));
  }
  return std::move(*path);
}

std::vector<AgentSpec> DefaultSpecs() {
  return {
      AgentSpec{"claude", std::string(kTransportPTY), "claude", "--dangerously-skip-permissions", "--resume", false,
                {}},
      AgentSpec{"codex", std::string(kTransportSubprocess), "codex", "--full-auto", "", false, {}},
      AgentSpec{"opencode", std::string(kTransportPTY), "opencode", "", "", false, {}},
      AgentSpec{"hermes", std::string(kTransportSubprocess), "hermes", "--yolo", "--session", true, {}},
  };
}

void Registry::Register(AgentSpec spec) {
  auto it = specs_.find(spec.Name);
  if (it == specs_.end()) {
    // Only a new name enters order_, so registering A, B and then A again lists the new A before
    // B.
    order_.push_back(spec.Name);
    // std::move is only a cast here: the pair copies the key first and takes over the spec after
    // that.
    specs_.emplace(spec.Name, std::move(spec));
  } else {
    it->second = std::move(spec);
  }
}

std::optional<AgentSpec> Registry::Get(std::string_view name) const {
  auto it = specs_.find(name);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentSpec> Registry::List() const {
  std::vector<AgentSpec> out;
  out.reserve(order_.size());
  // The find needs no check, because Register adds each name to both containers and nothing
  // removes one.
  for (const std::string& name : order_) out.push_back(specs_.find(name)->second);
  return out;
}

Registry NewRegistry() {
  Registry r;
  for (AgentSpec& s : DefaultSpecs()) r.Register(std::move(s));
  return r;
}

}  // namespace talmo::supervisor::agents
