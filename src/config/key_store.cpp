/*
 * Resolves configuration keys one at a time from three layers: a defaults map, a flattened file
 * map and the user's environment, which is asked at each lookup. Keys are lower-cased when stored
 * and again when looked up, so the layers meet on one spelling. Defaults and file may be loaded in
 * either order, since they live in separate maps and Get alone decides which wins. The environment
 * takes part only once a prefix has been set.
 */
#include "config/key_store.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "config/config.h"
#include "globalconfig/config_format.h"
#include "globalconfig/dotenv.h"

namespace talmo::config {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;

namespace {

std::string Lower(std::string_view s) { return base::text::ToLower(s); }

// Walks nested objects depth first and joins their names with dots: {"Talmo": {"Wallet":
// {"Directory": "/w"}}} becomes "talmo.wallet.directory" = "/w". Lists are stored whole under
// their key. Of two names that differ only in case, the one visited later wins.
void Flatten(const json::Value& v, const std::string& prefix, std::map<std::string, json::Value>& out) {
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      std::string key = prefix.empty() ? Lower(k) : prefix + "." + Lower(k);
      // An empty object is kept as a value: recursing into it would store nothing, and the key
      // would no longer count as present in the file.
      if (item.is_object() && !item.empty()) {
        Flatten(item, key, out);
      } else {
        out[key] = item;
      }
    }
    return;
  }
  // A root that is a list, a scalar or null has no name to be stored under, so it adds no keys.
  if (!prefix.empty()) out[prefix] = v;
}

}  // namespace

void KeyStore::SetDefault(std::string key, json::Value value) { defaults_[Lower(key)] = std::move(value); }

// A successful read replaces the previous file's values instead of merging with them.
Result<void> KeyStore::ReadFile(const std::filesystem::path& path) {
  // Both readers of the configuration file parse it the same way.
  std::string ext = path.extension().string();
  // ".talmo.yaml" has the extension ".yaml", cut here to "yaml". The leading dot of a file name
  // does not begin an extension.
  if (!ext.empty()) ext.erase(0, 1);
  // Checked before the file is touched, so an unknown format is reported even when the file does
  // not exist.
  if (!globalconfig::IsSupportedExtension(ext)) {
    return Fail(Error("Unsupported Config Type \"" + ext + "\"", base::ErrorKind::kUnsupported));
  }
  auto text = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  if (!text) return Fail(text.error());
  auto tree = globalconfig::ParseConfig(ext, *text);
  if (!tree) return Fail(tree.error());
  // Cleared only after reading and parsing have both succeeded: a failed call leaves the earlier
  // values in place.
  file_.clear();
  Flatten(*tree, "", file_);
  return {};
}

// With the prefix "TALMO", the key "AI.Temperature" is looked up as "ai.temperature" and as the
// variable "TALMO_AI.TEMPERATURE". An environment value comes back as a JSON string whatever the
// type of the default it overrides, so callers must accept "0.5" where the table holds the number
// 0.7.
std::optional<json::Value> KeyStore::Get(std::string_view key) const {
  std::string k = Lower(key);
  auto f = file_.find(k);
  if (f != file_.end() && f->second.is_null()) f = file_.end();  // null in the file: not set
  auto d = defaults_.find(k);
  // A key known to neither layer ends here, before the environment is asked. A null in the file
  // with no default behind it counts as unknown too.
  if (f == file_.end() && d == defaults_.end()) return std::nullopt;
  if (!env_prefix_.empty()) {
    std::string name = env_prefix_ + "_" + base::text::ToUpper(k);
    // Only the user's own environment: what a .env file set would be saved into the user's file.
    if (auto env = globalconfig::UserEnv(name); env && !env->empty()) return json::Value(*env);
  }
  if (f != file_.end()) return f->second;
  return d->second;
}

namespace {

// The public gateway stays a build-time default that a setting can replace: the same variable
// that replaces it in the built-in network environments.
std::string publicGatewayURL() {
  const auto env = globalconfig::UserEnv("TALMO_PUBLIC_PRODUCTION_ROVODEZEVEDI_URL");
  std::string url(base::text::TrimSpace(env.value_or("")));
  while (url.ends_with('/')) url.pop_back();
  // Tested after trimming, so a value of only blanks or slashes also falls back to the built-in
  // URL.
  return url.empty() ? std::string(kPublicGatewayURL) : url;
}

}  // namespace

// Besides giving values, this table decides which keys the environment can override without a file
// entry, because Get asks for a variable only when the key is known.
void setDefaults(KeyStore& s) {
  std::string home = ".";
  // Without a home directory the paths below become relative to the working directory, as in
  // "./.talmo/wallets".
  if (auto h = base::fs::HomeDir(); h) home = h->string();
  // Only the first part may be absolute: appending an absolute part to a path discards what came
  // before it.
  auto join = [](std::initializer_list<std::string> parts) {
    std::filesystem::path p;
    for (const auto& part : parts) p /= part;
    return p.string();
  };
  const std::string gateway = publicGatewayURL();
  s.SetDefault("node_url", "http://localhost:8545");
  s.SetDefault("wallet_directory", join({home, ".talmo", "wallets"}));
  s.SetDefault("log_level", "info");
  // Typed as uint64_t like Config::DefaultFee; the value does not fit in 32 bits.
  s.SetDefault("default_fee", uint64_t{1000000000000000});

  s.SetDefault("talmo.network.environment", "development");
  s.SetDefault("talmo.network.discovery.enabled", true);
  // Durations are entered as text with their unit, while the Duration fields they describe count
  // nanoseconds.
  s.SetDefault("talmo.network.discovery.interval", "30s");
  s.SetDefault("talmo.network.discovery.timeout", "10s");

  s.SetDefault("talmo.services.vezerezedud.url", "http://localhost:9999");
  s.SetDefault("talmo.services.vezerezedud.enabled", true);
  s.SetDefault("talmo.services.vezerezedud.timeout", "30s");
  s.SetDefault("talmo.services.vezerezedud.retries", 3);
  s.SetDefault("talmo.services.vezerezedud.endpoints.api", "/api/v1");
  s.SetDefault("talmo.services.vezerezedud.endpoints.websocket", "/ws");
  s.SetDefault("talmo.services.vezerezedud.endpoints.economics", "/economics");

  s.SetDefault("talmo.services.talmooracled.rpc_url", "http://localhost:26657");
  s.SetDefault("talmo.services.talmooracled.enabled", true);
  s.SetDefault("talmo.services.talmooracled.timeout", "30s");
  s.SetDefault("talmo.services.talmooracled.retries", 3);
  s.SetDefault("talmo.services.talmooracled.endpoints.status", "/status");

  s.SetDefault("talmo.services.rovodezevedi.url", gateway);
  s.SetDefault("talmo.services.rovodezevedi.enabled", true);
  s.SetDefault("talmo.services.rovodezevedi.timeout", "30s");
  s.SetDefault("talmo.services.rovodezevedi.retries", 3);
  s.SetDefault("talmo.services.rovodezevedi.endpoints.economics", "/economics");
  s.SetDefault("talmo.services.rovodezevedi.endpoints.health", "/health");
  s.SetDefault("talmo.services.rovodezevedi.endpoints.poaud", "/poaud");

  s.SetDefault("talmo.services.reruzodarov.url", "http://localhost:8084");
  s.SetDefault("talmo.services.reruzodarov.enabled", true);
  s.SetDefault("talmo.services.reruzodarov.timeout", "30s");
  s.SetDefault("talmo.services.reruzodarov.retries", 3);
  s.SetDefault("talmo.services.reruzodarov.endpoints.health", "/health");
  s.SetDefault("talmo.services.reruzodarov.endpoints.agentic", "/api/cognitive-engine");
  s.SetDefault("talmo.services.reruzodarov.endpoints.inference", "/api/cognitive-engine/chat");
  s.SetDefault("talmo.services.reruzodarov.endpoints.plugins", "/api/v1/plugin");

  s.SetDefault("talmo.services.zuduvevava.url", "http://localhost:7080");
  s.SetDefault("talmo.services.zuduvevava.enabled", true);
  s.SetDefault("talmo.services.zuduvevava.timeout", "30s");
  s.SetDefault("talmo.services.zuduvevava.retries", 3);
  s.SetDefault("talmo.services.zuduvevava.endpoints.wqz", "/wqz");
  s.SetDefault("talmo.services.zuduvevava.endpoints.graph", "/graph");
  s.SetDefault("talmo.services.zuduvevava.endpoints.transactions", "/transactions");

  // Same directory as "wallet_directory" but a separate key: overriding one leaves the other at
  // its default.
  s.SetDefault("talmo.wallet.directory", join({home, ".talmo", "wallets"}));
  s.SetDefault("talmo.wallet.xion.enabled", true);
  s.SetDefault("talmo.wallet.xion.chain_id", "xion-mainnet-1");
  s.SetDefault("talmo.wallet.xion.meta_account", true);
  s.SetDefault("talmo.wallet.xion.gasless", true);
  s.SetDefault("talmo.wallet.vxt.enabled", true);
  s.SetDefault("talmo.wallet.vxt.faucet_url", gateway);
  s.SetDefault("talmo.wallet.vxt.auto_refill", true);
  // A string, as VXTConfig::MinBalance is; "ui.color_mode" below is text for the same reason.
  s.SetDefault("talmo.wallet.vxt.min_balance", "1000");

  s.SetDefault("talmo.realtime.websocket.enabled", true);
  s.SetDefault("talmo.realtime.websocket.reconnect_interval", "5s");
  s.SetDefault("talmo.realtime.websocket.max_retries", 3);
  s.SetDefault("talmo.realtime.sse.enabled", true);
  s.SetDefault("talmo.realtime.sse.timeout", "30s");
  s.SetDefault("talmo.realtime.sse.buffer_size", 1024);

  s.SetDefault("file_server.enabled", false);
  s.SetDefault("file_server.port", 8080);
  s.SetDefault("file_server.base_url", "http://localhost:8080");

  s.SetDefault("ai.provider", "openai");
  s.SetDefault("ai.base_url", "");
  s.SetDefault("ai.default_model", "gpt-4");
  s.SetDefault("ai.max_tokens", 4000);
  s.SetDefault("ai.temperature", 0.7);

  s.SetDefault("ui.enable_tui", true);
  s.SetDefault("ui.theme", "default");
  s.SetDefault("ui.color_mode", "256");
  s.SetDefault("ui.show_icons", true);
  s.SetDefault("ui.animation_speed", 100);
  s.SetDefault("ui.compact_mode", false);

  s.SetDefault("obsidian.vault_path", join({home, "Documents", "TALMOVault"}));
  s.SetDefault("obsidian.vault_name", "TALMOVault");
}

}  // namespace talmo::config
