// The network transaction a command has approved and signed in the controller and then submits
// to a node: sender, recipient, value, payload, fee and action type, with the signer's public key,
// the signature and the signed body as the signing broker returned them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_mapping.h"
#include "core/json_forms.h"

namespace talmo::core {

struct Transaction {
  std::string From;             // sender; also the address the controller must have signed with
  std::string To;               // may be empty
  uint64_t Value = 0;
  std::string Data;             // payload bytes
  int64_t Timestamp = 0;        // Unix seconds given by the caller
  uint64_t Fee = 0;             // in the smallest unit
  std::string Type;             // action name ("transfer" when the caller gave none)
  std::string PublicKey;        // standard Base64, as the broker returned it
  std::string Signature;        // the decoded signature (64 bytes, r then s)
  std::string TransactionHash;  // the broker's "hash", unverified
  std::string BodyBytes;        // standard Base64, as returned
  std::string AuthInfoBytes;    // standard Base64, as returned
  std::string ChainID;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;
};

template <class IO>
void mapping(IO& io, Transaction& t) {
  namespace json = base::json;
  io.record("Transaction");
  io.member("from", t.From);
  io.member("to", t.To, json::omit_empty);
  io.member("value", t.Value);
  io.member("data", t.Data, base64_bytes, json::null_when_empty);
  io.member("timestamp", t.Timestamp);
  io.member("fee", t.Fee);
  io.member("type", t.Type);
  io.member("publicKey", t.PublicKey, json::omit_empty);
  io.member("signature", t.Signature, base64_bytes, json::omit_empty);
  io.member("transactionHash", t.TransactionHash, json::omit_empty);
  io.member("body_bytes", t.BodyBytes, json::omit_empty);
  io.member("auth_info_bytes", t.AuthInfoBytes, json::omit_empty);
  io.member("chain_id", t.ChainID, json::omit_empty);
  io.member("account_number", t.AccountNumber, json::omit_empty);
  io.member("sequence", t.Sequence, json::omit_empty);
}

}  // namespace talmo::core
