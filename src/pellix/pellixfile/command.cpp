/*
 * Carries out the run, pack, verify and inspect commands for agent packages. Contact with the
 * terminal, the configuration and the agent runner goes through callbacks in a Harness, so a
 * caller can replace them. A run loads the model catalogue and the package, checks version, system
 * and binaries, obtains consent, settles the model, and only then starts the agent with arguments
 * filled in from the manifest. Each step can stop the run with an error, and the later steps rely
 * on the earlier ones having passed.
 */
#include "pellix/pellixfile/command.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/proc.h"
#include "base/term.h"
#include "base/text.h"
#include "pellix/provider/auth/probe.h"
#include "pellix/provider/catalog.h"

namespace pellix::pellixfile {

namespace fs = talmo::base::fs;
namespace text = talmo::base::text;
namespace stdfs = std::filesystem;

// Fills in just the console and executable-lookup callbacks; the others keep the defaults of
// Harness until the caller sets them.
Harness DefaultHarness() {
  Harness h;
  h.Print = [](std::string_view s) {
    std::cout << s;
    // The consent prompt ends without a newline, so without the flush it could stay in the buffer
    // while the program waits for an answer.
    std::cout.flush();
  };
  h.ReadLine = []() -> std::optional<std::string> {
    std::string line;
    // A last line that lacks its newline is still returned; nullopt means the input ended with
    // nothing read.
    if (!std::getline(std::cin, line)) {
      if (line.empty()) return std::nullopt;
    }
    return line;
  };
  h.StdinIsTerminal = [] { return talmo::base::term::IsTerminal(0); };
  h.FindExecutable = [](std::string_view name) { return talmo::base::proc::LookPath(name).has_value(); };
  return h;
}

// prepareRuntimeCatalog uses this list to tell custom providers from built-in ones, so an id
// missing here would be registered as an extra.
const std::vector<std::string>& builtinProviderIDs() {
  static const std::vector<std::string> ids = {
      "anthropic", "openai", "openai-codex", "openai-responses", "kimi", "deepseek", "google", "ollama",
      "moonshotai", "moonshotai-cn", "cerebras", "groq", "xai", "together", "huggingface", "openrouter",
      "mistral", "zai", "xiaomi", "xiaomi-token-plan-ams", "xiaomi-token-plan-cn", "xiaomi-token-plan-sgp",
      "minimax", "minimax-cn", "fireworks", "vercel-ai-gateway", "opencode", "opencode-go", "amazon-bedrock",
      "google-vertex", "azure-openai-responses", "github-copilot", "cloudflare-workers-ai",
      "cloudflare-ai-gateway"};
  return ids;
}

std::string versionOnly(std::string_view v) {
  size_t cut = v.find_first_of(" (");
  // "1.4.0 (abc)" becomes "1.4.0". Text that starts with a space or a bracket is returned whole,
  // so the result is empty only for empty input.
  if (cut == std::string_view::npos || cut == 0) return std::string(v);
  return std::string(text::TrimSpace(v.substr(0, cut)));
}

namespace {
// Reduces a version to three numbers that compare in order: "v1.10.2 (x)" gives {1, 10, 2}, which
// ranks above 1.9.0 as text comparison would not. A missing part counts as 0, and so does one with
// a non-digit, so "1.4.0-rc1" equals "1.4.0".
std::array<int64_t, 3> VersionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  if (size_t cut = v.find_first_of(" ("); cut != std::string_view::npos) v = v.substr(0, cut);
  std::array<int64_t, 3> out{0, 0, 0};
  auto parts = text::Split(v, ".");
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    const std::string& p = parts[i];
    int64_t n = 0;
    bool ok = !p.empty() && p.size() <= 18;
    for (char c : p) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + (c - '0');
    }
    out[i] = ok ? n : 0;
  }
  return out;
}
}  // namespace

bool versionLess(std::string_view a, std::string_view b) { return VersionParts(a) < VersionParts(b); }

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tests the version, then the operating system, then the binaries, and reports the first failure.
// An empty minimum version, system list or binary list sets no condition.
base::Result<void> checkPellixfileRequirements(std::string_view version, const loadedPellixfile& pf,
                                               const Harness& h) {
  std::string min(text::TrimSpace(pf.Manifest.Runtime.MinPellix));
  if (!min.empty()) {
    std::string running = versionOnly(version);
    if (running == "0.0.0") {
      return base::Fail("agent requires pellix " + min +
                        " or newer; unversioned development builds cannot satisfy min_pellix");
    }
    if (versionLess(version, min)) {
      return base::Fail("agent requires pellix " + min + " or newer; running " + running);
    }
  }
  const auto& os = pf.Manifest.Requirements.OS;
  if (!os.empty() && std::find(os.begin(), os.end(), h.OS) == os.end()) {
    return base::Fail("agent does not support " + h.OS);
  }
  for (const std::string& bin : pf.Manifest.Requirements.Bin) {
    if (!h.FindExecutable(bin)) return base::Fail("agent requires binary " + text::Quote(bin));
  }
  return {};
}

base::Result<void> consentPellixfile(const loadedPellixfile& pf, const tools::PermissionSet& expanded,
                                     const Harness& h) {
  // Only the exact value "1" grants consent in advance. It does so before anything is printed or
  // looked up, and leaves no record.
  const char* env = std::getenv("PELLIX_AGENT_CONSENT");
  if (env != nullptr && std::string_view(env) == "1") return {};
  stdfs::path dir = stdfs::path(h.Home()) / "agents" / safeAgentName(pf.Manifest.Name) / "consents";
  // The record is named after the package digest, so a package with a different digest needs
  // consent again, even under the same name and version.
  stdfs::path record = dir / (pf.Digest + ".json");
  std::string mode = text::ToLower(text::TrimSpace(expanded.bash.mode));
  // In "ask" mode an earlier consent is neither looked up here nor saved below, so the question
  // returns on each run.
  if (mode != "ask") {
    std::error_code ec;
    // Only the record's existence counts; its contents are not read. A failed lookup counts as no
    // record and leads to the question.
    if (stdfs::exists(stdfs::symlink_status(record, ec))) return {};
  }
  // Printed before the terminal test, so a refused unattended run still shows which permissions
  // were requested.
  h.Print("Agent " + pf.Manifest.Name + "@" + pf.Manifest.Version + " wants to run.\n\n" +
          permissionSummary(expanded));
  if (!h.StdinIsTerminal()) {
    return base::Fail("refusing to run without interactive consent; set PELLIX_AGENT_CONSENT=1 to allow");
  }
  h.Print("\nAllow? [y/N] ");
  std::optional<std::string> line = h.ReadLine();
  // Stays empty at end of input or on a blank line, which then counts as a refusal. Only the first
  // word matters, in either case, so "Yes please" is accepted.
  std::string answer;
  if (line) {
    auto words = text::Fields(*line);
    if (!words.empty()) answer = text::ToLower(text::TrimSpace(words[0]));
  }
  if (answer != "y" && answer != "yes") return base::Fail("declined");
  if (mode != "ask") {
    if (auto d = fs::EnsurePrivateDir(dir); !d) return base::Fail(base::Wrap("save agent consent", d.error()));
    std::string body = ConsentRecordJSON(pf.Digest, pf.Manifest.Name, pf.Manifest.Version);
    if (auto w = fs::WriteFileAtomic(record, body, 0600); !w) {
      return base::Fail(base::Wrap("save agent consent", w.error()));
    }
  }
  return {};
}

// Leaves args alone when the manifest sets no condition, when the named model passes or is unknown
// to the catalogue, or when the configured model qualifies. Otherwise it picks a model and sets
// provider and name together. A model named by the user is never swapped for another: it passes or
// the run fails.
base::Result<void> applyPellixfileModelRequirements(RunArgs& args, const PellixfileManifest& m,
                                                    const Harness& h) {
  // Trimmed, lower-cased and held in a set, so spelling variants and repeats collapse. An unknown
  // requirement fails before any model is considered.
  std::set<std::string> caps;
  for (const std::string& r : m.Model.Requires) caps.insert(text::ToLower(text::TrimSpace(r)));
  for (const std::string& c : caps) {
    if (c != "tools" && c != "vision" && c != "reasoning") {
      return base::Fail("unsupported model requirement " + text::Quote(c));
    }
  }
  if (!m.Model.MinTier.empty()) return base::Fail("model.min_tier is not supported by this pellix version");
  // Preferred models have no effect past this point unless a requirement exists, since the
  // function returns first.
  if (m.Model.MinContext <= 0 && caps.empty()) return {};
  auto qualifies = [&](const provider::Model& row) {
    if (row.context_window < m.Model.MinContext) return false;
    if (caps.contains("reasoning") && !row.reasoning) return false;
    // The catalogue records no image input, so no model is known to see images.
    if (caps.contains("vision")) return false;
    return true;
  };
  if (!args.Model.empty()) {
    auto found = provider::FindModel(args.Provider, args.Model);
    // The second lookup leaves out the provider, so a known model is still checked when it is not
    // listed under the provider given.
    if (!found) found = provider::FindModel("", args.Model);
    if (!found) return {};
    if (!qualifies(*found)) return base::Fail("model " + found->id + " does not satisfy the agent requirements");
    return {};
  }
  ConfiguredModel cfg = h.LoadConfig ? h.LoadConfig() : ConfiguredModel{};
  if (!cfg.Model.empty()) {
    auto found = provider::FindModel(cfg.Provider, cfg.Model);
    // Returning without touching args leaves the choice to the configuration.
    if (found && qualifies(*found)) return {};
  }
  std::optional<provider::Model> chosen;
  // Preferred models are tried in manifest order; if none qualifies, the first qualifying row of
  // the active catalogue is taken, so the order of that list matters.
  for (const std::string& id : m.Model.Preferred) {
    auto found = provider::FindModel("", id);
    if (found && qualifies(*found)) {
      chosen = *found;
      break;
    }
  }
  if (!chosen) {
    for (const provider::Model& row : provider::Active()) {
      if (qualifies(row)) {
        chosen = row;
        break;
      }
    }
  }
  if (!chosen) return base::Fail("no catalog model satisfies the agent requirements");
  args.Provider = chosen->provider;
  args.Model = chosen->id;
  return {};
}

// The order matters: both model sources load before the custom providers are read, and the
// configuration is validated against the result. The background refresh starts last. Each callback
// is optional.
void prepareRuntimeCatalog(const Harness& h) {
  if (h.LoadCachedModels) h.LoadCachedModels();
  if (h.LoadUserModels) h.LoadUserModels();
  auto custom = provider::CustomProviders();
  if (!custom.empty()) {
    const auto& builtin = builtinProviderIDs();
    std::vector<std::string> extra;
    for (const auto& [id, cfg] : custom) {
      if (std::find(builtin.begin(), builtin.end(), id) == builtin.end()) extra.push_back(id);
    }
    provider::auth::SetExtraAPIKeyProviders(std::move(extra));
  }
  if (h.ValidateAndRepairConfig) h.ValidateAndRepairConfig();
  if (h.RefreshModelsAsync) h.RefreshModelsAsync();
}

namespace {

// Puts the package's skills first in the skill search path for the run's duration, and puts the
// previous value (or its absence) back afterwards.
class SkillsPathGuard {
 public:
  explicit SkillsPathGuard(const std::string& skills) {
    const char* prev = std::getenv(kVar);
    // Copied at once, because setenv may invalidate the pointer from getenv. An unset variable
    // stays nullopt, apart from one set to empty, so each can be restored as it was.
    if (prev != nullptr) prev_ = prev;
    std::string value = skills;
    // "/p/skills" with an earlier "/u/a:/u/b" gives "/p/skills:/u/a:/u/b". An empty earlier value
    // is left out to avoid a trailing ":".
    if (prev_ && !prev_->empty()) value += ":" + *prev_;
    ::setenv(kVar, value.c_str(), 1);
  }
  ~SkillsPathGuard() {
    if (prev_) ::setenv(kVar, prev_->c_str(), 1);
    else ::unsetenv(kVar);
  }
  // A copy would restore the variable a second time, at the wrong moment.
  SkillsPathGuard(const SkillsPathGuard&) = delete;
  SkillsPathGuard& operator=(const SkillsPathGuard&) = delete;

 private:
  static constexpr const char* kVar = "PELLIX_AGENT_SKILLS";
  std::optional<std::string> prev_;
};

}  // namespace

base::Result<void> runLocalPellixfile(const std::string& ref, std::string_view version, RunArgs args,
                                      const Harness& h) {
  prepareRuntimeCatalog(h);
  auto loaded = loadPellixfile(ref);
  if (!loaded) return base::Fail(loaded.error());
  // Takes over the package's cleanup before any check can return early. It is declared before the
  // skills guard and so destroyed after it: the environment is restored before the package is
  // cleaned up.
  CleanupGuard guard(std::move(loaded->cleanup));
  const loadedPellixfile& pf = loaded->pf;
  if (auto c = checkPellixfileRequirements(version, pf, h); !c) return c;
  std::string data_dir =
      (stdfs::path(h.Home()) / "agents" / safeAgentName(pf.Manifest.Name) / "data").string();
  if (auto d = fs::MkdirAll(data_dir, 0755); !d) return d;
  // Expansion puts in the working and data directories, so the user consents to the same
  // permission set that is handed to the runner.
  auto expanded = std::make_shared<tools::PermissionSet>(pf.Manifest.Permissions.Expand(args.CWD, data_dir));
  if (auto c = consentPellixfile(pf, *expanded, h); !c) return c;
  auto agent_md = fs::ReadFile(stdfs::path(pf.Dir) / "AGENT.md");
  if (!agent_md) return base::Fail(base::Wrap("read AGENT.md", agent_md.error()));
  if (auto a = applyPellixfileModelRequirements(args, pf.Manifest, h); !a) return a;
  std::string instructions(text::TrimSpace(*agent_md));
  if (pf.Manifest.ReplaceSystemPrompt) {
    args.SystemPrompt = instructions;
  } else {
    args.AppendSystemPrompt.push_back(instructions);
  }
  // The manifest's prompt is only a fallback; one given by the user wins.
  if (args.Prompt.empty() && pf.Manifest.Entry.DefaultPrompt) args.Prompt = *pf.Manifest.Entry.DefaultPrompt;
  // Declared at function level so that the changed search path lasts until RunWithArgs has
  // returned. It stays empty when the package has no skills directory.
  std::optional<SkillsPathGuard> skills;
  std::string skills_dir = (stdfs::path(pf.Dir) / "skills").string();
  if (dirExists(skills_dir)) skills.emplace(skills_dir);
  args.AgentName = pf.Manifest.Name;
  args.AgentDataDir = data_dir;
  args.PermissionSet = expanded;
  return h.RunWithArgs(version, args);
}

CommandOutcome runPellixfileCommand(const std::vector<std::string>& args, std::string_view version,
                                    const Harness& h) {
  // An empty or unfamiliar command returns a default outcome, distinct from the one below that
  // marks the command as handled even when it fails.
  if (args.empty()) return {};
  const std::string& cmd = args[0];
  if (cmd != "run" && cmd != "pack" && cmd != "verify" && cmd != "inspect") return {};
  CommandOutcome out{true, std::nullopt};
  auto fail = [&](base::Error e) {
    out.error = std::move(e);
    return out;
  };
  if (cmd == "run") {
    if (args.size() < 2) return fail(base::Error("pellix run requires a .pellix file, directory, or GitHub URL"));
    // Everything after the package reference is parsed as ordinary run flags.
    std::vector<std::string> flags(args.begin() + 2, args.end());
    auto parsed = h.ParseArgs(flags);
    if (!parsed) {
      h.PrintHelp(version);
      return fail(parsed.error());
    }
    if (auto r = runLocalPellixfile(args[1], version, std::move(*parsed), h); !r) return fail(r.error());
    return out;
  }
  if (cmd == "pack") {
    std::string dir = args.size() >= 2 ? args[1] : ".";
    std::string output = args.size() >= 3 ? args[2] : "";
    std::ostringstream buf;
    auto r = pellixPack(dir, output, buf);
    // Output is gathered first and printed before the result is tested, so text produced ahead of
    // a failure is still shown.
    h.Print(buf.str());
    if (!r) return fail(r.error());
    return out;
  }
  if (cmd == "verify") {
    if (args.size() < 2) {
      return fail(base::Error("pellix verify requires a .pellix file, directory, or GitHub URL"));
    }
    // Loading is the check itself: if it succeeds, the digest it computed is printed.
    auto loaded = loadPellixfile(args[1]);
    if (!loaded) return fail(loaded.error());
    CleanupGuard guard(std::move(loaded->cleanup));
    h.Print("ok  digest sha256:" + loaded->pf.Digest + "\n");
    return out;
  }
  // Only inspect is left here, because the other three commands have returned and unfamiliar ones
  // were turned away at the top.
  if (args.size() < 2) return fail(base::Error("pellix inspect requires a .pellix file, directory, or GitHub URL"));
  std::ostringstream buf;
  auto r = pellixInspect(args[1], buf);
  h.Print(buf.str());
  if (!r) return fail(r.error());
  return out;
}

}  // namespace pellix::pellixfile
