// The model client and agent of a resolved run setup: which provider-layer constructor each
// provider id gets, the insecure-TLS swap, and the refresh wrapper around stored OAuth logins.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/cli/credentials.h"
#include "pellix/cli/run_setup.h"
#include "pellix/provider/anthropic.h"
#include "pellix/provider/bedrock.h"
#include "pellix/provider/catalog.h"
#include "pellix/provider/gemini.h"
#include "pellix/provider/http_client.h"
#include "pellix/provider/openai.h"
#include "pellix/provider/responses.h"
#include "pellix/provider/vertex.h"
#include "pellix/provider/wrappers.h"

namespace pellix::cli {

namespace prov = pellix::provider;
namespace fsx = talmo::base::fs;
namespace text = talmo::base::text;

namespace {

using ClientPtr = std::shared_ptr<prov::Client>;

// Shared by NewClient and the refresh factory, so a client built around a refreshed token keeps
// the run's TLS choice. Without the insecure flag the client passes through untouched.
ClientPtr WithTLS(ClientPtr c, bool insecure) {
  if (!insecure) return c;
  return prov::WithHTTPClient(std::move(c), prov::NewHTTPClient(true));
}

// The hosted chat-completions providers and their default endpoints.
const std::map<std::string, std::string prov::OpenAIEndpoints::*, std::less<>>& CompatProviders() {
  using E = prov::OpenAIEndpoints;
  // Maps an id to a field of OpenAIEndpoints rather than to an address; NewClient applies the
  // field to the current defaults when it builds the client.
  static const std::map<std::string, std::string E::*, std::less<>> table = {
      {"xai", &E::xai},
      {"zai", &E::zai},
      {"groq", &E::groq},
      {"mistral", &E::mistral},
      {"opencode", &E::opencode},
      {"opencode-go", &E::opencode_go},
      {"together", &E::together},
      {"cerebras", &E::cerebras},
      {"moonshotai", &E::moonshot},
      {"moonshotai-cn", &E::moonshot_cn},
      {"openrouter", &E::openrouter},
      {"huggingface", &E::huggingface},
      {"xiaomi", &E::xiaomi},
  };
  return table;
}

// A header value read from outside the program goes on the wire only when it cannot end the
// header line early.
bool SafeHeaderValue(std::string_view v) {
  // Refuses CR and LF along with the other control bytes, tab included. Bytes from 0x80 up pass,
  // which needs the unsigned type: as negative chars they would fall below 0x20. An empty value
  // passes too, so callers test for that themselves.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string BuildOS() { return "linux"; }

// Decided when the program is compiled, not by asking the running machine.
std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when it is
  // cut to fit.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string name(buf);
  if (name.empty() || !SafeHeaderValue(name)) return "unknown";
  return name;
}

std::string KimiDeviceID() {
  auto home = fsx::HomeDir();
  if (!home) return "pellix";
  auto content = fsx::ReadFile(*home / ".kimi" / "device_id", fsx::kConfigFileLimit);
  if (!content) return "pellix";
  // Trimmed before the check, because a file's usual trailing newline would otherwise fail it:
  // "abc\n" becomes "abc". A missing home, an unreadable file, and a blank or refused id all end
  // in the same fixed value.
  std::string id(text::TrimSpace(*content));
  if (id.empty() || !SafeHeaderValue(id)) return "pellix";
  return id;
}

// The Anthropic Messages client on a user's own key or a stored subscription token.
ClientPtr NewAnthropicFor(const std::string& credential, const std::string& base_url, bool oauth) {
  if (oauth) return prov::NewAnthropicOAuth(credential, base_url);
  return prov::NewAnthropic(credential, base_url);
}

}  // namespace

// Built anew on each call, so the device id file is read again for each Kimi client, including
// those made after a token refresh.
std::map<std::string, std::string> kimiCodeHeaders() {
  return {
      {"User-Agent", "KimiCLI/1.41.0"},
      {"X-Msh-Platform", "kimi_cli"},
      {"X-Msh-Version", "1.41.0"},
      {"X-Msh-Device-Model", BuildOS() + "-" + BuildArch()},
      {"X-Msh-Os-Version", BuildOS()},
      {"X-Msh-Device-Name", HostName()},
      {"X-Msh-Device-Id", KimiDeviceID()},
  };
}

ClientPtr Resolved::withHTTPClient(ClientPtr c) const { return WithTLS(std::move(c), InsecureTLS); }

ClientPtr Resolved::NewClient() const {
  // A missing credential is a caller's mistake and ends the process rather than returning null.
  // NewAgent comes through here as well, so the same precondition holds for it.
  if (Credential.empty()) {
    std::fputs("NewClient called without credential; check HasCredential first\n", stderr);
    std::abort();
  }
  const std::string& p = Provider;
  const bool oauth = AuthMethod == "oauth";
  // Only a token of a stored login is swapped for a refreshed one; a token the user handed in
  // (environment, --api-key) is used exactly as given.
  const bool stored_login = oauth && credentialStored;
  ClientPtr c;
  // Set by three branches: "kimi", "openai-codex" and the final fallback. A further branch that
  // sets it also needs a case in wrapWithRefresh's factory.
  bool refresh = false;
  const auto& compat = CompatProviders();
  // The table is searched first and custom providers near the end, so a custom provider that
  // reuses a built-in id does not replace it.
  if (auto it = compat.find(p); it != compat.end()) {
    c = prov::NewOpenAICompat(p, Credential, BaseURL, prov::DefaultOpenAIEndpoints().*(it->second));
  } else if (p == "kimi") {
    c = prov::NewKimiCodingWithHeaders(Credential, BaseURL, kimiCodeHeaders());
    refresh = stored_login;
  } else if (p == "openai") {
    // The trailing hyphen is part of the match: "gpt-5.6-x" goes to the Responses client, a plain
    // "gpt-5.6" to chat completions. Both count as the provider "openai".
    if (Model.starts_with("gpt-5.6-")) {
      c = prov::NewOpenAIResponsesNamed(Credential, BaseURL, "openai");
    } else {
      c = prov::NewOpenAI(Credential, BaseURL);
    }
  } else if (p == "ollama") {
    c = prov::NewOpenAI(Credential, BaseURL);
  } else if (p == "openai-responses") {
    c = prov::NewOpenAIResponsesNamed(Credential, BaseURL, "openai-responses");
  } else if (p == "openai-codex") {
    c = prov::NewOpenAICodex(Credential, AccountID, BaseURL);
    refresh = stored_login;
  } else if (p == "deepseek") {
    c = prov::NewDeepSeek(Credential, BaseURL);
  } else if (p == "minimax") {
    c = prov::NewMinimaxAnthropic(Credential, BaseURL);
  } else if (p == "minimax-cn") {
    c = prov::NewMinimaxCNAnthropic(Credential, BaseURL);
  } else if (p == "fireworks") {
    c = prov::NewFireworksAnthropic(Credential, BaseURL);
  } else if (p == "vercel-ai-gateway") {
    c = prov::NewVercelGatewayAnthropic(Credential, BaseURL);
  } else if (p.starts_with("xiaomi-token-plan-")) {
    // 18 is the length of "xiaomi-token-plan-", so "xiaomi-token-plan-cn" passes "cn" on as the
    // plan.
    auto plan = prov::NewXiaomiTokenPlan(std::string_view(p).substr(18), Credential, BaseURL);
    if (plan) {
      c = std::move(*plan);
    } else {
      c = std::make_shared<prov::UnimplementedClient>(p, plan.error().Text());
    }
  } else if (p == "cloudflare-ai-gateway") {
    c = prov::NewCloudflareAIGateway(Credential, BaseURL);
  } else if (p == "cloudflare-workers-ai") {
    c = prov::NewCloudflareWorkersAI(Credential, BaseURL);
  } else if (p == "azure-openai-responses") {
    c = prov::NewAzureOpenAIResponses(Credential, BaseURL);
  } else if (p == "amazon-bedrock") {
    c = prov::NewBedrockClient(Credential, BaseURL);
  } else if (p == "google-vertex") {
    c = prov::NewVertex(Credential, BaseURL);
  } else if (p == "google") {
    c = prov::NewGemini(Credential, BaseURL);
  } else if (p == "github-copilot") {
    // The Copilot endpoint is fixed: the GitHub token is exchanged for a Copilot token and must
    // not be sent anywhere else.
    c = prov::NewGithubCopilotClient(Credential);
  } else if (auto customs = prov::CustomProviders(); customs.contains(p)) {
    // Any api value other than "anthropic" means an OpenAI-compatible endpoint.
    if (customs.at(p).api == "anthropic") {
      c = prov::NewAnthropicCompat(p, Credential, BaseURL);
    } else {
      c = prov::NewOpenAICompat(p, Credential, BaseURL, "");
    }
  } else {
    // Reached by "anthropic" and by any id that matched nothing above, so a mistyped provider also
    // ends up as an Anthropic client.
    c = NewAnthropicFor(Credential, BaseURL, oauth);
    refresh = stored_login;
  }
  // The TLS swap comes first, so the refresh wrapper is given a finished client; its factory
  // repeats the swap for each replacement.
  c = withHTTPClient(std::move(c));
  if (refresh) c = wrapWithRefresh(std::move(c));
  return c;
}

// The two callbacks capture copies and not `this`, because the returned client may outlive this
// Resolved.
ClientPtr Resolved::wrapWithRefresh(ClientPtr c) const {
  const std::string provider = Provider;
  // The Codex login is kept under "openai"; loadOAuthToken and refreshIfExpired know that name and
  // not "openai-codex".
  const std::string slot = Provider == "openai-codex" ? "openai" : Provider;
  const std::string base_url = BaseURL;
  const std::string account_id = AccountID;  // a refresh does not change it
  const bool insecure = InsecureTLS;

  // Loads the stored token on each call instead of capturing one, so a login renewed by another
  // process is picked up.
  prov::TokenRefresher refresher = [slot](const base::Context&) -> base::Result<std::string> {
    // On any failure the wrapper keeps the client it has.
    TokenRefresh r = refreshIfExpired(slot, loadOAuthToken(slot));
    if (r.error) return base::Fail(std::move(*r.error));
    return r.token.AccessToken;
  };
  // Must build the same kind of client as the NewClient branch that asked for refreshing. A
  // provider without its own case here would have its token put into an Anthropic client.
  prov::ClientFactory factory = [provider, base_url, account_id, insecure](const std::string& token) -> ClientPtr {
    ClientPtr inner;
    if (provider == "kimi") {
      inner = prov::NewKimiCodingWithHeaders(token, base_url, kimiCodeHeaders());
    } else if (provider == "openai-codex") {
      inner = prov::NewOpenAICodex(token, account_id, base_url);
    } else {
      inner = prov::NewAnthropicOAuth(token, base_url);
    }
    return WithTLS(std::move(inner), insecure);
  };
  return prov::NewRefreshingClient(std::move(c), std::move(refresher), std::move(factory));
}

namespace {
#ifdef TALMO_TEST_SEAMS
// Test builds only: "PELLIX_TEST_RETRY_BASE_MS=<n>" shortens the agent's retry waits, so the
// end-to-end tests run the real retry road without waiting 2, 4 and 8 seconds.
std::chrono::nanoseconds RetryBaseDelay() {
  const char* ms = std::getenv("PELLIX_TEST_RETRY_BASE_MS");
  const long n = ms == nullptr ? 0 : std::strtol(ms, nullptr, 10);
  // "50" gives 50 ms. Unset, non-numeric, zero and negative values all keep the normal 2 seconds.
  return n > 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(n)) : std::chrono::seconds(2);
}
#else
std::chrono::nanoseconds RetryBaseDelay() { return std::chrono::seconds(2); }
#endif
}  // namespace

// Builds a new client and agent on each call. Without a tool registry the agent gets an empty one,
// so it runs with no tools instead of failing.
std::unique_ptr<core::Agent> Resolved::NewAgent() const {
  auto agent = core::NewAgent(NewClient(), Model, SystemPrompt, ToolRegistry ? *ToolRegistry : core::Registry());
  agent->max_retries = 3;
  agent->retry_base_delay = RetryBaseDelay();
  agent->max_steps = MaxSteps;
  agent->max_tokens = MaxOutput;
  agent->reasoning = Reasoning;
  agent->temperature = Temperature;
  return agent;
}

}  // namespace pellix::cli
