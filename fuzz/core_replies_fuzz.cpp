// Answers of the node, gateway, knowledge graph, inference server and oracle services as the
// client decodes them (the gateway's service list and health among them), the oracle's wallet
// answer as the network wallet store takes and stores it, the number literals the gateway's
// answers are rounded with, and a plugin manifest file handed to the file manager. The first byte
// picks the entry.
#include <string>

#include "base/json.h"
#include "core/file_manager.h"
#include "core/gateway_client.h"
#include "core/graph_client.h"
#include "core/network_wallet.h"
#include "core/node_models.h"
#include "core/oracled_client.h"
#include "core/server_client.h"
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
  switch (data[0] % 23) {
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
    default: OracleWallet(text); break;
  }
  return 0;
}
