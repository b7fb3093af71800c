/*
 * Gathers skills from directories and from the program's own resources into one list, and serves
 * that list to the prompt and to lookups by name. Discover walks the directories of SearchDirs in
 * order and adds the built-ins last; one set of taken names runs through both steps, so the
 * earliest holder of a name keeps it. The lists hold shared pointers to const skills, so filtering
 * copies pointers and not texts.
 */
#include "pellix/skills/skills.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/text.h"

namespace pellix::skills {

namespace fs = talmo::base::fs;
namespace text = talmo::base::text;
namespace stdfs = std::filesystem;

namespace {

// A "SKILL.md" is hand-written prose; the bound keeps a stray device or giant file from being
// pulled into memory.
constexpr size_t kSkillFileLimit = fs::kConfigFileLimit;

std::string Join(std::string_view dir, std::string_view a, std::string_view b) {
  return std::string(dir) + "/" + std::string(a) + "/" + std::string(b);
}

// Folder names directly under `dir` that are directories themselves, in name order. A directory
// that cannot be listed gives none.
std::vector<std::string> SubDirs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is left out, as is an entry
    // whose status cannot be read.
    if (e.symlink_status(sec).type() == stdfs::file_type::directory) {
      out.push_back(e.path().filename().string());
    }
  }
  // Directory iteration has no fixed order; sorting makes the winner among equal names in one
  // directory the same on every run.
  std::sort(out.begin(), out.end());
  return out;
}

void ScanUserSkills(const std::vector<Location>& dirs, SkillList& out, std::set<std::string>& names,
                    std::vector<base::Error>& errors) {
  for (const Location& loc : dirs) {
    for (const std::string& folder : SubDirs(loc.dir)) {
      const std::string path = loc.dir + "/" + folder + "/SKILL.md";
      auto content = fs::ReadFile(path, kSkillFileLimit);
      if (!content) {
        // A folder without a SKILL.md is ordinary and passes silently; any other read failure is
        // recorded, and the scan goes on.
        if (content.error().Is(base::ErrorKind::kNotFound)) continue;
        errors.push_back(base::Wrap(path, content.error()));
        continue;
      }
      Skill s = ParseSkill(*content);
      // The fallback must come before the check for duplicates, which compares final names.
      if (s.name.empty()) s.name = folder;
      s.path = path;
      s.source = loc.label;
      if (!names.insert(s.name).second) continue;
      out.push_back(std::make_shared<const Skill>(std::move(s)));
    }
  }
}

// An unknown home gives an empty string, with which SourcePointer shows full paths.
std::string DefaultUserHome() {
  auto home = fs::HomeDir();
  return home ? home->string() : std::string();
}

}  // namespace

std::vector<Location> SearchDirs(std::string_view pellix_home, std::string_view cwd,
                                 std::string_view user_home) {
  std::vector<Location> out;
  if (const char* env = std::getenv("PELLIX_AGENT_SKILLS"); env != nullptr) {
    for (const std::string& d : text::Split(env, ":")) {
      if (!d.empty()) out.push_back({d, "agent"});
    }
  }
  // Project and global directories alternate, so a skill in the project's .pellix folder hides one
  // of the same name under pellix_home, and that one hides any in the .claude and .agents folders.
  if (!cwd.empty()) out.push_back({Join(cwd, ".pellix", "skills"), "project"});
  if (!pellix_home.empty()) out.push_back({std::string(pellix_home) + "/skills", "global"});
  if (!cwd.empty()) out.push_back({Join(cwd, ".claude", "skills"), "project (claude)"});
  if (!user_home.empty()) out.push_back({Join(user_home, ".claude", "skills"), "global (claude)"});
  if (!cwd.empty()) out.push_back({Join(cwd, ".agents", "skills"), "project (agents)"});
  if (!user_home.empty()) out.push_back({Join(user_home, ".agents", "skills"), "global (agents)"});
  return out;
}

SkillList BuiltinSkills() {
  SkillList out;
  for (const talmo::base::Resource& r : embedded::EmbeddedResources()) {
    // Resources are named "<folder>/SKILL.md".
    size_t slash = r.name.find('/');
    // Only the first slash counts, so "a/b/SKILL.md" is passed over: its remainder is
    // "b/SKILL.md".
    if (slash == std::string_view::npos || r.name.substr(slash + 1) != "SKILL.md") continue;
    std::string folder(r.name.substr(0, slash));
    Skill s = ParseSkill(r.bytes);
    if (s.name.empty()) s.name = folder;
    s.path = "builtin:" + folder;
    s.source = "built-in";
    s.builtin = true;
    out.push_back(std::make_shared<const Skill>(std::move(s)));
  }
  // All paths share the "builtin:" prefix, so this orders by folder, even where the front matter
  // gives another name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->path < b->path;
  });
  return out;
}

Discovered Discover(std::string_view pellix_home, std::string_view cwd, std::string_view user_home,
                    bool scan_user) {
  Discovered d;
  std::set<std::string> names;
  if (scan_user) ScanUserSkills(SearchDirs(pellix_home, cwd, user_home), d.skills, names, d.errors);
  for (auto& s : BuiltinSkills()) {
    // A built-in is dropped when a user skill already has its name. Without a user scan the set
    // starts empty, and built-ins compete only with each other.
    if (names.insert(s->name).second) d.skills.push_back(std::move(s));
  }
  // Sorting waits until precedence is settled, because up to here the order is that of discovery.
  std::stable_sort(d.skills.begin(), d.skills.end(),
                   [](const auto& a, const auto& b) { return a->name < b->name; });
  return d;
}

namespace {

std::string SourcePointer(const Skill& s, std::string_view user_home) {
  if (s.builtin) return "builtin";
  if (s.path.empty()) return "unknown";
  // The '/' test keeps the home "/home/al" from matching "/home/alice/x", while
  // "/home/al/s/SKILL.md" becomes "~/s/SKILL.md". The size test comes first, so the index stays in
  // range. A home passed with a trailing slash normally fails the test, and the full path is
  // shown.
  if (!user_home.empty() && s.path.size() > user_home.size() + 1 &&
      std::string_view(s.path).starts_with(user_home) && s.path[user_home.size()] == '/') {
    return "~" + s.path.substr(user_home.size());
  }
  return s.path;
}

}  // namespace

std::string SystemPromptAddendum(const SkillList& skills, std::string_view user_home) {
  if (skills.empty()) return "";
  std::string out =
      "Available skills (call the `skill` tool with a name from this list to load its full "
      "instructions):\n";
  for (const auto& s : skills) {
    std::string desc(text::TrimSpace(s->description));
    // The placeholder keeps the line's form for a blank description, as in "- tidy [builtin]: (no
    // description)".
    if (desc.empty()) desc = "(no description)";
    out += "- " + s->name + " [" + SourcePointer(*s, user_home) + "]: " + desc + "\n";
  }
  return out;
}

std::string SystemPromptAddendum(const SkillList& skills) {
  return SystemPromptAddendum(skills, DefaultUserHome());
}

SkillList VisibleSkills(const SkillList& skills) {
  SkillList out;
  for (const auto& s : skills) {
    if (!s->builtin) out.push_back(s);
  }
  return out;
}

// The result shares ownership, so the skill stays valid after the list is gone. In a list from
// Discover names are unique, so the first match is the only one.
std::shared_ptr<const Skill> FindByName(const SkillList& skills, std::string_view name) {
  for (const auto& s : skills) {
    if (s->name == name) return s;
  }
  return nullptr;
}

}  // namespace pellix::skills
