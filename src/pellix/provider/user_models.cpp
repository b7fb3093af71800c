/*
 * Turns the text of a models.json into catalog rows and custom provider entries, and lays such
 * rows over a model list. Trouble is reported as warning texts: single entries are skipped or
 * repaired, while a file that does not parse is dropped whole. Loading installs the custom
 * providers itself, but the rows wait in the returned value until a caller hands them to
 * SetUserModels, which merges them through OverlayUserModels.
 */
#include "pellix/provider/user_models.h"

#include <unordered_map>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/provider/discovery_records.h"

namespace pellix::provider {

namespace json = talmo::base::json;
namespace text = talmo::base::text;
namespace fs = talmo::base::fs;

base::Result<UserModelsFile> DecodeUserModels(std::string_view content) {
  return json::Decode<UserModelsFile>(content);
}

// Matching is exact and case-sensitive, so "Moonshot" comes back unchanged and stands as a
// provider of its own.
std::string NormalizeUserProviderKey(const std::string& key) {
  if (key == "moonshot" || key == "kimi-code" || key == "moonshot-ai") return "kimi";
  if (key == "deepseek-ai" || key == "deepseek-chat") return "deepseek";
  if (key == "openai-responses") return "openai";
  if (key == "anthropic-messages") return "anthropic";
  return key;
}

UserModelsLoad LoadUserModelsWithWarnings(const std::string& path) {
  UserModelsLoad out;
  auto content = fs::ReadFile(path, fs::kConfigFileLimit);
  if (!content) return out;
  auto file = DecodeUserModels(*content);
  if (!file) {
    out.warnings.push_back("models.json: parse error: " + file.error().Text() + " (file ignored)");
    return out;
  }
  std::map<std::string, CustomProviderConfig> custom;
  for (const auto& [key, p] : file->providers) {
    if (key.empty()) {
      out.warnings.push_back("models.json: empty provider key skipped");
      continue;
    }
    // Two keys can fold into one provider. The map is walked in key order, so when "kimi" and
    // "moonshot" both declare an endpoint, the rows of both are kept and the custom entry of
    // "moonshot", coming later, replaces the other.
    const std::string provider = NormalizeUserProviderKey(key);
    // A provider becomes a custom one when it gives a base URL, an api, or a model with its own
    // base URL. One that merely lists models adds rows and no custom entry.
    bool endpoint = p.base_url.has_value() && !p.base_url->empty();
    endpoint = endpoint || (p.api.has_value() && !p.api->empty());
    for (const UserModel& m : p.models) endpoint = endpoint || !m.base_url.empty();
    if (endpoint) {
      std::string api = text::ToLower(text::TrimSpace(p.api.value_or("")));
      std::string family = "openai";
      if (api == "messages" || api == "anthropic" || api == "anthropic-messages") {
        family = "anthropic";
      } else if (!(api.empty() || api == "chat" || api == "openai" || api == "openai-chat" ||
                   api == "openai-completions")) {
        out.warnings.push_back("models.json: provider " + text::Quote(key) + " has unknown api " +
                               text::Quote(p.api.value_or("")) + "; defaulting to openai");
      }
      custom[provider] = CustomProviderConfig{p.base_url.value_or(""), family};
    }
    for (size_t i = 0; i < p.models.size(); ++i) {
      const UserModel& m = p.models[i];
      if (m.id.empty()) {
        out.warnings.push_back("models.json: provider " + text::Quote(key) + " entry #" +
                               std::to_string(i) + " has empty id; skipped");
        continue;
      }
      Model row;
      row.provider = provider;
      row.id = m.id;
      row.display_name = m.name.empty() ? m.id : m.name;
      row.context_window = m.context_window;
      row.max_output = m.max_tokens;
      // A negative limit is repaired instead of costing the row. The 0 it becomes reads as "not
      // given" in OverlayUserModels, so -1 on a known model leaves the list's limit in place.
      if (row.context_window < 0 || row.max_output < 0) {
        out.warnings.push_back("models.json: " + provider + "/" + m.id +
                               " has negative contextWindow/maxTokens; clamped to 0");
        row.context_window = std::max<int64_t>(row.context_window, 0);
        row.max_output = std::max<int64_t>(row.max_output, 0);
      }
      row.reasoning = m.reasoning;
      row.price_input = m.price_input;
      row.price_output = m.price_output;
      row.price_cache_read = m.price_cache_read;
      row.price_cache_write = m.price_cache_write;
      row.base_url = m.base_url.empty() ? p.base_url.value_or("") : m.base_url;
      row.source = "user";
      out.rows.push_back(std::move(row));
    }
  }
  // Reached even when no provider declared an endpoint; the empty map then clears what an earlier
  // load had set.
  SetCustomProviders(std::move(custom));
  return out;
}

std::vector<Model> OverlayUserModels(std::vector<Model> list, const std::vector<Model>& user) {
  std::unordered_map<std::string, size_t> index;
  // If the list holds a pair twice, the later position wins and the overlay changes that row.
  for (size_t i = 0; i < list.size(); ++i) index[list[i].provider + "/" + list[i].id] = i;
  for (const Model& u : user) {
    auto it = index.find(u.provider + "/" + u.id);
    if (it == index.end()) {
      list.push_back(u);  // appended rows are not indexed: a second row of the pair appends too
      continue;
    }
    Model& row = list[it->second];
    // Zero means "not given": a list price of 3.0 stays 3.0 under a user price of 0 and becomes
    // 2.5 under 2.5.
    if (u.price_input > 0) row.price_input = u.price_input;
    if (u.price_output > 0) row.price_output = u.price_output;
    if (u.price_cache_read > 0) row.price_cache_read = u.price_cache_read;
    if (u.price_cache_write > 0) row.price_cache_write = u.price_cache_write;
    if (!u.display_name.empty()) row.display_name = u.display_name;
    if (u.context_window > 0) row.context_window = u.context_window;
    if (u.max_output > 0) row.max_output = u.max_output;
    if (!u.base_url.empty()) row.base_url = u.base_url;
    row.reasoning = u.reasoning;
    row.source = "user";
    row.speculative = false;
  }
  return list;
}

void SetUserModels(const std::vector<Model>& rows) {
  if (rows.empty()) return;
  UpdateActive([&](const std::vector<Model>* installed) {
    // The overlay needs a list it may change, so the installed one is copied and only read here.
    std::vector<Model> base =
        installed != nullptr && !installed->empty() ? *installed : BuiltinCatalog();
    return OverlayUserModels(std::move(base), rows);
  });
}

}  // namespace pellix::provider
