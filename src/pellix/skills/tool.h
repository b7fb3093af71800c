// The "skill" tool: gives the model the full text of one discovered skill by name, so only the
// short list in the system prompt costs tokens on every request.
#pragma once

#include <shared_mutex>

#include "pellix/core/tool.h"
#include "pellix/skills/skills.h"

namespace pellix::skills {

class Tool : public core::Tool {
 public:
  explicit Tool(SkillList skills) : skills_(std::move(skills)) {}

  std::string Name() const override { return "skill"; }
  std::string Description() const override;
  std::string Schema() const override;
  // Refusals (bad arguments, no name, unknown name) come back as error results, never errors.
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;

  void SetSkills(SkillList skills);
  SkillList Skills() const;

 private:
  mutable std::shared_mutex mu_;
  SkillList skills_;
};

std::shared_ptr<Tool> NewTool(SkillList skills);

}  // namespace pellix::skills
