/*
 * Answers questions about provider ids from one constant table and one alias map. User input goes
 * through canonicalProvider first; the other lookups compare ids exactly and know no aliases. The
 * default model is the one answer that can change during a run, since it may come from the active
 * catalog.
 */
#include "pellix/cli/providers.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "pellix/provider/catalog.h"

namespace pellix::cli {

namespace text = talmo::base::text;



namespace {

// The views point at string literals, so they stay valid for the whole process.
struct BuiltinProvider {
  std::string_view id;
  std::string_view default_model;  // empty: from the catalog (or none, for ollama)
  std::string_view env_prefix;
};

// Row order is visible outside: BuiltinProviders returns the ids in this sequence. A prefix may
// repeat, as OPENAI does for three ids, but FindBuiltin returns the first match, so a second row
// with the same id would never be reached.
constexpr BuiltinProvider kProviders[] = {
    {"anthropic", "", "ANTHROPIC"},
    {"openai", "gpt-5", "OPENAI"},
    {"openai-codex", "gpt-5.5", "OPENAI"},
    {"openai-responses", "gpt-5", "OPENAI"},
    {"kimi", "kimi-for-coding", "KIMI"},
    {"deepseek", "deepseek-v4-pro", "DEEPSEEK"},
    {"google", "gemini-2.5-pro", "GEMINI"},
    {"ollama", "", "OLLAMA"},
    {"moonshotai", "kimi-k2.6", "MOONSHOT"},
    {"moonshotai-cn", "kimi-k2.6", "MOONSHOT"},
    {"cerebras", "qwen-3-235b-a22b-instruct-2507", "CEREBRAS"},
    {"groq", "llama-3.3-70b-versatile", "GROQ"},
    {"xai", "grok-code-fast-1", "XAI"},
    {"together", "Qwen/Qwen3-Coder-480B-A35B-Instruct", "TOGETHER"},
    {"huggingface", "moonshotai/Kimi-K2-Instruct", "HF"},
    {"openrouter", "anthropic/claude-sonnet-4.5", "OPENROUTER"},
    {"mistral", "mistral-large-latest", "MISTRAL"},
    {"zai", "glm-4.7", "ZAI"},
    {"xiaomi", "mimo-v2.5", "XIAOMI"},
    {"xiaomi-token-plan-ams", "mimo-v2.5", "XIAOMI_TOKEN_PLAN_AMS"},
    {"xiaomi-token-plan-cn", "mimo-v2.5", "XIAOMI_TOKEN_PLAN_CN"},
    {"xiaomi-token-plan-sgp", "mimo-v2.5", "XIAOMI_TOKEN_PLAN_SGP"},
    {"minimax", "MiniMax-M2.7", "MINIMAX"},
    {"minimax-cn", "MiniMax-M2.7", "MINIMAX_CN"},
    {"fireworks", "accounts/fireworks/models/kimi-k2p6", "FIREWORKS"},
    {"vercel-ai-gateway", "anthropic/claude-sonnet-4.5", "AI_GATEWAY"},
    {"opencode", "claude-sonnet-4-5", "OPENCODE"},
    {"opencode-go", "kimi-k2.6", "OPENCODE"},
    {"amazon-bedrock", "anthropic.claude-sonnet-4-5-20250929-v1:0", "AWS"},
    {"google-vertex", "gemini-2.5-pro", "GOOGLE_CLOUD"},
    {"azure-openai-responses", "gpt-5", "AZURE_OPENAI"},
    {"github-copilot", "claude-sonnet-4.5", "COPILOT_GITHUB_TOKEN"},
    {"cloudflare-workers-ai", "", "CLOUDFLARE"},
    {"cloudflare-ai-gateway", "", "CLOUDFLARE"},
};

// Exact, case-sensitive match; null when the id is not built in. The pointer refers into the
// static table and needs no release.
const BuiltinProvider* FindBuiltin(std::string_view id) {
  for (const auto& p : kProviders) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Filled once before any command runs; read-only afterwards.
const std::map<std::string, std::string, std::less<>> kAliases = {
    {"bedrock", "amazon-bedrock"},     {"aws-bedrock", "amazon-bedrock"},
    {"amazon", "amazon-bedrock"},      {"vertex", "google-vertex"},
    {"gcp-vertex", "google-vertex"},   {"gemini", "google"},
    {"googleai", "google"},            {"google-ai", "google"},
    {"azure", "azure-openai-responses"}, {"azure-openai", "azure-openai-responses"},
    {"copilot", "github-copilot"},     {"github", "github-copilot"},
    {"codex", "openai-codex"},         {"moonshot", "moonshotai"},
    {"kimi-code", "kimi"},             {"ai-gateway", "vercel-ai-gateway"},
    {"vercel", "vercel-ai-gateway"},   {"cloudflare", "cloudflare-workers-ai"},
    {"workers-ai", "cloudflare-workers-ai"}, {"hf", "huggingface"},
};

}  // namespace

// For example " Gemini " becomes "gemini" and then "google". The map is consulted once, so an
// alias must name its final id, not another alias. An unknown name is not rejected: it comes back
// trimmed and lower-cased, which lets ids outside the table through.
std::string canonicalProvider(std::string_view name) {
  std::string id = text::ToLower(text::TrimSpace(name));
  if (auto it = kAliases.find(id); it != kAliases.end()) return it->second;
  return id;
}

// Built on the first call and shared afterwards, so the reference stays valid until exit.
const std::vector<std::string>& BuiltinProviders() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& p : kProviders) out.emplace_back(p.id);
    return out;
  }();
  return ids;
}

bool IsBuiltinProvider(std::string_view id) { return FindBuiltin(id) != nullptr; }

std::string defaultModelForProvider(std::string_view provider) {
  // Returned early because the steps below would end at the catalog's default row, whose model may
  // belong to another provider.
  if (provider == "ollama") return "";
  // "openai" stops here with "gpt-5"; "anthropic" has an empty default and goes on to the catalog
  // rows.
  if (const auto* p = FindBuiltin(provider); p != nullptr && !p->default_model.empty()) {
    return std::string(p->default_model);
  }
  // Asked at call time: a background refresh may have installed a new list meanwhile.
  for (const auto& m : pellix::provider::Active()) {
    if (m.provider == provider) return m.id;
  }
  return pellix::provider::DefaultModel().id;
}

// "openai-codex" gives "OPENAI", the same as "openai".
std::string envVarName(std::string_view provider) {
  if (const auto* p = FindBuiltin(provider)) return std::string(p->env_prefix);
  return "ANTHROPIC";
}

}  // namespace pellix::cli
