// The typed configuration tree the commands read: node URL, wallet directory, log level, default
// fee, the network and services blocks, file server, AI, UI and notes-vault blocks. Filled from a
// table of defaults, the configuration file (`.talmo.<ext>` in the home directory, or a given
// path) and `TALMO_` environment variables; written back as a file when a command changes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::config {

using Duration = std::chrono::nanoseconds;

struct ServiceEndpoints {
  std::string API;           // api
  std::string WebSocket;     // websocket
  std::string Economics;     // economics
  std::string Health;        // health
  std::string PoAuD;         // poaud
  std::string Agentic;       // agentic
  std::string Inference;     // inference
  std::string Plugins;       // plugins
  std::string WQZ;           // wqz
  std::string Graph;         // graph
  std::string Transactions;  // transactions
};

struct ServiceConfig {
  std::string URL;     // url
  std::string APIKey;  // api_key
  ServiceEndpoints Endpoints;
  Duration Timeout{0};
  int Retries = 0;
  bool Enabled = false;
};

struct ServicesConfig {
  ServiceConfig TALMORoot;     // vezerezedud: the oracle service
  ServiceConfig ROVODEzevedi;  // rovodezevedi: the gateway
  ServiceConfig RERUZOdarov;   // reruzodarov: the server
  ServiceConfig ZUDUVEvava;    // zuduvevava: the graph service
};

struct DiscoveryConfig {
  bool Enabled = false;
  Duration Interval{0};
  Duration Timeout{0};
};

struct NetworkConfig {
  std::string Environment;
  DiscoveryConfig Discovery;
};

struct XIONConfig {
  bool Enabled = false;
  std::string ChainID;
  bool MetaAccount = false;
  bool Gasless = false;
};

struct VXTConfig {
  bool Enabled = false;
  std::string FaucetURL;
  bool AutoRefill = false;
  std::string MinBalance;
};

struct WalletConfig {
  std::string Directory;
  XIONConfig XION;
  VXTConfig VXT;
};

struct WebSocketConfig {
  bool Enabled = false;
  Duration ReconnectInterval{0};
  int MaxRetries = 0;
};

struct SSEConfig {
  bool Enabled = false;
  Duration Timeout{0};
  int BufferSize = 0;
};

struct RealtimeConfig {
  WebSocketConfig WebSocket;
  SSEConfig SSE;
};

struct TALMOConfig {
  NetworkConfig Network;
  ServicesConfig Services;
  WalletConfig Wallet;
  RealtimeConfig Realtime;
};

struct FileServerConfig {
  bool Enabled = false;
  int Port = 0;
  std::string BaseURL;
};

struct AIConfig {
  std::string Provider;
  std::string APIKey;
  std::string BaseURL;
  std::string DefaultModel;
  int MaxTokens = 0;
  double Temperature = 0;
};

struct UIConfig {
  bool EnableTUI = false;
  std::string Theme;
  std::string ColorMode;
  bool ShowIcons = false;
  int AnimationSpeed = 0;
  bool CompactMode = false;
};

struct ObsidianConfig {
  std::string VaultPath;
  std::string VaultName;
};

struct Config {
  std::string NodeURL;          // node_url
  std::string WalletDirectory;  // wallet_directory
  std::string LogLevel;         // log_level
  uint64_t DefaultFee = 0;      // default_fee
  TALMOConfig TALMO;            // talmo
  FileServerConfig FileServer;  // file_server
  AIConfig AI;                  // ai
  UIConfig UI;                  // ui
  ObsidianConfig Obsidian;      // obsidian

  friend bool operator==(const Config&, const Config&);
};

// The defaults alone.
base::Result<Config> DefaultConfig();
// Defaults, then the file (`path`, or the first `.talmo.<ext>` found in the home directory), then
// `TALMO_<KEY>` environment variables for keys that have a default or appear in the file.
base::Result<Config> LoadConfig(std::string_view path = "");
// Writes the configuration to `path` (empty: `.talmo.yaml` in the home directory) in the format
// its extension names (every format LoadConfig reads), mode 0600, replacing the file only once
// the new one is complete. When `path` is a symbolic link the link stays and the file it finally
// names is replaced.
base::Result<void> SaveConfig(const Config& cfg, std::string_view path = "");

// The public gateway, default of the gateway URL and the faucet URL.
inline constexpr std::string_view kPublicGatewayURL = "https://gateway.talmo.network";

}  // namespace talmo::config
