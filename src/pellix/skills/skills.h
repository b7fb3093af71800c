// Skills: reusable instruction texts in "SKILL.md" files, each in a folder named after the skill
// and headed by a small front matter. Discover finds them in a fixed list of directories plus the
// two built into the program; the system prompt lists only names and descriptions, and the
// "skill" tool (tool.h) hands the model one skill's full text on demand.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/resource.h"

namespace pellix::skills {

namespace base = talmo::base;

struct Skill {
  std::string name;         // front matter's name, else the folder's name
  std::string description;  // may be empty
  std::string body;         // after the front matter, trimmed
  std::string path;         // the file, or "builtin:<folder>"
  std::string source;       // label of the directory it was found in, or "built-in"
  bool builtin = false;
  // Kept with the skill; nothing enforces them.
  std::vector<std::string> allowed_tools;
  std::map<std::string, std::vector<std::string>> permissions;
};

// Skills are never changed after loading, so lists share them.
using SkillList = std::vector<std::shared_ptr<const Skill>>;

// One search directory with the label its skills carry as their source.
struct Location {
  std::string dir;
  std::string label;
  bool operator==(const Location&) const = default;
};

// The search directories in order of precedence; entries whose base is unknown (empty) are left
// out. The first come from PELLIX_AGENT_SKILLS, split at ":".
std::vector<Location> SearchDirs(std::string_view pellix_home, std::string_view cwd,
                                 std::string_view user_home);

struct Discovered {
  SkillList skills;                // sorted by name (byte order)
  std::vector<base::Error> errors;  // "<file>: <why>" for files that exist but failed to load
};

// User skills (when `scan_user` is set; the first of a name wins), then each built-in whose name
// is still free. Never fails as a whole.
Discovered Discover(std::string_view pellix_home, std::string_view cwd, std::string_view user_home,
                    bool scan_user);

// The system-prompt block naming each skill; empty for no skills. Paths under `user_home` are
// shown as "~/...". The form without a home reads the user's home directory.
std::string SystemPromptAddendum(const SkillList& skills, std::string_view user_home);
std::string SystemPromptAddendum(const SkillList& skills);

// The skills that are not built in, in the same order.
SkillList VisibleSkills(const SkillList& skills);
// The skill with exactly this name (case-sensitive), or null.
std::shared_ptr<const Skill> FindByName(const SkillList& skills, std::string_view name);

// The built-in skills carried in the program, in folder order.
SkillList BuiltinSkills();

// ---- The front matter ----------------------------------------------------------------------

struct SplitText {
  std::optional<std::string> front_matter;  // nullopt: the file has none
  std::string body;                         // not yet trimmed
};
// A front matter opens with "---" (after leading blank lines) and closes at the next "\n---";
// without both, the whole text is the body. An empty front matter is not recognised.
SplitText SplitFrontmatter(std::string_view text);
// The line-based subset of YAML a front matter may use: name, description, allowed-tools (or
// allowed_tools; inline list or "- " block) and a permissions block of inline lists.
void ParseFrontmatter(std::string_view front_matter, Skill& skill);
// A skill made from the text of a "SKILL.md".
Skill ParseSkill(std::string_view text);

}  // namespace pellix::skills

namespace pellix::skills::embedded {
std::span<const talmo::base::Resource> EmbeddedResources();
}  // namespace pellix::skills::embedded
