/*
 * Keeps one wallet address in a small JSON file and asks the oracle for one when the file has
 * none. Ensure ties the steps together: it calls Load, sends a request only if nothing is stored,
 * checks the reply, and calls Save before returning, so the next call is answered from disk.
 * Addresses are trimmed on every path, and a blank one counts as missing. The store holds no
 * cached copy, so each Load reads the file again.
 */
#include "core/network_wallet.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/text.h"
#include "core/vxt_token_manager.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

template <class IO>
void mapping(IO& io, NetworkWalletRecord& r) {
  io.record("NetworkWalletRecord");
  io.member("address", r.Address);
}

namespace {

// Size limits of 65,536 bytes for the file and 1,048,576 bytes for the oracle's reply, so neither
// is read without bound.
constexpr size_t kMaxRecordBytes = 64 << 10;
constexpr size_t kMaxReplyBytes = 1 << 20;

Result<std::filesystem::path> getAppDataDir(std::string_view name) {
  auto base_dir = base::fs::UserConfigDir();
  if (!base_dir) return Fail(Wrap("failed to determine user config directory", base_dir.error()));
  const auto dir = *base_dir / std::string(name);
  auto made = base::fs::MkdirAll(dir, 0700);
  if (!made) return Fail(Wrap(fmt::format("failed to create app data directory {}", dir.string()), made.error()));
  return dir;
}

}  // namespace

NetworkWalletStore::NetworkWalletStore(std::filesystem::path path, base::log::Logger* logger,
                                       std::shared_ptr<base::http::Transport> transport,
                                       std::string default_oracle_url)
    : path_(std::move(path)),
      logger_(logger),
      transport_(std::move(transport)),
      default_oracle_url_(std::move(default_oracle_url)) {
  // A null transport, the default in NewNetworkWalletStore, is replaced here so that Ensure can
  // use it unchecked.
  if (!transport_) transport_ = base::http::NewCurlTransport(base::http::TransportOptions{});
}

Result<NetworkWalletStore> NewNetworkWalletStore(base::log::Logger* logger, std::string default_oracle_url,
                                                 std::shared_ptr<base::http::Transport> transport) {
  auto dir = getAppDataDir("talmo");
  if (!dir) return Fail(dir.error());
  return NetworkWalletStore(*dir / "wallet-address.json", logger, std::move(transport), std::move(default_oracle_url));
}

Result<std::optional<std::string>> NetworkWalletStore::Load() const {
  auto text = base::fs::ReadFile(path_, kMaxRecordBytes);
  if (!text) {
    // Only a missing file means "no address yet". Unreadable or malformed files are errors, which
    // keeps Ensure from requesting a new address and overwriting the record.
    if (text.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
    return Fail(Wrap("failed to read network wallet file", text.error()));
  }
  auto record = base::json::Decode<NetworkWalletRecord>(*text);
  if (!record) return Fail(Wrap("failed to decode network wallet file", record.error()));
  const std::string address(base::text::TrimSpace(record->Address));
  if (address.empty()) return std::optional<std::string>();
  return std::optional<std::string>(address);
}

Result<void> NetworkWalletStore::Save(std::string_view address) const {
  NetworkWalletRecord record{std::string(base::text::TrimSpace(address))};
  if (record.Address.empty()) return Fail(Error("wallet address cannot be empty", base::ErrorKind::kInvalid));
  // The constructor accepts any path, so the directory may not have been created by
  // NewNetworkWalletStore.
  auto made = base::fs::MkdirAll(path_.parent_path(), 0700);
  if (!made) return Fail(Wrap("failed to create wallet app data directory", made.error()));
  auto text = base::json::Encode(record, "  ");
  if (!text) return Fail(Wrap("failed to encode network wallet record", text.error()));
  // Written through a temporary file, so a crash mid-write never leaves a torn record.
  auto written = base::fs::WriteFileAtomic(path_, *text, 0600);
  if (!written) return Fail(Wrap("failed to write network wallet file", written.error()));
  if (logger_ != nullptr) logger_->Info("Persisted network wallet address", {{"path", path_.string()}});
  return {};
}

Result<std::string> NetworkWalletStore::Ensure(const base::Context& ctx, std::string_view oracle_base_url) const {
  auto stored = Load();
  if (!stored) return Fail(stored.error());
  if (stored->has_value()) return **stored;
  // Trailing slashes are removed so that the joined URL has just one before the endpoint name. A
  // base made up only of slashes or blanks becomes empty and falls back to the default oracle.
  std::string_view base_url = base::text::TrimSpace(oracle_base_url);
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url = base_url.empty() ? default_oracle_url_ : std::string(base_url);
  while (url.ends_with('/')) url.pop_back();
  base::http::Request req;
  req.method = "GET";
  req.url = url + "/generate_wallet";
  if (auto ok = base::http::ValidateURL(req.url); !ok) {
    return Fail(Wrap("failed to create oracle wallet request", ok.error()));
  }
  req.limits = base::http::Limits{};
  req.limits->max_body_bytes = kMaxReplyBytes;
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp) return Fail(Wrap("failed to request wallet from oracle", resp.error()));
  // Only 200 to 299 counts as success; the body of any other reply is never decoded.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error(fmt::format("oracle wallet request failed with status {}", resp->status)));
  }
  auto record = base::json::Decode<NetworkWalletRecord>(resp->body);
  if (!record) return Fail(Wrap("failed to decode oracle wallet response", record.error()));
  const std::string address(base::text::TrimSpace(record->Address));
  if (address.empty()) return Fail(Error("oracle returned an empty wallet address"));
  // The address goes into request paths and onto the terminal: only a network account address.
  if (auto ok = VXTTokenManager::ValidateAddress(address); !ok) {
    return Fail(Wrap("oracle returned an invalid wallet address", ok.error()));
  }
  // An address that cannot be stored is not returned either. Otherwise the caller would use an
  // address that the next call, finding no file, would replace with a different request to the
  // oracle.
  TALMO_TRY(Save(address));
  return address;
}

}  // namespace talmo::core
