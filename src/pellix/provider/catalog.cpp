/*
 * Flattens three compiled row tables into one immutable list and answers lookups from either that
 * list or an installed replacement. Installing builds a whole new vector and swaps a shared
 * pointer under the write lock. Lookups copy the pointer under the read lock and then search
 * unlocked, so a list being searched stays alive after it is replaced. MergeCatalog starts from
 * the compiled rows, not the installed ones, so repeated installs do not pile up. User-defined
 * provider settings sit apart, behind their own mutex.
 */
#include "pellix/provider/catalog.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace pellix::provider {

namespace {

// One compiled row, filled by position from the tables included below, so field order matters.
// Each string pointer must be non-null, because BuildCatalog turns it into a std::string; ""
// stands for no value.
struct CatalogRow {
  const char* provider;
  const char* id;
  const char* display_name;
  int64_t context_window;
  int64_t max_output;
  bool reasoning;
  bool adaptive_thinking;
  double price_input;
  double price_output;
  double price_cache_read;
  double price_cache_write;
  bool speculative;
  const char* base_url;
};

#include "pellix/provider/catalog_data.inc"

static_assert(std::size(kHandWrittenModels) > 0, "the catalog's first row is the default model");

std::vector<Model> BuildCatalog() {
  std::vector<Model> out;
  out.reserve(std::size(kHandWrittenModels) + std::size(kGeneratedModels) +
              std::size(kExtraModels));
  // The table order is visible to callers: it decides which row DefaultModel returns and which of
  // two equal ids FindModel meets first.
  for (std::span<const CatalogRow> list :
       {std::span<const CatalogRow>(kHandWrittenModels),
        std::span<const CatalogRow>(kGeneratedModels), std::span<const CatalogRow>(kExtraModels)}) {
    for (const CatalogRow& r : list) {
      // Filled by position, so this list must follow Model's field order. Swapping two prices
      // would still compile. The last "" is the source, which MergeCatalog sets later.
      out.push_back(Model{r.provider, r.id, r.display_name, r.context_window, r.max_output,
                          r.reasoning, r.adaptive_thinking, r.price_input, r.price_output,
                          r.price_cache_read, r.price_cache_write, r.speculative, r.base_url, ""});
    }
  }
  return out;
}

// The installed active list. Lists are never changed once installed, so a reader takes the
// pointer under the lock and searches without it (and without copying).
struct ActiveState {
  std::shared_mutex mu;
  std::shared_ptr<const std::vector<Model>> live;  // null: the compiled catalog
};
ActiveState& State() {
  static ActiveState s;
  return s;
}

// Built once on first use and shared from then on, so the references BuiltinCatalog hands out stay
// valid while the program runs.
std::shared_ptr<const std::vector<Model>> Builtin() {
  static const auto shared = std::make_shared<const std::vector<Model>>(BuildCatalog());
  return shared;
}

// The returned pointer shares ownership: an install right after this call frees the old list only
// when its last reader lets go.
std::shared_ptr<const std::vector<Model>> Current() {
  ActiveState& s = State();
  std::shared_lock lk(s.mu);
  return s.live ? s.live : Builtin();
}

struct CustomState {
  std::mutex mu;
  std::map<std::string, CustomProviderConfig> providers;
};
CustomState& Custom() {
  static CustomState s;
  return s;
}

}  // namespace

const std::vector<Model>& BuiltinCatalog() { return *Builtin(); }

const Model& DefaultModel() {
  static const Model first = BuiltinCatalog().front();
  return first;
}

std::vector<Model> Active() { return *Current(); }

base::Result<Model> FindModel(std::string_view provider, std::string_view id) {
  // Holding the pointer in a local keeps the rows alive during the loop; the match is returned as
  // a copy.
  auto list = Current();
  for (const Model& m : *list) {
    if (m.id == id && (provider.empty() || m.provider == provider)) return m;
  }
  return base::Fail("unknown model " + talmo::base::text::Quote(id) +
                        " (provider=" + talmo::base::text::Quote(provider) + ")",
                    base::ErrorKind::kNotFound);
}

std::vector<Model> ModelsForProvider(std::string_view provider) {
  auto list = Current();
  std::vector<Model> out;
  for (const Model& m : *list) {
    if (m.provider == provider) out.push_back(m);
  }
  return out;
}

// Rows are filed by "provider/id" while a separate vector keeps the order, because the hash map
// has none.
std::vector<Model> MergeCatalog(const std::vector<Model>& rows) {
  std::unordered_map<std::string, Model> filed;
  std::vector<std::string> order;
  auto key = [](const Model& m) { return m.provider + "/" + m.id; };
  for (const Model& m : BuiltinCatalog()) {
    Model row = m;
    row.source = "catalog";
    std::string k = key(row);
    order.push_back(k);
    filed.insert_or_assign(std::move(k), std::move(row));  // a repeated pair shows its later row
  }
  for (const Model& live : rows) {
    std::string k = key(live);
    auto it = filed.find(k);
    // A pair that occurs twice in the input finds its own earlier entry here, so it is listed
    // once.
    if (it != filed.end()) {
      Model& row = it->second;
      row.source = "live";
      row.speculative = false;
      if (!live.display_name.empty()) row.display_name = live.display_name;
      continue;
    }
    Model row = live;
    if (row.display_name.empty()) row.display_name = row.id;
    order.push_back(k);
    filed.emplace(std::move(k), std::move(row));
  }
  std::vector<Model> out;
  out.reserve(order.size());
  // Copied, not moved: the order can hold a key twice when the compiled tables repeat a pair, and
  // the second lookup still needs the row.
  for (const std::string& k : order) out.push_back(filed.at(k));
  return out;
}

void SetLiveModels(const std::vector<Model>& rows) {
  ActiveState& s = State();
  std::unique_lock lk(s.mu);
  if (rows.empty()) {
    s.live.reset();
  } else {
    // Merging under the write lock cannot deadlock, since MergeCatalog reads the compiled list and
    // never takes this lock.
    s.live = std::make_shared<const std::vector<Model>>(MergeCatalog(rows));
  }
}

void UpdateActive(const ActiveListUpdate& update) {
  ActiveState& s = State();
  std::unique_lock lk(s.mu);
  // The callback runs with the write lock held, so it must not call Active, FindModel or anything
  // else that takes the lock. The pointer it gets is good only during the call.
  std::vector<Model> next = update(s.live ? s.live.get() : nullptr);
  if (next.empty()) {
    s.live.reset();
  } else {
    s.live = std::make_shared<const std::vector<Model>>(std::move(next));
  }
}

std::string ProviderLabel(std::string_view provider) {
  static const std::unordered_map<std::string_view, std::string_view> kLabels = {
      {"xai", "xAI"},
      {"zai", "Z.AI"},
      {"groq", "Groq"},
      {"kimi", "Kimi Code"},
      {"google", "Google (Gemini API key)"},
      {"openai", "OpenAI"},
      {"ollama", "Ollama"},
      {"xiaomi", "Xiaomi"},
      {"minimax", "MiniMax"},
      {"mistral", "Mistral"},
      {"opencode", "OpenCode"},
      {"together", "Together AI"},
      {"cerebras", "Cerebras"},
      {"deepseek", "DeepSeek"},
      {"anthropic", "Anthropic (Claude Pro/Max)"},
      {"fireworks", "Fireworks"},
      {"minimax-cn", "MiniMax CN"},
      {"moonshotai", "Moonshot AI"},
      {"openrouter", "OpenRouter"},
      {"huggingface", "Hugging Face"},
      {"opencode-go", "OpenCode Go"},
      {"openai-codex", "OpenAI Codex (ChatGPT Plus/Pro)"},
      {"google-vertex", "Google Vertex AI"},
      {"moonshotai-cn", "Moonshot AI CN"},
      {"amazon-bedrock", "Amazon Bedrock"},
      {"github-copilot", "GitHub Copilot"},
      {"openai-responses", "OpenAI Responses"},
      {"vercel-ai-gateway", "Vercel AI Gateway"},
      {"xiaomi-token-plan-cn", "Xiaomi Token Plan CN"},
      {"xiaomi-token-plan-ams", "Xiaomi Token Plan AMS"},
      {"xiaomi-token-plan-sgp", "Xiaomi Token Plan SGP"},
      {"cloudflare-ai-gateway", "Cloudflare AI Gateway"},
      {"cloudflare-workers-ai", "Cloudflare Workers AI"},
      {"azure-openai-responses", "Azure OpenAI"},
  };
  if (auto it = kLabels.find(provider); it != kLabels.end()) return std::string(it->second);
  std::string out;
  size_t i = 0;
  // Builds a label for an id without a fixed one. For example, "my--cool_llm" gives the pieces
  // "my", "", "cool" and "llm"; the empty one is skipped, and the result is "My Cool Llm".
  while (i < provider.size()) {
    size_t j = provider.find_first_of("-_", i);
    if (j == std::string_view::npos) j = provider.size();
    std::string_view piece = provider.substr(i, j - i);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      char first = piece.front();
      // Only ASCII a to z is raised; a piece starting with a digit or another byte keeps it.
      if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
      out.push_back(first);
      out.append(piece.substr(1));
    }
    i = j + 1;
  }
  return out;
}

// Returns a copy, so the caller can walk the map without the lock while another thread replaces
// it.
std::map<std::string, CustomProviderConfig> CustomProviders() {
  CustomState& s = Custom();
  std::lock_guard lk(s.mu);
  return s.providers;
}

void SetCustomProviders(std::map<std::string, CustomProviderConfig> providers) {
  CustomState& s = Custom();
  std::lock_guard lk(s.mu);
  s.providers = std::move(providers);
}

}  // namespace pellix::provider
