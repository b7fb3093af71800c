/*
 * Locates the global and project policy directories, fills the global one with defaults on first
 * use, adds numbered policy files and loads both directories into one list. Load, and Add for the
 * global scope, go through EnsureGlobalDefaults first, so either call may create files. Directory
 * reading and numbering come from policy_dir, and the Markdown form of a policy from policy_file.
 * Each step hands its error up at once, most with a note of what was being done.
 */
#include "agentpolicy/agentpolicy.h"

#include "agentpolicy/policy_dir.h"
#include "agentpolicy/policy_file.h"
#include "base/fs.h"
#include "base/text.h"

namespace talmo::agentpolicy {

using base::ErrorKind;
using base::Result;

namespace {

// Serves both as the prefix given to EmbeddedFS and as the directory read back from it; the two
// must agree or the defaults are not found.
constexpr std::string_view kEmbeddedDir = "defaults";

stdfs::path ProjectPoliciesDir(const std::string& project_root) {
  return stdfs::path(project_root) / ".talmo" / "policies";
}

// Appends `list` to `out`, referenced by position: "<letter>1", "<letter>2", ...
void AppendScoped(std::vector<Policy> list, std::string_view scope, std::string_view letter,
                  std::vector<ScopedPolicy>& out) {
  // Counting restarts with each call, so two global policies and one project policy become G1, G2
  // and P1. The number is the place in the list, not the file's prefix: files 01- and 05- give G1
  // and G2.
  int n = 0;
  for (Policy& p : list) {
    out.push_back({std::move(p.Name), std::move(p.Summary), std::move(p.Contract), std::string(scope),
                   std::string(letter) + std::to_string(++n)});
  }
}

}  // namespace

Result<stdfs::path> GlobalDir() {
  auto dir = base::fs::UserConfigDir();
  if (!dir) return base::Fail(base::Wrap("determine user config directory", dir.error()));
  return *dir / "talmo";
}

Result<stdfs::path> GlobalPoliciesDir() {
  auto dir = GlobalDir();
  if (!dir) return dir;
  return *dir / "policies";
}

Result<stdfs::path> ensureGlobalDefaultsFrom(const FileSystem& embedded) {
  auto dir = GlobalPoliciesDir();
  if (!dir) return dir;
  // An existing directory belongs to the user: deleted defaults are never restored.
  auto exists = statExists(*dir);
  if (!exists) return base::Fail(exists.error());
  if (*exists) return dir;
  if (auto made = base::fs::MkdirAll(*dir, 0700); !made) {
    return base::Fail(base::Wrap("create global policy directory", made.error()));
  }
  auto entries = embedded.ReadDir(kEmbeddedDir);
  if (!entries) return base::Fail(base::Wrap("read embedded default policies", entries.error()));
  for (const DirEntry& e : *entries) {
    if (e.is_dir || !base::text::HasSuffix(e.name, ".md")) continue;
    auto bytes = embedded.ReadFile(std::string(kEmbeddedDir) + "/" + e.name);
    if (!bytes) return base::Fail(base::Wrap("read embedded policy " + e.name, bytes.error()));
    if (auto w = base::fs::WriteFile(*dir / e.name, *bytes, 0600); !w) {
      return base::Fail(base::Wrap("write global policy " + e.name, w.error()));
    }
  }
  return dir;
}

Result<stdfs::path> EnsureGlobalDefaults() {
  return ensureGlobalDefaultsFrom(EmbeddedFS(embedded::EmbeddedResources(), std::string(kEmbeddedDir)));
}

Result<Policy> Add(std::string_view scope, const std::string& project_root, std::string_view name,
                   std::string_view summary, std::string_view contract) {
  // Name and summary as the file will read back (one line, no surrounding quotes), so the policy
  // returned is the one Load gives later.
  Policy p{frontMatterValue(name), frontMatterValue(summary), std::string(base::text::TrimSpace(contract))};
  // Both checks use the cleaned values and come before the disk is touched, so a contract of
  // nothing but spaces fails and leaves no directory behind.
  if (p.Name.empty()) return base::Fail("policy name is required", ErrorKind::kInvalid);
  if (p.Contract.empty()) return base::Fail("policy contract is required", ErrorKind::kInvalid);

  stdfs::path dir;
  if (scope == ScopeGlobal) {
    // Seed first so the defaults are in place before the new file is numbered.
    auto global = EnsureGlobalDefaults();
    if (!global) return base::Fail(global.error());
    dir = *global;
  } else if (scope == ScopeProject) {
    // With an empty root the path would be the relative ".talmo/policies", and the policy would
    // land under the process's working directory.
    if (base::text::TrimSpace(project_root).empty()) {
      return base::Fail("project root is required for a project-scoped policy", ErrorKind::kInvalid);
    }
    dir = ProjectPoliciesDir(project_root);
  } else {
    return base::Fail("unknown policy scope " + base::text::Quote(scope), ErrorKind::kInvalid);
  }

  // A project's policies are written below the project through no link.
  const stdfs::path anchor = scope == ScopeProject ? stdfs::path(project_root) : stdfs::path();
  // The write below needs the directory: a project may get its own here on the first Add, while
  // the global one was ensured above.
  if (auto made = base::fs::MkdirAllUnder(anchor, dir, 0700); !made) {
    return base::Fail(base::Wrap("create policy directory", made.error()));
  }
  auto number = nextFilePrefix(dir);
  if (!number) return base::Fail(number.error());
  std::string num = std::to_string(*number);
  // Files load in byte order of their names, so the padding keeps 7 ahead of 10: 7 becomes "07",
  // while 12 and 100 stay as they are.
  if (num.size() < 2) num.insert(0, 2 - num.size(), '0');
  std::string file_name = num + "-" + slugify(p.Name) + ".md";
  // Whole or not at all: a reader never sees a half-written policy.
  TALMO_TRY(base::fs::WriteFileAtomicUnder(anchor, dir / file_name, formatPolicyMarkdown(p), 0600));
  return p;
}

Result<std::vector<ScopedPolicy>> Load(const std::string& project_root) {
  auto global_dir = EnsureGlobalDefaults();
  if (!global_dir) return base::Fail(global_dir.error());
  auto global = loadDiskDir(*global_dir);
  if (!global) return base::Fail(global.error());
  std::vector<Policy> project;
  if (!base::text::TrimSpace(project_root).empty()) {
    // With no_follow set, a policies directory that is itself a symbolic link fails the load. A
    // project without the directory just adds no policies.
    auto loaded = loadDiskDir(ProjectPoliciesDir(project_root), /*no_follow=*/true);
    if (!loaded) return base::Fail(loaded.error());
    project = std::move(*loaded);
  }
  std::vector<ScopedPolicy> out;
  out.reserve(global->size() + project.size());
  AppendScoped(std::move(*global), ScopeGlobal, "G", out);
  AppendScoped(std::move(project), ScopeProject, "P", out);
  return out;
}

}  // namespace talmo::agentpolicy
