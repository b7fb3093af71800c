// The records a node's replies are read into (node, chain, block, transaction and pool
// information, capability-registration preparation, transaction submission) and the request
// bodies the node operations of APIClient send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_mapping.h"
#include "base/time.h"
#include "core/json_forms.h"
#include "core/transaction.h"

namespace talmo::core {

using OptTime = std::optional<base::ZonedTime>;

// Each record here pairs a plain struct with a mapping template that ties every field to its JSON
// member name. The C++ names can change freely, but a changed member string no longer matches what
// the node sends or expects.
struct NodeInfo {
  std::string Version;
  std::string NodeID;
  // Starts without a value, so a caller has to test it before dereferencing; a default time is
  // never made up.
  OptTime StartTime;
  std::string Uptime;
  std::string NetworkID;
  int64_t PeerCount = 0;
  std::string SyncStatus;
  uint64_t BlockHeight = 0;
};

// IO is a template parameter, so one list of members serves whatever reader or writer is passed
// in. A field added to the struct but not listed here stays at its default and takes no part in
// the JSON.
template <class IO>
void mapping(IO& io, NodeInfo& n) {
  namespace json = base::json;
  io.record("NodeInfo");
  io.member("version", n.Version);
  io.member("node_id", n.NodeID);
  io.member("start_time", n.StartTime, json::rfc3339);
  io.member("uptime", n.Uptime);
  io.member("network_id", n.NetworkID);
  io.member("peer_count", n.PeerCount);
  io.member("sync_status", n.SyncStatus);
  io.member("block_height", n.BlockHeight);
}

struct ChainInfo {
  std::string NetworkID;
  uint64_t BlockHeight = 0;
  // Empty until a time has been read into it, which keeps an unknown time apart from a real one.
  OptTime LastBlockTime;
  uint64_t TotalTxns = 0;
  uint64_t PendingTxns = 0;
  uint64_t ActiveCapCount = 0;
  int64_t ValidatorCount = 0;
  std::string ConsensusStatus;
};

// The counts have no form argument, so a zero is treated as an ordinary value, unlike the
// omit_empty numbers of SubmitTransactionRequest further down.
template <class IO>
void mapping(IO& io, ChainInfo& c) {
  namespace json = base::json;
  io.record("ChainInfo");
  io.member("network_id", c.NetworkID);
  io.member("block_height", c.BlockHeight);
  io.member("last_block_time", c.LastBlockTime, json::rfc3339);
  io.member("total_txns", c.TotalTxns);
  io.member("pending_txns", c.PendingTxns);
  io.member("active_cap_count", c.ActiveCapCount);
  io.member("validator_count", c.ValidatorCount);
  io.member("consensus_status", c.ConsensusStatus);
}

struct BlockInfo {
  uint64_t Height = 0;
  std::string Hash;
  std::string PreviousHash;
  OptTime Timestamp;
  int64_t TxnCount = 0;
  int64_t Size = 0;
  std::string Proposer;
  // Plain strings, not records: the entries of a block are not TransactionInfo objects, as those
  // of TransactionPoolInfo are.
  std::vector<std::string> Transactions;
};

template <class IO>
void mapping(IO& io, BlockInfo& b) {
  namespace json = base::json;
  io.record("BlockInfo");
  io.member("height", b.Height);
  io.member("hash", b.Hash);
  io.member("previous_hash", b.PreviousHash);
  io.member("timestamp", b.Timestamp, json::rfc3339);
  io.member("txn_count", b.TxnCount);
  io.member("size", b.Size);
  io.member("proposer", b.Proposer);
  // null_when_empty ties an empty list to JSON null instead of []; a consumer of the written form
  // has to accept null here.
  io.member("transactions", b.Transactions, json::null_when_empty);
}

struct TransactionInfo {
  std::string Hash;
  uint64_t BlockHeight = 0;
  std::string BlockHash;
  std::string From;
  std::string To;
  // Value and Fee are text here but uint64_t in UnsignedTransactionDetails and
  // SubmitTransactionRequest, so moving an amount between these records takes an explicit
  // conversion.
  std::string Value;
  std::string Fee;
  OptTime Timestamp;
  std::string Status;
  std::string Type;
  std::string Data;
};

template <class IO>
void mapping(IO& io, TransactionInfo& t) {
  namespace json = base::json;
  io.record("TransactionInfo");
  io.member("hash", t.Hash);
  io.member("block_height", t.BlockHeight);
  io.member("block_hash", t.BlockHash);
  io.member("from", t.From);
  io.member("to", t.To);
  io.member("value", t.Value);
  io.member("fee", t.Fee);
  io.member("timestamp", t.Timestamp, json::rfc3339);
  io.member("status", t.Status);
  io.member("type", t.Type);
  // Mapped as it stands, without the base64_bytes form that SubmitTransactionRequest gives its own
  // data member; the two Data strings are therefore not interchangeable.
  io.member("data", t.Data);
}

struct TransactionPoolInfo {
  int64_t PendingCount = 0;
  int64_t QueuedCount = 0;
  // The list and the two counts are independent members. Nothing here checks that they agree, so
  // the size of the list must not be taken for PendingCount.
  std::vector<TransactionInfo> Transactions;
};

template <class IO>
void mapping(IO& io, TransactionPoolInfo& p) {
  namespace json = base::json;
  io.record("TransactionPoolInfo");
  io.member("pending_count", p.PendingCount);
  io.member("queued_count", p.QueuedCount);
  // Each element goes through the TransactionInfo mapping above, so a change there also changes
  // the pool's JSON.
  io.member("transactions", p.Transactions, json::null_when_empty);
}

struct MCPPrepareCapabilityRegistrationRequest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Author;
  std::string License;
  base::json::Value Descriptor;  // an object of any JSON values, or null
};

template <class IO>
void mapping(IO& io, MCPPrepareCapabilityRegistrationRequest& r) {
  namespace json = base::json;
  io.record("MCPPrepareCapabilityRegistrationRequest");
  io.member("name", r.Name);
  io.member("version", r.Version);
  io.member("description", r.Description);
  io.member("author", r.Author);
  io.member("license", r.License);
  // sorted_object is the form for an object with free keys, for which no struct exists; the
  // members named above are the only ones with a fixed type.
  io.member("descriptor", r.Descriptor, json::sorted_object);
}

// The unsigned transaction a registration prepares, filled for signing in the controller.
struct UnsignedTransactionDetails {
  std::string From;
  std::string To;
  uint64_t Value = 0;
  base::json::Value Data;  // the payload record, any JSON value
  int64_t Timestamp = 0;   // Unix seconds
  uint64_t Fee = 0;
  std::string Type;
};

template <class IO>
void mapping(IO& io, UnsignedTransactionDetails& d) {
  namespace json = base::json;
  io.record("UnsignedTransactionDetails");
  io.member("from", d.From);
  // An empty recipient drops the member altogether, whereas the other text members, such as "from"
  // and "type", are written even when empty.
  io.member("to", d.To, json::omit_empty);
  io.member("value", d.Value);
  // No form argument, in contrast to the descriptor's sorted_object: the payload may be any JSON
  // value, so it is not held to being an object.
  io.member("data", d.Data);
  io.member("timestamp", d.Timestamp);
  io.member("fee", d.Fee);
  io.member("type", d.Type);
}

struct MCPPrepareCapabilityRegistrationResponse {
  std::string CapabilityID;
  std::string TxnData;
  // Text, while the Fee inside TransactionDetailsForSigning is a number; the two are separate
  // members and are not compared here.
  std::string Fee;
  base::json::Value Descriptor;  // object or null
  UnsignedTransactionDetails TransactionDetailsForSigning;
};

template <class IO>
void mapping(IO& io, MCPPrepareCapabilityRegistrationResponse& r) {
  namespace json = base::json;
  io.record("MCPPrepareCapabilityRegistrationResponse");
  io.member("capability_id", r.CapabilityID);
  io.member("txn_data", r.TxnData);
  io.member("fee", r.Fee);
  io.member("descriptor", r.Descriptor, json::sorted_object);
  // Nested through the UnsignedTransactionDetails mapping, so its members sit in an object of
  // their own and its "fee" does not collide with the outer one.
  io.member("transaction_details_for_signing", r.TransactionDetailsForSigning);
}

// The body of a transaction submission: a Transaction whose key, signature and hash are always
// written, even when empty.
struct SubmitTransactionRequest {
  std::string From;
  std::string To;
  uint64_t Value = 0;
  // Held as raw bytes in a std::string; the mapping applies base64 on the way to JSON. Encoding it
  // beforehand would encode it twice. The same holds for Signature.
  std::string Data;
  int64_t Timestamp = 0;
  uint64_t Fee = 0;
  std::string Type;
  std::string PublicKey;
  std::string Signature;
  std::string TransactionHash;
  // Unlike Data and Signature, this and AuthInfoBytes are mapped without base64_bytes, so whatever
  // text they hold is what goes out.
  std::string BodyBytes;
  std::string AuthInfoBytes;
  std::string ChainID;
  uint64_t AccountNumber = 0;
  uint64_t Sequence = 0;
};

// The member names mix two styles, "publicKey", "signature" and "transactionHash" beside
// "body_bytes" and "chain_id". They are the wire names, so making them uniform would change the
// request.
template <class IO>
void mapping(IO& io, SubmitTransactionRequest& t) {
  namespace json = base::json;
  io.record("SubmitTransactionRequest");
  io.member("from", t.From);
  io.member("to", t.To, json::omit_empty);
  io.member("value", t.Value);
  io.member("data", t.Data, base64_bytes, json::null_when_empty);
  io.member("timestamp", t.Timestamp);
  io.member("fee", t.Fee);
  io.member("type", t.Type);
  io.member("publicKey", t.PublicKey);
  // An empty signature still leaves its member in place, as null; with omit_empty the member
  // itself would vanish.
  io.member("signature", t.Signature, base64_bytes, json::null_when_empty);
  io.member("transactionHash", t.TransactionHash);
  io.member("body_bytes", t.BodyBytes, json::omit_empty);
  io.member("auth_info_bytes", t.AuthInfoBytes, json::omit_empty);
  io.member("chain_id", t.ChainID, json::omit_empty);
  // omit_empty on a number drops zero: AccountNumber 7 with Sequence 0 gives "account_number": 7
  // and no "sequence" at all. The receiver has to read a missing member as 0.
  io.member("account_number", t.AccountNumber, json::omit_empty);
  io.member("sequence", t.Sequence, json::omit_empty);
}

// Takes the transaction by const reference and returns a separate body, so the caller's
// Transaction stays as it was.
SubmitTransactionRequest ToSubmitTransactionRequest(const Transaction& tx);

// The submission reply as written; its own reader (SubmitTransactionResponse) adds the aliases.
struct submitTransactionResponseAlias {
  std::string TransactionHash;
  std::string Status;
  uint64_t BlockHeight = 0;
  std::string BlockHash;
  int64_t Timestamp = 0;
};

template <class IO>
void mapping(IO& io, submitTransactionResponseAlias& r) {
  namespace json = base::json;
  // The record name is that of the derived type, not of this struct, so anything that reports the
  // record's name shows the public type.
  io.record("SubmitTransactionResponse");
  io.member("transactionHash", r.TransactionHash);
  io.member("status", r.Status);
  // The height, block hash and timestamp are left out when zero or empty, while the transaction
  // hash and status are written in any case.
  io.member("blockHeight", r.BlockHeight, json::omit_empty);
  io.member("blockHash", r.BlockHash, json::omit_empty);
  io.member("timestamp", r.Timestamp, json::omit_empty);
}

// Nodes name the transaction hash in three ways: "transactionHash", else "tx_hash", else
// "txn_hash"; the reader takes the first that is not empty.
struct SubmitTransactionResponse : submitTransactionResponseAlias {};

// Declared for the derived type, so SubmitTransactionResponse has its own writer and reader,
// although its fields and their mapping belong to the base struct.
void to_json(base::json::Writer& w, const SubmitTransactionResponse& r);
// A separate reader is needed because a mapping ties a field to a single member name and cannot
// express a fallback. For example, a reply with an empty "transactionHash" and "txn_hash": "ab"
// gives TransactionHash "ab".
base::Result<void> DecodeJSON(const base::json::Value& v, SubmitTransactionResponse& out);

}  // namespace talmo::core
