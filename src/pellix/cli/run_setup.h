// The resolved setup of one harness run. Every run mode (interactive, print, JSON, RPC, swarm
// child, Telegram bot) turns its parsed command line and config.json into a Resolved record with
// Resolve: provider, model and catalogue row, credential, base URL and TLS mode, the sandbox, the
// tool registry and the system prompt, the reasoning level, temperature and step limit. The model
// client and the agent are made from the record afterwards (NewClient, NewAgent).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "pellix/cli/args.h"
#include "pellix/cli/system_prompt.h"
#include "pellix/core/agent.h"
#include "pellix/provider/message.h"
#include "pellix/skills/tool.h"
#include "pellix/tools/sandbox.h"

namespace pellix::cli {

// The loopback endpoint of a local ollama server, used when nothing names another.
inline constexpr std::string_view kOllamaDefaultBaseURL = "http://127.0.0.1:11434";

// A plain value: copies are independent except for the registry, the sandbox and the skills
// tool, which copies share.
struct Resolved {
  std::string Provider;    // canonical provider id
  std::string Model;       // model id sent to the provider
  std::string Credential;  // key, access token or placeholder; empty when none was found
  std::string AuthMethod;  // "apikey" or "oauth"
  std::string AccountID;   // goes with an OpenAI Codex OAuth token
  std::string BaseURL;     // empty: the provider's own endpoint
  bool InsecureTLS = false;
  std::string CWD;
  std::string Reasoning;  // normalised; empty means off
  std::optional<float> Temperature;
  std::shared_ptr<core::Registry> ToolRegistry = std::make_shared<core::Registry>();
  std::vector<pellix::cli::ToolSummary> ToolSummary;
  std::string SystemPrompt;
  int MaxSteps = 0;
  std::shared_ptr<pellix::tools::Sandbox> Sandbox;
  int64_t MaxOutput = 0;  // from the catalogue row; 0 leaves it to the provider
  std::shared_ptr<pellix::skills::Tool> SkillTool;  // null when no skill was found

  // Kept so that the prompt can be rebuilt when extension tools join.
  std::vector<std::string> systemAppend;
  std::string systemCustom;
  std::map<std::string, std::string> toolDescriptions;
  // The credential is a login the harness stored (the credential file, or the Kimi tool's own
  // login): only such a token may be swapped for a refreshed one before each call.
  bool credentialStored = false;

  bool HasCredential() const { return !Credential.empty(); }

  // The provider's client for this setup. Precondition: HasCredential().
  std::shared_ptr<pellix::provider::Client> NewClient() const;
  // A new agent around NewClient() with the model, prompt, tools and limits of the record; its
  // hooks and callbacks are left for the run mode.
  std::unique_ptr<core::Agent> NewAgent() const;
  // Adds the tools of `source` whose names are still free and, when any was added, rebuilds the
  // system prompt with the current date. A null source does nothing.
  void MergeExtensionTools(ExtensionToolSource* source);

  // `c` on an HTTP client that skips certificate checks when InsecureTLS is set; else unchanged.
  std::shared_ptr<pellix::provider::Client> withHTTPClient(std::shared_ptr<pellix::provider::Client> c) const;
  // `c` inside a client that, before each call, takes the stored token of this provider
  // (refreshed when it is about to expire) and rebuilds itself around it.
  std::shared_ptr<pellix::provider::Client> wrapWithRefresh(std::shared_ptr<pellix::provider::Client> c) const;
};

// Resolves `args` (and config.json) into a run setup. With `require_credential` a provider
// without any credential fails with "<cause>; set <PREFIX>_API_KEY, pass --api-key, or run
// `pellix` and /login"; without it the record comes back with an empty Credential. "ollama"
// without a model fails with "ollama requires --model (e.g. --model llama3)". A model missing
// from the catalogue is replaced with a warning on `err`.
base::Result<Resolved> Resolve(const Args& args, bool require_credential);
base::Result<Resolved> Resolve(const Args& args, bool require_credential, std::ostream& err);

// The identifying headers Kimi's coding endpoint expects, read afresh on every call.
std::map<std::string, std::string> kimiCodeHeaders();

}  // namespace pellix::cli
