/*
 * Implements four subcommands for browser nodes: three make a single REST exchange, and one holds
 * a websocket open until interrupted. The registering and connecting commands first turn the node
 * flags into an identity through a wallet lookup with its own deadline. REST calls share one
 * bounded exchange helper, and server text is cleaned before it is printed. The connect path
 * installs its message handlers and its interrupt watch before it connects, then waits for
 * cancellation and disconnects.
 */
#include "cmd/browser_vuz.h"

#include <fmt/format.h>

#include <mutex>
#include <sstream>

#include "base/term_sanitize.h"
#include "base/http.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/signal_watch.h"
#include "base/text.h"
#include "base/url.h"
#include "base/url_mask.h"
#include "cmd/network.h"
#include "cmd/node_submit.h"

namespace talmo::cmd {

namespace json = base::json;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

constexpr const char* kDefaultServer = "http://localhost:8084";
constexpr const char* kDefaultCapabilities = "policy-check,signature-verify";
constexpr auto kWalletDeadline = std::chrono::seconds(30);

std::string serverBase(const cli::Command& cmd) {
  std::string s = cmd.GetString("server");
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The node's registration carries its stake and identity: it leaves this machine only over TLS.
Result<void> checkRegistrationTarget(const std::string& url) {
  TALMO_TRY(base::http::ValidateURL(url));
  auto u = base::url::Parse(url);
  if (!u) return Fail(u.error());
  if (!base::url::SecureOrLoopback(*u))
    return Fail("refusing to register a browser VUZ node over plain http with " + base::text::Quote(u->Hostname()) +
                    ": use https (plain http reaches loopback hosts only)",
                base::ErrorKind::kInvalid);
  return {};
}

// One REST exchange; replies are capped and a silent server cannot hold the command forever.
Result<base::http::Response> exchange(std::string method, std::string url, std::string body = "") {
  // A new transport is made for each call, so these limits apply per exchange. The body cap, 16 <<
  // 20, is 16,777,216 bytes or 16 MiB.
  base::http::TransportOptions options;
  options.limits.connect = std::chrono::seconds(30);
  options.limits.total = std::chrono::minutes(5);
  options.limits.max_body_bytes = 16 << 20;
  auto transport = base::http::NewDirectTransport(options);
  base::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  // An empty body means a request without content, so the GET callers send no Content-Type.
  if (!body.empty()) {
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
  }
  return transport->RoundTrip(base::Context::Background(), req);
}

// The reply as an indented JSON object with sorted keys, or "null" when it is none.
Result<void> printObject(std::ostream& out, const base::http::Response& resp) {
  auto v = json::Parse(resp.body);
  std::ostringstream text;
  // The text is built in a buffer first so that the whole of it can pass the control filter below.
  // A body such as [1,2], or one that does not parse, prints null and the command still succeeds.
  TALMO_TRY(outputJSON(text, v && v->is_object() ? *v : json::Value(nullptr)));
  // talmo's own lines; the JSON writer already writes out every control in the server's strings.
  out << base::term::StripTerminalControls(text.str(), /*keepColours=*/true);
  return {};
}

struct NodeFlags {
  std::string wallet, extensionID, capabilities, badgeNFTIDs, browserVersion;
};

void addNodeFlags(cli::Command& c, NodeFlags& f, const char* extensionDefault, const char* extensionHelp) {
  c.Flags().String(&f.wallet, "wallet", "", "Wallet address for the browser VUZ");
  c.Flags().String(&f.extensionID, "extension-id", extensionDefault, extensionHelp);
  c.Flags().String(&f.capabilities, "capabilities", kDefaultCapabilities, "Comma-separated capabilities");
  c.Flags().String(&f.badgeNFTIDs, "badge-nft-ids", "", "Comma-separated badge NFT IDs");
  c.Flags().String(&f.browserVersion, "browser-version", "", "Browser or client version string");
}

// The null target means no variable is bound to the flag; handlers read it back by name with
// GetString("server"), so the name here and there must agree.
void addServerFlag(cli::Command& c) { c.Flags().String(nullptr, "server", kDefaultServer, "RERUZODAROV API URL"); }

// The wallet address under a deadline of its own; its failure is returned unchanged.
Result<core::BrowserVUZIdentity> identityFor(const NodeFlags& f) {
  // The deadline covers the wallet lookup alone. It is cancelled as soon as the lookup returns,
  // because deriving the identity takes no context.
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kWalletDeadline);
  auto wallet = resolveWalletAddress(ctx, f.wallet);
  ctx.Cancel();
  if (!wallet) return Fail(std::move(wallet).error());
  return core::DeriveBrowserVUZIdentity(*wallet, f.extensionID, f.browserVersion);
}

std::string registrationBody(const core::BrowserVUZIdentity& id, const std::vector<std::string>& capabilities,
                             const std::vector<std::string>& badges) {
  json::Value body = json::Value::object();
  body["badge_nft_ids"] = badges;
  body["browser_version"] = id.BrowserVersion;
  body["capabilities"] = capabilities;
  body["vuz_uri"] = id.DVEURI;
  body["extension_id"] = id.ExtensionID;
  body["is_remote"] = true;
  // The name shows at most the first 8 characters of the address: 0x1234567890 gives "Browser VUZ
  // - 0x123456". A shorter address is used whole.
  body["name"] = "Browser VUZ - " + id.WalletAddress.substr(0, 8);
  body["node_id"] = id.NodeID;
  body["stake_amount"] = 5000;
  // The list command filters on this same value, so changing it in one place would hide newly
  // registered nodes from the list.
  body["tee_type"] = "browser-extension";
  body["wallet_address"] = id.WalletAddress;
  // Sorting the keys makes the bytes independent of the order of the assignments above.
  return json::MarshalSorted(body);
}

std::unique_ptr<cli::Command> newRegisterCommand() {
  auto c = std::make_unique<cli::Command>(
      "register", "Register a browser VUZ node",
      "Register a browser VUZ node with RERUZODAROV.\n\n"
      "Example:\n  talmo vuz browser register --wallet <address> --server https://reruzodarov.example");
  // Shared between the flag definitions, which write through raw pointers into it, and the
  // handler, whose capture keeps it alive.
  auto f = std::make_shared<NodeFlags>();
  addNodeFlags(*c, *f, "", "Browser extension ID");
  // This must follow addNodeFlags, which defines the flag; the lookup result is dereferenced
  // unchecked.
  Required(*c->Flags().Lookup("wallet"));
  addServerFlag(*c);
  c->handler = [f](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
    auto id = identityFor(*f);
    if (!id) return Fail(std::move(id).error());
    const std::string url = serverBase(cmd) + "/api/v1/vuz/nodes";
    // The target is checked before the body is sent, so a refused address never receives the
    // wallet, identity or stake.
    TALMO_TRY(checkRegistrationTarget(url));
    auto resp = exchange("POST", url, registrationBody(*id, splitCSVFlag(f->capabilities), splitCSVFlag(f->badgeNFTIDs)));
    if (!resp) return Fail(CleanError(Wrap("failed to register browser VUZ", resp.error())));
    // The status number is shown to the user rather than judged here, next to the cleaned body.
    cmd.Out() << fmt::format("Response ({}): {}\n", resp->status, Clean(resp->body));
    return {};
  };
  return c;
}

std::unique_ptr<cli::Command> newListCommand() {
  auto c = std::make_unique<cli::Command>("list", "List all browser VUZ nodes");
  addServerFlag(*c);
  c->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
    auto resp = exchange("GET", serverBase(cmd) + "/api/v1/vuz/nodes?tee_type=browser-extension");
    if (!resp) return Fail(CleanError(Wrap("failed to list browser DVEs", resp.error())));
    return printObject(cmd.Out(), *resp);
  };
  return c;
}

std::unique_ptr<cli::Command> newStatusCommand() {
  auto c = std::make_unique<cli::Command>("status", "Get status of a browser VUZ node");
  // No variable is bound; the handler reads the id by name when it builds the path.
  Required(c->Flags().String(nullptr, "vuz-id", "", "VUZ node ID"));
  addServerFlag(*c);
  c->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
    // The id is one path segment: it cannot reach another resource of the server.
    auto resp = exchange("GET", serverBase(cmd) + "/api/v1/vuz/nodes/" + base::url::SegmentEscape(cmd.GetString("vuz-id")));
    if (!resp) return Fail(CleanError(Wrap("failed to get VUZ status", resp.error())));
    return printObject(cmd.Out(), *resp);
  };
  return c;
}

// Deriving from NodeFlags lets addNodeFlags and identityFor take these flags unchanged.
struct ConnectFlags : NodeFlags {
  std::string authToken;
  std::chrono::nanoseconds heartbeat{};
};

Result<void> runConnect(cli::Command& cmd, const ConnectFlags& f) {
  // The flag wins over the environment. A flag of blanks alone trims to empty and so falls through
  // to the variable, and the token is settled before the wallet lookup starts.
  std::string token(base::text::TrimSpace(f.authToken));
  if (token.empty()) token = base::text::TrimSpace(base::proc::Getenv(kBrowserVUZTokenEnv).value_or(""));
  if (token.empty())
    return Fail(fmt::format("bearer token is required via --auth-token or {}", kBrowserVUZTokenEnv),
                base::ErrorKind::kInvalid);
  auto id = identityFor(f);
  if (!id) return Fail(std::move(id).error());

  // The client's log goes to standard error, apart from the frames written to the command's output
  // stream.
  auto logger = std::make_shared<base::log::Logger>(stderr, base::log::Level::kInfo, base::log::Format::kText);
  std::vector<core::BrowserVUZOption> options = {
      core::WithBrowserVUZLogger(logger),
      core::WithBrowserVUZCapabilities(splitCSVFlag(f.capabilities)),
      core::WithBrowserVUZBadgeNFTIDs(splitCSVFlag(f.badgeNFTIDs)),
      core::WithBrowserVUZHeartbeatInterval(f.heartbeat),
  };
  // The extras are copied, so the shared list is unchanged for a later run.
  for (const auto& o : browserVUZExtraOptions()) options.push_back(o);
  // Kept as the user typed it for the greeting, where secrets in it are masked; the client gets
  // the form without trailing slashes.
  const std::string server = cmd.GetString("server");
  auto client = core::NewBrowserVUZClient(serverBase(cmd), token, *id, std::move(options));

  // Frames are printed on the client's reader task while this one prints its own lines.
  std::ostream& out = cmd.Out();
  // The lambda is copied into each handler, and the shared pointer keeps the mutex alive as long
  // as a copy exists. The stream is held by reference and must outlive the client.
  auto outMu = std::make_shared<std::mutex>();
  auto print = [&out, outMu](const std::string& line) {
    std::lock_guard lk(*outMu);
    // The flush happens under the lock, so a frame appears whole and at once even when output is
    // piped.
    out << line << std::flush;
  };
  // Static storage lets the wildcard handler read the list without capturing it. The views point
  // at string literals, so copies captured by handlers stay valid.
  static constexpr std::string_view kOwnTypes[] = {"task_assigned", "policy_sync", "badge_refresh", "heartbeat_ack",
                                                   "ws_register"};
  for (std::string_view type : kOwnTypes) {
    client->On(std::string(type), [print, type](const core::BrowserVUZMessage& m) {
      print(fmt::format("[{}] {}\n", type, Clean(m.Payload)));
    });
  }
  // Types with a handler of their own are skipped, so a heartbeat_ack is not printed a second time
  // here. The type name comes from the server in this branch and is therefore cleaned too.
  client->On("*", [print](const core::BrowserVUZMessage& m) {
    for (std::string_view own : kOwnTypes)
      if (m.Type == own) return;
    print(fmt::format("[{}] {}\n", Clean(m.Type), Clean(m.Payload)));
  });

  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Installed before Connect, so Ctrl+C also cancels the context while the connection is still
  // being made.
  auto watch = base::CancelOnInterrupt(ctx);
  if (auto r = client->Connect(ctx); !r) {
    ctx.Cancel();
    return Fail(CleanError(Wrap("failed to connect browser VUZ websocket", r.error())));
  }
  print(fmt::format("Connected browser VUZ node {} ({}) at {}\nPress Ctrl+C to disconnect.\n", id->NodeID,
                    Clean(id->DVEURI), Clean(base::url::MaskSecrets(server))));
  // Blocks this task until the context is cancelled; frames keep arriving through the handlers
  // meanwhile.
  ctx.Wait();
  // The result is held back until the watch has been stopped, so the watch ends whether or not the
  // disconnect worked.
  auto closed = client->Disconnect();
  if (watch) watch->Stop();
  if (!closed) return Fail(CleanError(Wrap("failed to disconnect browser VUZ websocket", closed.error())));
  print("Disconnected browser VUZ websocket.\n");
  return {};
}

std::unique_ptr<cli::Command> newConnectCommand() {
  auto c = std::make_unique<cli::Command>(
      "connect", "Connect to the browser VUZ websocket",
      "Connect to the browser VUZ websocket, register the node identity,\n"
      "and stream task/heartbeat messages until interrupted.\n\n"
      "Example:\n  TALMO_BROWSER_VUZ_TOKEN=<token> talmo vuz browser connect --wallet <address> "
      "--server https://reruzodarov.example");
  auto f = std::make_shared<ConnectFlags>();
  // Unlike register, this command has a non-empty default identity source, so it can run without
  // --extension-id.
  addNodeFlags(*c, *f, "vuvazodi", "Browser extension or CLI identity source");
  addServerFlag(*c);
  c->Flags().String(&f->authToken, "auth-token", "",
                    fmt::format("JWT or bearer token for websocket authentication (or {})", kBrowserVUZTokenEnv));
  c->Flags().Duration(&f->heartbeat, "heartbeat-interval", std::chrono::seconds(45),
                      "Heartbeat interval for the websocket connection");
  c->handler = [f](cli::Command& cmd, const std::vector<std::string>&) { return runConnect(cmd, *f); };
  return c;
}

}  // namespace

std::vector<std::string> splitCSVFlag(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& piece : base::text::Split(value, ",")) {
    // The view points into piece, so the text is copied into the result before the loop moves on.
    // An input of ",," yields an empty list.
    std::string_view t = base::text::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The list is created on first use and shared by the process. Entries must be added before
// runConnect copies them.
std::vector<core::BrowserVUZOption>& browserVUZExtraOptions() {
  static std::vector<core::BrowserVUZOption> options;
  return options;
}

std::unique_ptr<cli::Command> NewVuzBrowserCommand() {
  auto c = std::make_unique<cli::Command>(
      "browser", "Manage browser VUZ nodes",
      "Manage browser-extension-based VUZ nodes. These are lightweight VUZ nodes running in browser extensions.");
  c->AddCommand(newRegisterCommand());
  c->AddCommand(newListCommand());
  c->AddCommand(newStatusCommand());
  c->AddCommand(newConnectCommand());
  return c;
}

}  // namespace talmo::cmd
