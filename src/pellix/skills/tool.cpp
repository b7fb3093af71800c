/*
 * Answers a model's tool call by looking a skill up by name and returning its heading, description
 * and body as one text block, with its name and path as details. Execute searches the list under a
 * shared lock and builds the reply after releasing it. SetSkills replaces the whole list under the
 * exclusive lock, so a call sees either the old list or the new one.
 */
#include "pellix/skills/tool.h"

#include <mutex>

#include "base/json.h"
#include "base/json_mapping.h"
#include "base/text.h"

namespace pellix::skills {

namespace json = talmo::base::json;

namespace {

struct SkillArgs {
  std::string name;
};

template <class IO>
void mapping(IO& io, SkillArgs& a) {
  io.record("skills.skillArgs");
  io.member("name", a.name);
}

core::ToolResult ErrorResult(std::string message) {
  core::ToolResult r;
  r.content.push_back(provider::TextBlock{std::move(message)});
  r.is_error = true;
  return r;
}

}  // namespace

std::string Tool::Description() const {
  return "Load a named skill's instructions. Use when the user's request matches a skill listed "
         "above.";
}

std::string Tool::Schema() const {
  return R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})";
}

base::Result<core::ToolResult> Tool::Execute(const base::Context&, const std::string& raw,
                                             const core::ProgressFunc&) {
  auto args = json::Decode<SkillArgs>(raw);
  if (!args) return ErrorResult("skill: invalid args: " + args.error().Text());
  if (args->name.empty()) return ErrorResult("skill: name is required");
  // Shared ownership keeps the skill alive once the lock is released, even if SetSkills replaces
  // the list while the reply is being built.
  std::shared_ptr<const Skill> s;
  {
    std::shared_lock lk(mu_);
    s = FindByName(skills_, args->name);
  }
  if (!s) {
    return ErrorResult("skill: no skill named " + talmo::base::text::Quote(args->name) +
                       " (run /skills in pellix to see what's available)");
  }
  core::ToolResult res;
  res.content.push_back(
      provider::TextBlock{"# Skill: " + s->name + "\n\n" + s->description + "\n\n---\n\n" + s->body});
  json::Value details = json::Value::object();
  details["skill"] = s->name;
  details["path"] = s->path;
  res.details = std::move(details);
  return res;
}

void Tool::SetSkills(SkillList skills) {
  std::unique_lock lk(mu_);
  skills_ = std::move(skills);
}

SkillList Tool::Skills() const {
  std::shared_lock lk(mu_);
  // The copy is made before the lock is released, so the caller's list is unaffected by a later
  // SetSkills.
  return skills_;
}

std::shared_ptr<Tool> NewTool(SkillList skills) { return std::make_shared<Tool>(std::move(skills)); }

}  // namespace pellix::skills
