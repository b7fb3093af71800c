// A signing broker on 127.0.0.1 that signs with a fixed test key, as the controller would once
// the user approves, and a sleeper that moves a fake clock instead of waiting.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/protowire.h"
#include "base/secp256k1.h"
#include "base/time.h"
#include "core/sleeper.h"
#include "signing/signing.h"
#include "support/fake_http_server.h"

namespace talmo::core {

using testsupport::FakeHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

inline std::string Digest(std::string_view bytes) {
  const auto d = base::crypto::Sha256Sum(bytes);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Advances the fake clock instead of waiting; ends at once when the context is done.
class ClockSleeper : public Sleeper {
 public:
  explicit ClockSleeper(base::FakeClock& c) : clock_(c) {}
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    if (ctx.Done()) return false;
    clock_.Advance(d);
    ++sleeps;
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return true;
  }
  std::atomic<int> sleeps{0};
  std::vector<int64_t> waits;  // seconds, on the calling task only

 private:
  base::FakeClock& clock_;
};

// A signing broker that signs with a test key, as the controller would after the user approves.
class FakeBroker {
 public:
  enum class Outcome { kApprove, kReject, kExpire, kPendingForever };
  std::string key = base::encoding::HexDecode("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721").value();
  std::string pub = base::secp256k1::PublicKeyOf(key).value();
  std::string address = signing::Address(pub, signing::kAddressPrefix).value();
  Outcome outcome = Outcome::kApprove;
  int pending_polls = 1;
  std::string reject_reason;
  std::string expires_at;  // empty: not sent
  std::string signed_address;  // empty: the key's address
  std::string payload_override;  // non-empty: the controller signs this payload instead
  // Changes the transaction as requested before it is signed, as a misbehaving broker would.
  std::function<void(base::json::Value& tx)> tamper;
  int extra_actions = 0;  // further copies of the action signed along with it
  std::unique_ptr<FakeHttpServer> server = FakeHttpServer::Start();

  FakeBroker() {
    server->On("POST", "/api/controller/signing/requests", [this](const RecordedRequest& r) {
      std::lock_guard lk(mu);
      request = base::json::Parse(r.body).value();
      std::string body = R"({"request_id":"r1","approval_uri":"https://approve.example/r1")";
      if (!expires_at.empty()) body += R"(,"expires_at":")" + expires_at + "\"";
      return Reply::Json(201, body + "}");
    });
    server->On("GET", "/api/controller/signing/requests/r1", [this](const RecordedRequest&) { return Poll(); });
  }

  Reply Poll() {
    std::lock_guard lk(mu);
    if (polls++ < pending_polls || outcome == Outcome::kPendingForever) return Reply::Json(200, R"({"status":"pending"})");
    if (outcome == Outcome::kReject) {
      return Reply::Json(200, R"({"status":"rejected","reason":")" + reject_reason + "\"}");
    }
    if (outcome == Outcome::kExpire) return Reply::Json(200, R"({"status":"expired"})");
    std::string result = request["kind"] == "transaction" ? SignTransaction() : SignMessage();
    return Reply::Json(200, R"({"status":"approved","result":)" + result + "}");
  }

  // The body holds the action as one message (an Any whose field 2 is the action) and the auth
  // info the fee, in the layout the client reads back.
  std::string SignTransaction() {
    namespace pw = base::protowire;
    base::json::Value tx = request["transaction"];
    if (tamper) tamper(tx);
    const auto& a = tx["action"];
    std::string action;
    pw::AppendBytesField(action, 1, a["schemaVersion"].get<std::string>());
    pw::AppendBytesField(action, 2, a["action"].get<std::string>());
    pw::AppendBytesField(action, 3, a["sender"].get<std::string>());
    if (!a["recipient"].get<std::string>().empty()) pw::AppendBytesField(action, 4, a["recipient"].get<std::string>());
    if (a["amount"].get<uint64_t>() != 0) pw::AppendVarintField(action, 5, a["amount"].get<uint64_t>());
    if (!a["payload"].is_null()) {
      pw::AppendBytesField(action, 6, base::encoding::Base64Decode(a["payload"].get<std::string>()).value());
    }
    pw::AppendVarintField(action, 7, static_cast<uint64_t>(a["timestampUnix"].get<int64_t>()));
    std::string any;
    pw::AppendBytesField(any, 1, "/talmo.action.v1.Action");
    pw::AppendBytesField(any, 2, action);
    std::string body;
    for (int i = 0; i <= extra_actions; ++i) pw::AppendBytesField(body, 1, any);
    std::string coin, fee, auth;
    pw::AppendBytesField(coin, 1, tx["fee"]["denom"].get<std::string>());
    pw::AppendBytesField(coin, 2, tx["fee"]["amount"].get<std::string>());
    pw::AppendBytesField(fee, 1, coin);
    pw::AppendBytesField(auth, 2, fee);
    const std::string doc = signing::SignDocument(body, auth, tx["chainId"].get<std::string>(),
                                                  tx["accountNumber"].get<uint64_t>());
    const std::string sig = base::secp256k1::Sign(key, Digest(doc)).value();
    signing::WireTransaction w{base::encoding::Base64Encode(body), base::encoding::Base64Encode(auth),
                               {base::encoding::Base64Encode(sig)}, base::encoding::Base64Encode(pub),
                               signed_address.empty() ? address : signed_address, "HASH1"};
    return signing::EncodeWireTransaction(w);
  }

  std::string SignMessage() {
    const auto& e = request["envelope"];
    signing::MessageEnvelope env{e["schemaVersion"], e["domain"], e["purpose"], e["chainId"], e["nonce"],
                                 e["issuedAtUnix"].get<int64_t>(), e["expiresAtUnix"].get<int64_t>(),
                                 base::encoding::Base64Decode(e["payload"].get<std::string>()).value()};
    if (!payload_override.empty()) env.payload = payload_override;
    const std::string bytes = signing::SerializeEnvelope(env);
    return signing::EncodeSignedMessage(
        signing::SignedMessage{bytes, base::secp256k1::Sign(key, Digest(bytes)).value(), pub, address});
  }

  std::mutex mu;
  base::json::Value request;
  int polls = 0;
};

}  // namespace talmo::core
