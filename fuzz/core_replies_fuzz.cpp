// Answers of the node, gateway, knowledge graph, inference server and oracle services as the
// client decodes them (the gateway's service list and health among them), the oracle's wallet
// answer as the network wallet store takes and stores it, the number literals the gateway's
// answers are rounded with, a plugin manifest file handed to the file manager, the gateway's
// balance, faucet, status and health answers as the economics commands take and show them, and
// token amounts of any size with the comparisons made on them. The first byte picks the entry.
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "core/api_client.h"
#include "core/file_manager.h"
#include "core/gateway_client.h"
#include "core/graph_client.h"
#include "core/network_wallet.h"
#include "core/node_models.h"
#include "core/oracled_client.h"
#include "core/server_client.h"
#include "core/vxt_token_manager.h"
#include "fuzz_support.h"

namespace core = talmo::core;
namespace json = talmo::base::json;

namespace {

// Answers every request with the fuzz input as a 200 reply's body.
class ReplyTransport : public talmo::base::http::Transport {
 public:
  std::string body;
  talmo::base::Result<talmo::base::http::Response> RoundTrip(const talmo::base::Context&,
                                                             const talmo::base::http::Request&) override {
    talmo::base::http::Response r;
    r.status = 200;
    r.body = body;
    return r;
  }
};

// The oracle's wallet answer: decoded, checked for its form and, when it holds an address, stored
// and read back.
void OracleWallet(std::string_view text) {
  static const auto transport = std::make_shared<ReplyTransport>();
  transport->body = std::string(text);
  const core::NetworkWalletStore store(talmo::fuzz::ScratchDir() / "wallet-address.json", nullptr, transport,
                                       "http://127.0.0.1:1");
  talmo::fuzz::ClearScratch();
  auto address = store.Ensure(talmo::base::Context::Background(), "");
  if (!address) return;
  auto stored = store.Load();
  if (!stored || !stored->has_value() || **stored != *address) {
    talmo::fuzz::Fail(__FILE__, __LINE__, "stored wallet address differs", *address,
                      stored && stored->has_value() ? **stored : "");
  }
}

// Two amounts (a user's and the gateway's, split at the first line break): whatever parses reads
// back as itself, and the sums and comparisons the transfer and refill checks make agree.
void Amounts(std::string_view text) {
  const size_t cut = text.find('\n');
  const std::string_view left = text.substr(0, cut);
  const std::string_view right = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto a = core::BigInt::Parse(left);
  auto b = core::BigInt::Parse(right);
  if (a) {
    const std::string shown = a->String();
    auto back = core::BigInt::Parse(shown);
    TALMO_FUZZ_CHECK(back && *back == *a && back->String() == shown, shown);
    (void)(core::BigInt() < *a);
  }
  if (!a || !b) return;
  TALMO_FUZZ_CHECK(Compare(*a, *b) == -Compare(*b, *a), a->String(), b->String());
  TALMO_FUZZ_CHECK((*a < *b) == (Compare(*a, *b) < 0), a->String(), b->String());
  TALMO_FUZZ_CHECK((*a + *b) - *b == *a, a->String(), b->String());
  TALMO_FUZZ_CHECK(Compare(*a + *a, *a) == Compare(*a, core::BigInt()), a->String());
}

// The gateway's answers to the economics commands, each given the fuzz input as its body.
void EconomicsReplies(std::string_view text) {
  static FILE* null = std::fopen("/dev/null", "w");
  static const auto logger = std::make_shared<talmo::base::log::Logger>(null);
  const auto transport = std::make_shared<ReplyTransport>();
  transport->body = std::string(text);
  talmo::config::ServiceConfig cfg;
  cfg.URL = "http://127.0.0.1:1";
  // A fresh client each time: no failure count carries over from an earlier input.
  auto client = core::NewROVODEzevediClient(cfg, logger, {core::WithTransport(transport), core::WithRetries(0)});
  const auto ctx = talmo::base::Context::Background();
  if (auto balance = client->GetVXTBalance(ctx, "talmo1x")) (void)core::BigInt::Parse(*balance);
  if (auto faucet = client->RequestVXTFromFaucet(ctx, "talmo1x", "1000", "public-testnet")) {
    if (faucet->Transaction && faucet->Transaction->Timestamp) {
      (void)talmo::base::FormatRFC3339(faucet->Transaction->Timestamp->time,
                                       faucet->Transaction->Timestamp->offset_seconds);
    }
  }
  if (auto status = client->CheckFaucetStatus(ctx, "talmo1x", "public-testnet")) (void)core::FormatValue(*status);
  if (auto health = client->CheckFaucetHealth(ctx)) (void)core::FormatValue(*health);
}

template <class T>
void Reply(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return;
  T out{};
  using json::DecodeJSON;
  (void)DecodeJSON(*v, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  talmo::fuzz::QuietLogs();
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 28) {
    case 0:
      if (auto r = core::RoundNumberLiteral(text)) (void)core::RoundNumberLiteral(*r);
      break;
    case 1: {
      static const auto manager = core::NewFileManager(talmo::fuzz::ScratchDir().string());
      if (!manager) return 0;
      talmo::fuzz::ClearScratch();
      auto path = talmo::fuzz::ScratchDir() / "manifest.json";
      if (!talmo::base::fs::WriteFileAtomic(path, text)) return 0;
      (void)(*manager)->ValidateManifestFile(path.string());
      break;
    }
    case 2: Reply<core::NodeInfo>(text); break;
    case 3: Reply<core::ChainInfo>(text); break;
    case 4: Reply<core::BlockInfo>(text); break;
    case 5: Reply<core::TransactionInfo>(text); break;
    case 6: Reply<core::TransactionPoolInfo>(text); break;
    case 7: Reply<core::SubmitTransactionResponse>(text); break;
    case 8: Reply<core::MCPPrepareCapabilityRegistrationResponse>(text); break;
    case 9: Reply<core::ServiceInfo>(text); break;
    case 10: Reply<core::PoAuDResult>(text); break;
    case 11: Reply<core::GatewayFaucetResponse>(text); break;
    case 12: Reply<core::cognitiveChatResponse>(text); break;
    case 13: Reply<core::cognitiveEngineAPIResponse>(text); break;
    case 14: Reply<core::GraphNode>(text); break;
    case 15: Reply<core::SkillNode>(text); break;
    case 16: Reply<core::ErrorNode>(text); break;
    case 17: Reply<core::MeshledgerStats>(text); break;
    case 18: Reply<core::OracleToken>(text); break;
    case 19: Reply<core::OracleConsensus>(text); break;
    case 20: Reply<std::vector<core::ServiceInfo>>(text); break;
    case 21: Reply<core::GatewayHealth>(text); break;
    case 23: Amounts(text); break;
    case 24: EconomicsReplies(text); break;
    // The oracle daemon's whole status, and the graph's lists of skill and error nodes.
    case 25: Reply<core::OracleStatus>(text); break;
    case 26: Reply<std::vector<core::SkillNode>>(text); break;
    case 27: Reply<std::vector<core::ErrorNode>>(text); break;
    default: OracleWallet(text); break;
  }
  return 0;
}
