/*
 * Turns a run's options and the files on disk into a tool registry and the text of the system
 * prompt. The readers give back trimmed text, or "" when a file is absent, unreadable or blank,
 * and BuildSystemPrompt leaves out blank sections, so a caller can pass their results on as
 * sections without testing them. Nothing is cached between calls: each one reads the disk again,
 * and each registry gets tool objects of its own. A change of directory therefore needs a new
 * registry and a new prompt.
 */
#include "pellix/cli/system_prompt.h"

#include <sys/stat.h>

#include <array>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/tools/bash.h"
#include "pellix/tools/edit.h"
#include "pellix/tools/file_tools.h"

namespace pellix::cli {

namespace fsx = talmo::base::fs;
namespace text = talmo::base::text;

namespace {

// The order here is the order of default registration and of the summaries. Each name needs a
// branch in buildToolRegistry's make, because the default path adds the result without a null
// check.
constexpr std::array<std::string_view, 4> kCoreTools = {"read", "write", "edit", "bash"};

constexpr std::string_view kDefaultSystemPrompt =
    "You are an expert coding assistant operating inside pellix, a coding agent harness. The name "
    "pellix stands for \"yet another coding agent harness\"; when asked what pellix means or stands "
    "for, answer exactly that.\n"
    "\n"
    "Your output renders in a text interface that shows markdown for prose and plain text for tool "
    "output. Use markdown freely and keep answers concise. Let tool calls speak for themselves "
    "instead of narrating them before you invoke them: act first, then summarise what you did.\n"
    "\n"
    "For a focused change to an existing file, inspect its current contents and use edit with "
    "oldText copied verbatim from that same file, with only enough context to make each match "
    "unambiguous. Use write to create a file or to replace it wholesale. Never change files "
    "through shell redirections or commands such as cat, echo, sed or tee: those show as opaque "
    "shell output instead of a readable edit diff.";

// The text speaks of policies "below", so the section that holds them has to follow this one in
// the prompt.
constexpr std::string_view kSupervisorPreamble =
    "You are Pellix, running as the TALMO CLI's supervisor for this session: the coordinating agent "
    "for TALMO's team of agents and tools. That team includes subprocess coding agents (claude, "
    "codex, opencode, hermes) spawned through the phase-graph supervisor loop, extension tools and "
    "skills. As supervisor you are the primary decision-maker the user talks to: you plan the "
    "work, decide which tool or sub-agent handles each step, and carry the task to completion or "
    "hand it off explicitly. The TALMO agent team policies below are binding constraints on every "
    "decision in this role, not optional suggestions.";

// The tool name swarm_spawn and the "[auto-swarm update]" marker are quoted to the model here, so
// renaming either elsewhere means changing this text too.
constexpr std::string_view kAutoSwarmGuidance =
    "Auto-swarm is enabled. You have a swarm_spawn tool that forks background sub-agents; they "
    "work in parallel with you in the same working directory.\n"
    "\n"
    "Use it proactively when a request splits into independent sub-tasks: for example two modules "
    "to refactor, an implementation and its tests, or three separate files to investigate. Spawn "
    "one sub-agent per sub-task and give each a self-contained task description, because "
    "sub-agents start with no context from this conversation. Keep working on the rest yourself, "
    "do not wait for them before answering, and tell the user briefly which sub-agents you "
    "spawned and what each one does.\n"
    "\n"
    "Do not use swarm_spawn for trivial single-step work, for sub-tasks that depend on each other "
    "in sequence, or when the user asked you to do the work yourself.\n"
    "\n"
    "When every sub-agent you spawned has reached a terminal state, the host injects a single "
    "\"[auto-swarm update]\" message that recaps each agent's status, task and transcript tail. "
    "Treat it as observed state, not as a new user request, and answer it with a short follow-up "
    "summary that refers to the agents by id.";

// True for a directory as well as a file; any stat failure, a denied permission included, counts
// as absent.
bool StatOK(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string AbsOrAsIs(std::string_view path) {
  auto abs = fsx::AbsPath(path);
  return abs ? *abs : std::string(path);
}

// An empty dir yields "/name", a path in the file system root, which is why the callers test for
// an empty home or cwd first.
std::string Join(std::string_view dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

struct ContextFile {
  std::string path;
  std::string content;
};

// Keeps the files in the order they were probed, each absolute path once. The harness home may
// itself be a folder above the working directory; its file then keeps the first place and is not
// repeated.
class AgentsCollector {
 public:
  // The first of "AGENTS.md" and "AGENTS.MD" that exists in `dir` is loaded.
  void Probe(std::string_view dir) {
    // The search ends at the first name that exists, even if Load then takes nothing from it: a
    // blank "AGENTS.md" still hides "AGENTS.MD". Where file names ignore case, both names reach
    // one file, and the early return avoids a second look.
    for (std::string_view name : {"AGENTS.md", "AGENTS.MD"}) {
      const std::string path = Join(dir, name);
      if (!StatOK(path)) continue;
      Load(path);
      return;
    }
  }
  const std::vector<ContextFile>& files() const { return files_; }

 private:
  void Load(const std::string& path) {
    const std::string abs = AbsOrAsIs(path);
    if (loaded_.contains(abs)) return;
    auto content = fsx::ReadFile(abs);
    // Unreadable and blank files are skipped without a message and are not recorded in loaded_.
    if (!content) return;
    std::string trimmed(text::TrimSpace(*content));
    if (trimmed.empty()) return;
    files_.push_back({abs, std::move(trimmed)});
    loaded_.insert(abs);
  }

  std::vector<ContextFile> files_;
  std::set<std::string> loaded_;
};

// The offset is looked up for t itself, so daylight saving follows that moment and not today. The
// first ten characters are the date: "2024-03-05T23:30:00+01:00" gives "2024-03-05".
std::string LocalDate(talmo::base::SysTime t) {
  return talmo::base::FormatRFC3339(t, talmo::base::LocalOffsetSeconds(t)).substr(0, 10);
}

}  // namespace

std::string_view DefaultSystemPrompt() { return kDefaultSystemPrompt; }
std::string_view SupervisorPreamble() { return kSupervisorPreamble; }
std::string_view AutoSwarmGuidance() { return kAutoSwarmGuidance; }

core::Registry buildToolRegistry(const std::string& cwd, const std::shared_ptr<pellix::tools::Sandbox>& sandbox,
                                 const Args& args) {
  core::Registry reg;
  if (args.NoTools) return reg;
  // Names match exactly, case included; an unknown one gives null.
  auto make = [&](std::string_view name) -> std::shared_ptr<core::Tool> {
    if (name == "read") return std::make_shared<pellix::tools::ReadTool>(cwd, sandbox);
    if (name == "write") return std::make_shared<pellix::tools::WriteTool>(cwd, sandbox);
    if (name == "edit") return std::make_shared<pellix::tools::EditTool>(cwd, sandbox);
    if (name == "bash") return std::make_shared<pellix::tools::BashTool>(cwd, sandbox);
    return nullptr;
  };
  if (args.Tools.empty()) {
    for (std::string_view name : kCoreTools) reg.Add(make(name));
    return reg;
  }
  // The named tools are added in the order given. If none of the names is known the registry stays
  // empty; it does not fall back to the four defaults.
  for (const std::string& name : args.Tools) {
    if (auto tool = make(name)) reg.Add(std::move(tool));
  }
  return reg;
}

std::vector<ToolSummary> toolSummaries(const core::Registry& registry, const Args& /*args*/) {
  std::vector<ToolSummary> out;
  for (std::string_view name : kCoreTools) {
    auto tool = registry.Get(name);
    if (!tool) continue;
    out.push_back({(*tool)->Name(), (*tool)->Description()});
  }
  return out;
}

std::string readUserSystemPrompt(std::string_view pellix_home) {
  // Without this check Join would point at "/SYSTEM.md".
  if (pellix_home.empty()) return "";
  auto content = fsx::ReadFile(Join(pellix_home, "SYSTEM.md"), fsx::kConfigFileLimit);
  if (!content) return "";
  return std::string(text::TrimSpace(*content));
}

std::string readAgentsContext(std::string_view cwd, std::string_view pellix_home) {
  AgentsCollector collector;
  if (!pellix_home.empty()) collector.Probe(pellix_home);
  if (!cwd.empty()) {
    const std::string dir = fsx::CleanPath(AbsOrAsIs(cwd));
    std::vector<std::string> chain;
    // Walks from the folder up: "/a/b" gives "/a/b", "/a", "/". The root is its own parent, which
    // ends the loop; a relative path ends it when its parent is empty.
    for (std::filesystem::path p(dir);; p = p.parent_path()) {
      chain.push_back(p.string());
      if (p == p.parent_path() || p.parent_path().empty()) break;
    }
    // Reversed, so the root comes first and the working directory last, as kProjectContextHeader
    // promises the model when it says later files are more specific.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) collector.Probe(*it);
  }
  if (collector.files().empty()) return "";
  std::string out(kProjectContextHeader);
  for (const ContextFile& f : collector.files()) {
    // The absolute path serves as the heading, which lets the model tell which folder a set of
    // instructions belongs to.
    out += "\n## " + f.path + "\n\n" + f.content + "\n";
  }
  return std::string(text::TrimSpace(out));
}

std::string BuildSystemPrompt(std::string_view cwd, std::string_view custom, const std::vector<std::string>& sections,
                              std::optional<talmo::base::SysTime> now, std::string_view docs_dir) {
  const talmo::base::SysTime t = now.value_or(talmo::base::Now());
  // Only an empty custom text selects the built-in one; a custom text replaces it whole, the
  // file-editing rules included.
  std::string out(custom.empty() ? kDefaultSystemPrompt : custom);
  if (!text::TrimSpace(docs_dir).empty()) {
    out += "\n\nPellix's own docs are installed under ";
    out += docs_dir;
    out +=
        "; use the read tool there when you need details about pellix RPC, extensions, skills, or "
        "built-in behaviour.";
  }
  for (const std::string& s : sections) {
    // The test looks at trimmed text, but the section is added as given, with its own leading and
    // trailing white space.
    if (text::TrimSpace(s).empty()) continue;
    out += "\n\n";
    out += s;
  }
  out += "\n\nCurrent date: " + LocalDate(t);
  out += "\nCurrent working directory: " + (cwd.empty() ? std::string(".") : std::string(cwd)) + "\n";
  return out;
}

}  // namespace pellix::cli
