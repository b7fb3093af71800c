// OracledClient, a minimal client of the oracle node's RPC interface: one status request over its
// own HTTP client (10 s limit), without retries or circuit breaker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json_mapping.h"
#include "base/sync.h"

namespace talmo::core {

struct OracleToken {
  // The supplies are kept as text and are not parsed here; a caller that wants to calculate with
  // them has to convert them and handle malformed input itself.
  std::string Name, Symbol, TotalSupply, MaxSupply, ContractAddress;
};

template <class IO>
void mapping(IO& io, OracleToken& t) {
  io.record("OracleToken");
  io.member("name", t.Name);
  io.member("symbol", t.Symbol);
  io.member("total_supply", t.TotalSupply);
  io.member("max_supply", t.MaxSupply);
  io.member("contract_address", t.ContractAddress);
}

struct OracleConsensus {
  // Signed 64-bit like ValidatorCount, whereas the block heights in the node records are unsigned;
  // mind the sign when comparing them.
  int64_t LatestBlockHeight = 0;
  int64_t ValidatorCount = 0;
};

template <class IO>
void mapping(IO& io, OracleConsensus& c) {
  io.record("OracleConsensus");
  io.member("latest_block_height", c.LatestBlockHeight);
  io.member("validator_count", c.ValidatorCount);
}

struct OracleIBC {
  bool Enabled = false;
};

template <class IO>
void mapping(IO& io, OracleIBC& i) {
  io.record("OracleIBC");
  io.member("enabled", i.Enabled);
}

// Token, Consensus and IBC have fixed fields and their own mappings, while the three Value members
// keep whatever keys the node sends.
struct OracleStatus {
  std::string ChainID;
  std::string NetworkID;
  OracleToken Token;
  OracleConsensus Consensus;
  base::json::Value Governance;  // object
  base::json::Value Economics;   // object
  base::json::Value P2P;         // object
  OracleIBC IBC;
};

template <class IO>
void mapping(IO& io, OracleStatus& s) {
  namespace json = base::json;
  io.record("OracleStatus");
  io.member("chain_id", s.ChainID);
  io.member("network_id", s.NetworkID);
  io.member("token", s.Token);
  io.member("consensus", s.Consensus);
  // Code that reads these three objects has to look up each key and allow for its absence, since
  // nothing here fixes their contents.
  io.member("governance", s.Governance, json::sorted_object);
  io.member("economics", s.Economics, json::sorted_object);
  io.member("p2p", s.P2P, json::sorted_object);
  io.member("ibc", s.IBC);
}

// Obtain instances from NewOracledClient: a default-constructed object holds no transport, and
// GetStatus dereferences httpClient_ without a check.
class OracledClient {
 public:
  // GET "<rpc URL>/status".
  base::Result<OracleStatus> GetStatus(const base::Context& ctx);

  // Returns a reference into the client, so it must not be kept longer than the client lives.
  const std::string& rpcURL() const { return rpcURL_; }

 private:
  // Friendship lets the factory fill the two private members below, which have no setters; once
  // built, the client has no method that changes them.
  friend std::unique_ptr<OracledClient> NewOracledClient(std::string_view rpcURL);
  std::string rpcURL_;
  std::shared_ptr<base::http::Transport> httpClient_;
};

std::unique_ptr<OracledClient> NewOracledClient(std::string_view rpcURL);

}  // namespace talmo::core
