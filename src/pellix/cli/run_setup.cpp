/*
 * Turns parsed arguments and the stored configuration into one Resolved record. Resolve settles
 * provider, credential, model, catalogue row, base URL and TLS mode in that order, since later
 * steps read what earlier ones chose; for provider, model, reasoning and temperature the arguments
 * win over the configuration. A credential error is held back until the row is known, because a
 * row with its own endpoint may run without a key. BuildToolsAndPrompt then fills in sandbox,
 * tools and system prompt. MergeExtensionTools may run later and rebuilds the prompt from the
 * pieces kept in the record.
 */
#include "pellix/cli/run_setup.h"

#include <array>
#include <iostream>

#include "agentpolicy/agentpolicy.h"
#include "base/fs.h"
#include "base/text.h"
#include "pellix/cli/config.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/home.h"
#include "pellix/cli/providers.h"
#include "pellix/docs/docs.h"
#include "pellix/provider/catalog.h"
#include "pellix/selfcmd/selfcmd.h"
#include "pellix/skills/skills.h"

namespace pellix::cli {

namespace text = talmo::base::text;
namespace fsx = talmo::base::fs;
namespace prov = pellix::provider;

namespace {

// Makes a row for a model the catalogue does not hold. The id doubles as the display name, and
// fields not set here keep the defaults of prov::Model.
prov::Model SyntheticRow(std::string provider, const std::string& model, int64_t context_window, int64_t max_output,
                         std::string source, std::string base_url) {
  prov::Model row;
  row.provider = std::move(provider);
  row.id = model;
  row.display_name = model;
  row.context_window = context_window;
  row.max_output = max_output;
  row.source = std::move(source);
  row.base_url = std::move(base_url);
  return row;
}

// The provider a name nobody knows is replaced by: the first of these whose credential resolves.
std::string PickKnownProvider() {
  constexpr std::array<std::string_view, 5> kProbe = {"openai", "openai-codex", "kimi", "deepseek", "anthropic"};
  std::map<std::string_view, bool> has;
  // Each is resolved, so every stored token gets its chance to be refreshed.
  for (std::string_view p : kProbe) has[p] = ResolveCredentialFull(p, "").has_value();
  // This list sets the priority, not kProbe above: with credentials for both openai and kimi, kimi
  // is returned.
  for (std::string_view p : {"anthropic", "deepseek", "kimi", "openai-codex", "openai"}) {
    if (has[p]) return std::string(p);
  }
  // Returned although its credential did not resolve, so the caller still has a provider to go on
  // with and meets the missing credential later.
  return "anthropic";
}

std::string UserHome() {
  auto home = fsx::HomeDir();
  return home ? home->string() : std::string();
}

// Sandbox, tools, documentation, skills and system prompt: the last stage of Resolve.
void BuildToolsAndPrompt(const Args& args, const Config& cfg, Resolved& r) {
  r.Sandbox = pellix::tools::NewSandbox(args.CWD);
  // Either source can lock the sandbox and neither can undo the other: JailByDefault set to true
  // holds even when args.Jail is false.
  if (cfg.JailByDefault.value_or(false) || args.Jail) r.Sandbox->Lock();
  if (args.PermissionSet) {
    r.Sandbox->SetPermissions(std::make_shared<const pellix::tools::PermissionSet>(*args.PermissionSet));
  }
  r.ToolRegistry = std::make_shared<core::Registry>(buildToolRegistry(args.CWD, r.Sandbox, args));

  const std::string home = PellixHome();
  // A documentation folder that could not be written is still named: the copy of an earlier
  // run may be there, and nothing else depends on it.
  const std::string docs_dir = pellix::docs::EnsureInstalled(home).dir;

  std::string skills_block;
  if (!args.NoSkill) {
    const std::string user_home = UserHome();
    auto found = pellix::skills::Discover(home, args.CWD, user_home, args.WithSkills);
    if (!found.skills.empty()) {
      r.SkillTool = pellix::skills::NewTool(found.skills);
      // Must come before toolSummaries below, so that the summaries are taken from a registry that
      // already holds the skill tool.
      r.ToolRegistry->Add(r.SkillTool);
      skills_block = pellix::skills::SystemPromptAddendum(found.skills, user_home);
    }
  }

  r.ToolSummary = toolSummaries(*r.ToolRegistry, args);
  for (const auto& s : r.ToolSummary) r.toolDescriptions[s.Name] = s.Description;

  std::vector<std::string> sections;
  // Empty parts are dropped here, so an empty skills block, for instance, leaves no blank section
  // in the prompt.
  auto add = [&](std::string s) {
    if (!s.empty()) sections.push_back(std::move(s));
  };
  add(std::string(SupervisorPreamble()));
  if (auto policies = talmo::agentpolicy::Load(args.CWD)) add(talmo::agentpolicy::Render(*policies));
  for (const std::string& extra : args.AppendSystemPrompt) add(extra);
  add(readAgentsContext(args.CWD, home));
  add(std::move(skills_block));
  if (AutoSwarmEnabled() && SpawnToolAllowed(args)) add(std::string(AutoSwarmGuidance()));

  // A prompt given in the arguments replaces the user's own, which is then not read at all.
  std::string base = args.SystemPrompt.empty() ? readUserSystemPrompt(home) : args.SystemPrompt;
  // Both inputs stay in the record because MergeExtensionTools passes them to BuildSystemPrompt
  // again. The locals are moved from here, so the call below has to read the record's fields.
  r.systemAppend = std::move(sections);
  r.systemCustom = std::move(base);
  r.SystemPrompt = BuildSystemPrompt(args.CWD, r.systemCustom, r.systemAppend, std::nullopt, docs_dir);
}

}  // namespace

base::Result<Resolved> Resolve(const Args& args, bool require_credential) {
  return Resolve(args, require_credential, std::cerr);
}

base::Result<Resolved> Resolve(const Args& args, bool require_credential, std::ostream& err) {
  // A configuration that fails to load counts as an empty one, so the run goes on with defaults
  // instead of failing.
  Config cfg = LoadConfig().value_or(Config{});

  // Provider.
  const std::string arg_provider = canonicalProvider(args.Provider);
  std::string cfg_provider = canonicalProvider(cfg.Provider);
  std::string provider = !arg_provider.empty() ? arg_provider : !cfg_provider.empty() ? cfg_provider : "anthropic";
  const auto custom_providers = prov::CustomProviders();
  // A name that is neither built in nor custom is replaced both for this run and in the stored
  // configuration, even when it came from args. The stored model is cleared too, since a model id
  // goes with its provider. Setting cfg_provider keeps the credential fallback below from running.
  if (!IsBuiltinProvider(provider) && !custom_providers.contains(provider)) {
    provider = PickKnownProvider();
    cfg.Provider = provider;
    cfg.Model.clear();
    cfg_provider = provider;
    const std::string pick = provider;
    (void)UpdateConfig([&](Config& c) {
      c.Provider = pick;
      c.Model.clear();
      return true;
    });
  }
  const bool custom = !IsBuiltinProvider(provider);
  const std::string custom_base =
      custom && custom_providers.contains(provider) ? custom_providers.at(provider).base_url : std::string();

  // Credential. A custom provider's --api-key serves this run only: keys are stored by an
  // explicit login, never as a side effect of starting a run.
  ResolvedCredential cred;
  std::optional<base::Error> cred_err;
  if (provider == "ollama") {
    cred = {args.APIKey.empty() ? std::string("ollama") : args.APIKey, "apikey", ""};
  } else if (auto c = ResolveCredentialFull(provider, args.APIKey)) {
    cred = std::move(*c);
  } else {
    // Held rather than returned: the fallback, or a row with its own base URL, may still clear it.
    cred_err = std::move(c).error();
  }

  // Without any provider choice, a missing default credential falls back to the first provider
  // the user has a credential for.
  bool fallback_ran = false;
  if (cred_err && arg_provider.empty() && cfg_provider.empty() && provider != "ollama") {
    fallback_ran = true;
    for (const std::string& p : BuiltinProviders()) {
      if (p == provider || p == "ollama") continue;
      if (auto c = ResolveCredentialFull(p, args.APIKey)) {
        // The switch changes only this run's variables; the provider found here is not written to
        // the configuration.
        provider = p;
        cred = std::move(*c);
        cred_err.reset();
        break;
      }
    }
  }

  // Model.
  std::string model = !args.Model.empty() ? args.Model : cfg.Model;
  if (model.empty()) {
    if (provider == "ollama") return base::Fail("ollama requires --model (e.g. --model llama3)");
    model = defaultModelForProvider(provider);
  }
  if (fallback_ran && provider != "ollama") {
    // The model may belong to the provider that was just left. A lookup with an empty provider
    // finds its owner, and if that is another provider the new one's default model is used. A
    // model this lookup does not find is kept and goes on to the row search below.
    if (auto any = prov::FindModel("", model); any && any->provider != provider) {
      model = defaultModelForProvider(provider);
    }
  }

  // Catalogue row.
  prov::Model row;
  auto found = prov::FindModel(provider, model);
  if (found) {
    row = std::move(*found);
    if (custom && row.base_url.empty() && !custom_base.empty()) row.base_url = custom_base;
  } else if (provider == "ollama") {
    row = SyntheticRow("ollama", model, 32768, 8192, "ollama", args.BaseURL);
  } else if (custom) {
    // With a max_output of 0 the record's MaxOutput is 0 as well, which leaves the limit to the
    // provider.
    row = SyntheticRow(provider, model, 0, 0, "user", custom_base);
  } else if ((provider == "openrouter" || provider == "cloudflare-ai-gateway") && isGatewayRoutedModelID(model)) {
    row = SyntheticRow(provider, model, 1000000, 64000, "gateway", "");
  } else {
    const std::string requested = model;
    // Tries the provider's default model, then its first row, then the overall default. Whichever
    // is taken, model becomes row.id below, so the model id and the output limit in the record
    // come from the same row.
    if (auto def = prov::FindModel(provider, defaultModelForProvider(provider))) {
      row = std::move(*def);
    } else if (auto rows = prov::ModelsForProvider(provider); !rows.empty()) {
      row = rows.front();
    } else {
      row = prov::DefaultModel();
    }
    err << "pellix: model " << text::Quote(requested) << " is not in the active catalogue; using "
        << text::Quote(row.id) << " instead. Pick a different model with --model or /model.\n";
    // The configuration is corrected only when the rejected name came from it; a mistyped model
    // argument leaves the stored choice alone. The name is compared again inside the update
    // because the stored value may have changed since it was loaded.
    if (args.Model.empty() && cfg.Model == requested) {
      (void)UpdateConfig([&](Config& c) {
        if (c.Model != requested) return false;
        c.Model = row.id;
        return true;
      });
    }
    model = row.id;
  }

  // Base URL and TLS. Certificate checks may be relaxed only towards an endpoint the user named,
  // never towards a provider's own default endpoint.
  const bool may_relax = !args.BaseURL.empty() || (row.source == "user" && !row.base_url.empty());
  std::string base_url = args.BaseURL.empty() ? row.base_url : args.BaseURL;
  if (base_url.empty() && provider == "ollama") base_url = std::string(kOllamaDefaultBaseURL);
  const bool insecure = may_relax && (args.InsecureTLS || cfg.Insecure);

  // Local and custom servers run without a key.
  if (cred_err && !row.base_url.empty()) {
    cred_err.reset();
    cred = {"ollama", "apikey", ""};
  }
  if (cred_err) {
    if (require_credential) {
      // The hint is added to the text but the error keeps its kind, so a caller can still branch
      // on it.
      return base::Fail(base::Error(cred_err->Text() + "; set " + envVarName(provider) +
                                        "_API_KEY, pass --api-key, or run `" + pellix::selfcmd::CommandName() + "` and /login",
                                    cred_err->kind()));
    }
    cred = {};
  }

  Resolved r;
  r.Provider = provider;
  r.Model = model;
  r.Credential = cred.credential;
  r.AuthMethod = cred.method;
  r.AccountID = cred.account_id;
  r.credentialStored = cred.stored;
  r.BaseURL = base_url;
  r.InsecureTLS = insecure;
  r.CWD = args.CWD;
  r.MaxSteps = args.MaxSteps;
  r.MaxOutput = row.max_output;
  BuildToolsAndPrompt(args, cfg, r);
  r.Reasoning = prov::NormalizeReasoning(!args.Reasoning.empty() ? args.Reasoning : cfg.Reasoning);
  if (args.Temperature) {
    r.Temperature = args.Temperature;
  } else if (cfg.Temperature) {
    // Reached only when args gives no temperature; with neither set, r.Temperature stays empty.
    r.Temperature = static_cast<float>(*cfg.Temperature);
  }
  return r;
}

void Resolved::MergeExtensionTools(ExtensionToolSource* source) {
  if (source == nullptr) return;
  if (!ToolRegistry) ToolRegistry = std::make_shared<core::Registry>();
  bool added = false;
  for (const ExtensionToolInfo& info : source->Tools()) {
    // A name already registered wins, so an extension cannot replace an existing tool.
    if (ToolRegistry->Get(info.Name)) continue;
    auto tool = source->NewExtensionTool(info);
    if (!tool) continue;
    ToolRegistry->Set(info.Name, std::move(tool));
    added = true;
  }
  // Copies of this record share the registry and see the new tools too, but only this record's
  // SystemPrompt is rebuilt.
  if (added) {
    SystemPrompt =
        BuildSystemPrompt(CWD, systemCustom, systemAppend, std::nullopt, pellix::docs::DocsDir(PellixHome()));
  }
}

}  // namespace pellix::cli
