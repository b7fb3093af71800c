// Executable tools, the registry the agent offers to the model, and the confirmation gate that
// asks the user before a tool runs.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/provider/message.h"

namespace pellix::core {

namespace base = talmo::base;
namespace provider = pellix::provider;

struct ToolResult {
  std::vector<provider::Content> content;
  bool is_error = false;
  std::any details;  // extras for front ends (a diff, ...); never sent to the model
};

// Progress text from a running tool; may be called from a task of the tool's own, never after
// Execute returned. May be empty when a tool runs outside the loop.
using ProgressFunc = std::function<void(const std::string&)>;

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // `args` is the JSON object text of the call (the loop passes "{}" for none).
  virtual base::Result<ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                           const ProgressFunc& progress) = 0;
  virtual std::string Name() const = 0;
  virtual std::string Schema() const = 0;
};

// Tools by the name the model calls them with.
class Registry {
 public:
  Registry() = default;
  void Add(std::shared_ptr<Tool> tool) { tools_[tool->Name()] = std::move(tool); }
  void Set(std::string name, std::shared_ptr<Tool> tool) {
    tools_[std::move(name)] = std::move(tool);
  }
  // Tool descriptions sorted by name, so the model always sees the same order.
  std::vector<provider::Tool> Specs() const;
  base::Result<std::shared_ptr<Tool>> Get(std::string_view name) const;
  size_t size() const { return tools_.size(); }
  void Remove(std::string_view name) {
    if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
  }
  bool Has(std::string_view name) const { return tools_.find(name) != tools_.end(); }

 private:
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
};

// What the user is shown about a call: `text` fits one line and, when it had to be cut, ends in a
// visible mark; `full` is the whole text so the dialog can expand it.
struct Preview {
  std::string text;
  std::string full;
  bool cut = false;
};

inline constexpr int kPreviewLimit = 120;

// One-line preview of a call's arguments (the command, path, ... or the compact JSON).
Preview BuildPreview(std::string_view args, int limit);
// Trims and cuts to `limit` bytes with a "..." tail.
std::string TruncatePreview(std::string_view text, int limit);

struct ConfirmDecision {
  bool allow = false;
  std::string reason;
  bool remember_tool = false;
  bool remember_all = false;
};

class Confirmer {
 public:
  virtual ~Confirmer() = default;
  // May block as long as the user takes.
  virtual ConfirmDecision Confirm(const std::string& tool, const Preview& preview) = 0;
};

struct GateAnswer {
  bool allow = false;
  std::string reason;
  std::string replacement_args;  // always empty; matches the agent's tool hook
};

// Asks before tool calls and remembers approvals for the session. All operations accept a null
// gate through the free functions below.
class ConfirmGate {
 public:
  GateAnswer Check(const std::string& tool, const Preview& preview);
  void Reset();
  void AllowAll();
  void SetConfirmer(std::shared_ptr<Confirmer> c);

 private:
  std::mutex mu_;
  std::shared_ptr<Confirmer> inner_;
  bool allow_all_ = false;
  std::map<std::string, bool, std::less<>> allowed_tool_;
};

std::shared_ptr<ConfirmGate> NewConfirmGate();
GateAnswer Check(ConfirmGate* gate, const std::string& tool, const Preview& preview);

}  // namespace pellix::core
