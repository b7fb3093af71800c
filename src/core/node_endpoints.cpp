// The node operations of APIClient, the agent-registry queries and the small helpers the
// registration commands use.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "core/api_client.h"
#include "base/url.h"
#include "core/file_manager.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;
namespace json = base::json;

// ---- Records ---------------------------------------------------------------------------------

SubmitTransactionRequest ToSubmitTransactionRequest(const Transaction& tx) {
  // Copied member by member, so a field added to Transaction reaches the node only once it is
  // copied here as well.
  SubmitTransactionRequest r;
  r.From = tx.From;
  r.To = tx.To;
  r.Value = tx.Value;
  r.Data = tx.Data;
  r.Timestamp = tx.Timestamp;
  r.Fee = tx.Fee;
  r.Type = tx.Type;
  r.PublicKey = tx.PublicKey;
  r.Signature = tx.Signature;
  r.TransactionHash = tx.TransactionHash;
  r.BodyBytes = tx.BodyBytes;
  r.AuthInfoBytes = tx.AuthInfoBytes;
  r.ChainID = tx.ChainID;
  r.AccountNumber = tx.AccountNumber;
  r.Sequence = tx.Sequence;
  return r;
}

void to_json(json::Writer& w, const SubmitTransactionResponse& r) {
  // Writes through the alias type and adds nothing for the two alternative hash names that
  // DecodeJSON accepts.
  json::to_json(w, static_cast<const submitTransactionResponseAlias&>(r));
}

Result<void> DecodeJSON(const json::Value& v, SubmitTransactionResponse& out) {
  TALMO_TRY(json::DecodeJSON(v, static_cast<submitTransactionResponseAlias&>(out)));
  std::string txHash, txnHash;
  // Replies may carry the hash under other names. The regular member wins, then "tx_hash", then
  // "txn_hash": with the regular one empty, "A" in tx_hash and "B" in txn_hash, the result is "A".
  // A decoding error in either alternative fails the whole reply, even when the regular hash is
  // present.
  TALMO_TRY(json::DecodeField(v, "tx_hash", txHash));
  TALMO_TRY(json::DecodeField(v, "txn_hash", txnHash));
  if (out.TransactionHash.empty()) out.TransactionHash = !txHash.empty() ? txHash : txnHash;
  return {};
}

// ---- Helpers ---------------------------------------------------------------------------------

std::string FormatValue(const json::Value& v) {
  // Renders a value for messages rather than as JSON, calling itself for nested values. An object
  // with b = [1, 2] and a = null becomes map[a:<nil> b:[1 2]]. Strings are not quoted, so the text
  // "1" and the number 1 look the same and the output cannot be parsed back.
  switch (v.type()) {
    case json::Value::value_t::null:
      return "<nil>";
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::Value::value_t::number_float:
      return base::text::FormatFloatG(v.get<double>());
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatValue(v[i]);
      }
      return out + "]";
    }
    case json::Value::value_t::object: {
      // Sorting by key makes the text independent of the order in which members are held. The map
      // stores pointers into v, which stays alive for the whole call, so nested values are not
      // copied.
      std::map<std::string, const json::Value*> sorted;
      for (const auto& [k, item] : v.items()) sorted[k] = &item;
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatValue(*item);
      }
      return out + "]";
    }
    default:
      return json::Marshal(v);
  }
}

ResultSink IntoObject(json::Value& out) {
  // The sink keeps a reference to out, so out must live until the request has finished. Null
  // passes the check along with objects, so callers must be ready for a result that is not an
  // object.
  return [&out](const json::Value& v) -> Result<void> {
    if (!v.is_object() && !v.is_null()) return Fail(json::KindError(v, "map[string]interface {}"));
    return json::DecodeJSON(v, out);
  };
}

std::string CalculateHash(std::string_view data) {
  auto d = base::crypto::Sha256Sum(data);
  // Returns the 32 raw digest bytes, not hex text; the string can contain zero bytes and needs
  // encoding before it is printed.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

Result<FileReference> generateFileReference(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // stat follows symbolic links, so size and modification time describe the target file. It also
  // runs before the hashing, so a missing file is reported as a file info error.
  if (::stat(p.c_str(), &st) != 0) return Fail(Wrap("failed to get file info", base::ErrnoError("stat " + p, errno)));
  auto hash = ContentHash(p);
  if (!hash) return Fail(Wrap("failed to calculate content hash", std::move(hash).error()));
  FileReference ref;
  ref.OriginalPath = p;
  // Only the last path component is kept, so a file at /a/b/tool.bin yields tool.bin. The location
  // hint is built from the same bare name, and the directory survives only in OriginalPath.
  ref.RelativePath = std::filesystem::path(p).filename().string();
  ref.ContentHash = std::move(*hash);
  ref.LocationHint = "file://" + ref.RelativePath;
  ref.FileSize = static_cast<int64_t>(st.st_size);
  // Joins the two parts of the file time without losing precision: 10 s and 500,000,000 ns become
  // 10.5 s.
  base::SysTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  // The offset is looked up for the modification time itself, not for now, so a file changed under
  // summer time keeps that offset in winter.
  ref.LastModified = base::ZonedTime{mtime, base::LocalOffsetSeconds(mtime)};
  return ref;
}

// ---- Node operations -------------------------------------------------------------------------

Result<void> APIClient::HealthCheck(const base::Context& ctx) {
  json::Value reply;
  // Stricter than the monitor's probe: a successful request is not enough, as the reply must also
  // be an object whose "status" is a string with one of the accepted words. Case is ignored, so
  // "OK" passes, while a missing or non-string status fails.
  if (auto r = request(ctx, "GET", "/health", nullptr, IntoObject(reply)); !r) {
    return Fail(Wrap("health check failed", std::move(r).error()));
  }
  if (reply.is_object()) {
    auto it = reply.find("status");
    if (it != reply.end() && it->is_string()) {
      std::string status = base::text::ToLower(it->get<std::string>());
      if (status == "ok" || status == "healthy" || status == "active") return {};
    }
  }
  // An absent reply is shown as an empty object, so the message ends in map[] rather than <nil>.
  json::Value shown = reply.is_null() ? json::Value::object() : reply;
  return Fail(Error(fmt::format("node is not healthy: {}", FormatValue(shown))));
}

Result<NodeInfo> APIClient::GetNodeInfo(const base::Context& ctx) {
  // The read operations below share this shape: the sink fills a local record, which is returned
  // only if the request succeeded, so a partly decoded record never reaches the caller.
  NodeInfo info;
  if (auto r = request(ctx, "GET", "/info", nullptr, Into(info)); !r) {
    return Fail(Wrap("failed to get node info", std::move(r).error()));
  }
  return info;
}

Result<void> APIClient::CheckVersionCompatibility(const base::Context& ctx, std::string_view clientVersion) {
  auto info = GetNodeInfo(ctx);
  if (!info) return Fail(Wrap("failed to check version compatibility", std::move(info).error()));
  logger_->Info(fmt::format("Client version: {}, Node version: {}", clientVersion, info->Version));
  return {};
}

Result<ChainInfo> APIClient::GetChainInfo(const base::Context& ctx) {
  ChainInfo info;
  if (auto r = request(ctx, "GET", "/chain", nullptr, Into(info)); !r) {
    return Fail(Wrap("failed to get chain info", std::move(r).error()));
  }
  return info;
}

Result<BlockInfo> APIClient::GetBlockInfo(const base::Context& ctx, uint64_t height) {
  BlockInfo info;
  // The height is an unsigned number and prints as plain digits, so it needs no escaping, unlike
  // the hashes in the next two methods.
  if (auto r = request(ctx, "GET", fmt::format("/block/{}", height), nullptr, Into(info)); !r) {
    return Fail(Wrap("failed to get block info", std::move(r).error()));
  }
  return info;
}

Result<BlockInfo> APIClient::GetBlockByHash(const base::Context& ctx, std::string_view hash) {
  BlockInfo info;
  // The hash is caller text. Escaping it as one segment keeps a slash or question mark inside it
  // from changing which endpoint is called.
  if (auto r = request(ctx, "GET", "/block/hash/" + base::url::SegmentEscape(hash), nullptr, Into(info)); !r) {
    return Fail(Wrap("failed to get block by hash", std::move(r).error()));
  }
  return info;
}

Result<TransactionInfo> APIClient::GetTransactionInfo(const base::Context& ctx, std::string_view hash) {
  TransactionInfo info;
  if (auto r = request(ctx, "GET", "/transaction/" + base::url::SegmentEscape(hash), nullptr, Into(info)); !r) {
    return Fail(Wrap("failed to get transaction info", std::move(r).error()));
  }
  return info;
}

Result<TransactionPoolInfo> APIClient::GetTransactionPoolInfo(const base::Context& ctx) {
  TransactionPoolInfo info;
  if (auto r = request(ctx, "GET", "/txn_pool", nullptr, Into(info)); !r) {
    return Fail(Wrap("failed to get transaction pool info", std::move(r).error()));
  }
  return info;
}

Result<MCPPrepareCapabilityRegistrationResponse> APIClient::PrepareCapabilityRegistration(
    const base::Context& ctx, std::string_view pluginPath, std::string_view manifestPath, std::string_view name,
    std::string_view version, std::string_view description, std::string_view author, std::string_view license,
    json::Value descriptor) {
  // Both paths are checked before either file is hashed, so a mistyped manifest path fails at once
  // instead of after reading a large plugin.
  if (auto ok = ValidateFileExists(pluginPath); !ok) return Fail(Wrap("plugin file validation failed", std::move(ok).error()));
  if (auto ok = ValidateFileExists(manifestPath); !ok) {
    return Fail(Wrap("manifest file validation failed", std::move(ok).error()));
  }
  auto plugin = generateFileReference(pluginPath);
  if (!plugin) return Fail(Wrap("failed to generate plugin file reference", std::move(plugin).error()));
  auto manifest = generateFileReference(manifestPath);
  if (!manifest) return Fail(Wrap("failed to generate manifest file reference", std::move(manifest).error()));

  // Members are added below, so anything that is not an object, null included, is replaced by an
  // empty one.
  if (!descriptor.is_object()) descriptor = json::Value::object();
  json::Value schema = json::Value::object();
  schema["manifestFile"] = manifest->RelativePath;
  schema["executableFile"] = plugin->RelativePath;
  schema["locationHints"] = json::Value::array({manifest->LocationHint, plugin->LocationHint});
  // Replaces a "schema" member the caller may have supplied, while the descriptor's other members
  // are kept. The hints are listed with the manifest first and the plugin second.
  descriptor["schema"] = std::move(schema);

  MCPPrepareCapabilityRegistrationRequest body;
  body.Name = std::string(name);
  body.Version = std::string(version);
  body.Description = std::string(description);
  body.Author = std::string(author);
  body.License = std::string(license);
  body.Descriptor = std::move(descriptor);
  MCPPrepareCapabilityRegistrationResponse out;
  if (auto r = request(ctx, "POST", "/mcp/capability/prepare_registration", JSONBody(body), Into(out)); !r) {
    return Fail(Wrap("API request failed", std::move(r).error()));
  }
  return out;
}

Result<SubmitTransactionResponse> APIClient::SubmitTransaction(const base::Context& ctx, const Transaction& tx) {
  // The transaction is sent as given: nothing is signed, hashed or filled in here, so the caller
  // must have completed those fields beforehand.
  SubmitTransactionRequest body = ToSubmitTransactionRequest(tx);
  SubmitTransactionResponse out;
  if (auto r = request(ctx, "POST", "/transaction", JSONBody(body), Into(out)); !r) {
    return Fail(Wrap("failed to submit transaction", std::move(r).error()));
  }
  return out;
}

// ---- Agent registry --------------------------------------------------------------------------

namespace {

// {"<member>": [objects...]}: the list, empty when the member is missing.
Result<std::vector<json::Value>> GetList(std::string_view nodeURL, const std::string& path, std::string_view member,
                                         std::vector<APIClientOption> options) {
  auto client = NewAPIClient(std::string(nodeURL), std::move(options));
  std::vector<json::Value> items;
  auto sink = [&](const json::Value& v) -> Result<void> {
    if (!v.is_object() && !v.is_null()) return Fail(json::KindError(v, "map[string][]map[string]interface {}"));
    TALMO_TRY(json::DecodeField(v, member, items));
    // One bad element rejects the entire list: an object followed by null is accepted, but an
    // object followed by the number 3 fails with an error naming the member. Callers can therefore
    // meet null entries, but no scalars or arrays.
    for (const json::Value& item : items) {
      if (!item.is_object() && !item.is_null()) {
        return Fail(Wrap("field \"" + std::string(member) + "\"", json::KindError(item, "map[string]interface {}")));
      }
    }
    return {};
  };
  // The background context gives callers no way to cancel, so a time limit can come only from the
  // client and its options.
  TALMO_TRY(client->request(base::Context::Background(), "GET", path, nullptr, sink));
  return items;
}

}  // namespace

Result<std::vector<json::Value>> QueryAgents(std::string_view nodeURL, const std::map<std::string, std::string>& filters,
                                             std::vector<APIClientOption> options) {
  std::string path = "/agents";
  if (!filters.empty()) {
    // The first pair is introduced by a question mark and later ones by an ampersand. The filters
    // {kind: x, state: up} give /agents?kind=x&state=up, in key order because the map is sorted.
    // Names and values are both escaped, so an ampersand inside a value does not start a new pair.
    char sep = '?';
    for (const auto& [k, v] : filters) {
      path += sep;
      path += base::url::QueryEscape(k) + "=" + base::url::QueryEscape(v);
      sep = '&';
    }
  }
  auto r = GetList(nodeURL, path, "agents", std::move(options));
  if (!r) return Fail(Wrap("failed to query agents", std::move(r).error()));
  return r;
}

Result<json::Value> QueryAgentByID(std::string_view nodeURL, std::string_view agentID,
                                   std::vector<APIClientOption> options) {
  auto client = NewAPIClient(std::string(nodeURL), std::move(options));
  json::Value agent;
  // A null reply is not treated as a failure, so callers should check that the returned value is
  // an object before looking up members.
  if (auto r = client->request(base::Context::Background(), "GET", "/agents/" + base::url::SegmentEscape(agentID), nullptr,
                               IntoObject(agent));
      !r) {
    return Fail(Wrap("failed to query agent", std::move(r).error()));
  }
  return agent;
}

Result<std::vector<json::Value>> QueryAgentPlugins(std::string_view nodeURL, std::string_view agentID,
                                                   std::vector<APIClientOption> options) {
  // Only the ID is escaped, before the fixed parts are joined on; escaping the finished path would
  // also encode the slashes that separate its segments.
  auto r = GetList(nodeURL, "/agents/" + base::url::SegmentEscape(agentID) + "/plugins", "plugins", std::move(options));
  if (!r) return Fail(Wrap("failed to query agent plugins", std::move(r).error()));
  return r;
}

}  // namespace talmo::core
