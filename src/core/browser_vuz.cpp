/*
 * Derives a node's identity from its wallet address and keeps that node registered over a
 * websocket, with heartbeats, message dispatch and reconnection. Connect goes through connectOnce,
 * which dials, sends the registration and then starts a heartbeat task and a read task for that
 * connection. When reading ends, handleDisconnect clears the shared state and may start a
 * reconnect task, which goes back through connectOnce. mu_ guards the connection pointer, the
 * connection flags and the handler map, and is released before dialling, writing or running
 * handlers; writeMu_ keeps data frames and pings from interleaving.
 */
#include "core/browser_vuz.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "base/url_mask.h"
#include "base/ws.h"

namespace talmo::core {

namespace json = base::json;
namespace ws = base::ws;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kWriteWait{10};
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr uint64_t kMaxMessageBytes = 65536;

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// gcc.
std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang" __clang_version__;
#elif defined(__GNUC__)
  return "gcc" __VERSION__;
#else
  return "c++";
#endif
}

// A URL path joined with `elem` the way slash-separated paths join: duplicate separators
// collapsed, dot segments resolved, no trailing slash.
std::string JoinPath(std::string_view base, std::string_view elem) {
  // The added slash may double one already there, and the loop below folds such runs: "/v1/" with
  // "/api" gives "/v1//api" after one fold, then "/v1/api". Dot segments are resolved after
  // folding, so an empty segment can't absorb a "..".
  std::string joined = std::string(base) + "/" + std::string(elem);
  std::string collapsed;
  for (char c : joined) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  if (collapsed.empty() || collapsed.front() != '/') collapsed.insert(collapsed.begin(), '/');
  std::string out = base::url::RemoveDotSegments(collapsed);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

std::string NowText(std::chrono::nanoseconds d) { return base::text::FormatDuration(d); }

}  // namespace

Result<BrowserVUZMessage> DecodeBrowserVUZMessage(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return Fail(v.error());
  if (!v->is_object()) {
    const char* kind = v->is_array() ? "array" : v->is_string() ? "string" : v->is_number() ? "number"
                                                 : v->is_boolean() ? "bool" : "null";
    if (v->is_null()) return BrowserVUZMessage{};  // null decodes to an empty message
    return Fail(fmt::format("json: cannot unmarshal {} into a browser VUZ message", kind), base::ErrorKind::kInvalid);
  }
  BrowserVUZMessage m;
  // A missing or null type leaves Type empty rather than failing; emit then finds handlers
  // registered under the empty string or "*".
  if (const json::Value* t = json::FindMember(*v, "type"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) {
      return Fail("json: cannot unmarshal a non-string into the browser VUZ message type", base::ErrorKind::kInvalid);
    }
    m.Type = t->get<std::string>();
  }
  // An explicit null payload is kept as the text "null", which lets a handler tell it from a frame
  // that had no payload, where Payload stays empty.
  if (const json::Value* p = json::FindMember(*v, "payload"); p != nullptr) m.Payload = json::Marshal(*p);
  return m;
}

std::string DeriveBrowserVUZNodeID(std::string_view walletAddress, std::string_view extensionID) {
  std::string in(walletAddress);
  in += extensionID;
  // Sixteen hex digits carry the first 8 bytes of the digest, so the finished id is 20 characters
  // long. The same wallet address and extension id give the same node id on every run.
  const auto sum = base::crypto::Sha256Sum(in);
  return "vuz-" + base::encoding::HexEncode(std::span<const uint8_t>(sum.data(), sum.size())).substr(0, 16);
}

std::string FormatBrowserDVEURI(std::string_view walletAddress) {
  return fmt::format("talmo://vuz/{}/browser", walletAddress);
}

BrowserVUZIdentity DeriveBrowserVUZIdentity(std::string_view walletAddress, std::string_view extensionID,
                                            std::string_view browserVersion) {
  std::string ext(base::text::TrimSpace(extensionID));
  std::string ver(base::text::TrimSpace(browserVersion));
  if (ext.empty()) ext = "vuvazodi";
  if (ver.empty()) ver = "vuvazodi/" + ToolchainVersion();
  BrowserVUZIdentity id;
  // The id is derived from the trimmed and defaulted extension id, so blank and missing ids give
  // one node id per wallet. The wallet address is used exactly as passed, and the browser version
  // has no influence on the id.
  id.NodeID = DeriveBrowserVUZNodeID(walletAddress, ext);
  id.DVEURI = FormatBrowserDVEURI(walletAddress);
  id.WalletAddress = std::string(walletAddress);
  id.ExtensionID = std::move(ext);
  id.BrowserVersion = std::move(ver);
  return id;
}

BrowserVUZOption WithBrowserVUZLogger(std::shared_ptr<base::log::Logger> logger) {
  return [logger = std::move(logger)](BrowserVUZClient& c) {
    // A null logger is ignored, which keeps the stderr logger set before the options run; the rest
    // of the class uses logger_ without a check.
    if (logger) c.logger_ = logger;
  };
}
BrowserVUZOption WithBrowserVUZCapabilities(std::vector<std::string> capabilities) {
  return [capabilities = std::move(capabilities)](BrowserVUZClient& c) { c.capabilities_ = capabilities; };
}
BrowserVUZOption WithBrowserVUZBadgeNFTIDs(std::vector<std::string> ids) {
  return [ids = std::move(ids)](BrowserVUZClient& c) { c.badgeNFTIDs_ = ids; };
}
BrowserVUZOption WithBrowserVUZHeartbeatInterval(std::chrono::nanoseconds interval) {
  return [interval](BrowserVUZClient& c) {
    // A zero or negative interval is ignored and the earlier value stays, 45 s unless another
    // option changed it.
    if (interval > std::chrono::nanoseconds::zero()) c.heartbeatInterval_ = interval;
  };
}
BrowserVUZOption WithBrowserVUZTimingsForTesting(BrowserVUZTimings timings) {
  return [timings = std::move(timings)](BrowserVUZClient& c) { c.timings_ = timings; };
}

std::unique_ptr<BrowserVUZClient> NewBrowserVUZClient(std::string_view serverURL, std::string authToken,
                                                      BrowserVUZIdentity identity,
                                                      std::vector<BrowserVUZOption> options) {
  std::unique_ptr<BrowserVUZClient> c(new BrowserVUZClient());
  std::string u(serverURL);
  while (!u.empty() && u.back() == '/') u.pop_back();
  c->serverURL_ = std::move(u);
  c->authToken_ = std::move(authToken);
  c->identity_ = std::move(identity);
  // Set before the options are applied so that a logger option can replace it. Options run in
  // order, so the later of two that set the same field wins.
  c->logger_ = std::make_shared<base::log::Logger>(stderr, base::log::Level::kInfo, base::log::Format::kText);
  for (auto& o : options) {
    if (o) o(*c);
  }
  return c;
}

BrowserVUZClient::~BrowserVUZClient() {
  // The order matters. Cancelling life_ ends the contexts that the tasks wait on, Disconnect
  // closes the socket that the read loop is blocked on, and the join comes last because the tasks
  // use this object's members.
  life_.Cancel();
  (void)Disconnect();
  tasks_.JoinAll();
}

bool BrowserVUZClient::IsConnected() const {
  std::shared_lock lk(mu_);
  return connected_;
}

Result<BrowserVUZDialTarget> BrowserVUZClient::buildDialTarget() const {
  auto u = base::url::Parse(serverURL_);
  if (!u) return Fail(base::Wrap("invalid browser VUZ server URL", u.error()));
  // Lower-casing first makes the match ignore case; http and https are accepted as aliases and
  // mapped to the websocket scheme with the same transport security.
  const std::string scheme = base::text::ToLower(u->scheme);
  if (scheme == "ws" || scheme == "http") {
    u->scheme = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    u->scheme = "wss";
  } else {
    return Fail(fmt::format("unsupported browser VUZ server scheme: {}", scheme), base::ErrorKind::kInvalid);
  }
  // The endpoint is appended to the configured path instead of replacing it: "/v1" becomes
  // "/v1/api/vuz/browser/ws".
  u->path = JoinPath(u->path, "/api/vuz/browser/ws");
  u->opaque.clear();

  // The query keeps its other parameters; "wallet" is set; keys come out sorted.
  std::vector<std::pair<std::string, std::string>> params;
  if (u->has_query) {
    for (const std::string& part : base::text::Split(u->query, "&")) {
      if (part.empty() || part.find(';') != std::string::npos) continue;
      // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c". Without an '='
      // the whole part is the key and the value is empty.
      const auto eq = part.find('=');
      auto k = base::url::QueryUnescape(std::string_view(part).substr(0, eq));
      auto v = base::url::QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
      // Parts with broken escapes are dropped, and so is a configured "wallet", leaving the
      // identity's address as the single value for that key.
      if (!k || !v || *k == "wallet") continue;
      params.emplace_back(std::move(*k), std::move(*v));
    }
  }
  params.emplace_back("wallet", identity_.WalletAddress);
  // The sort is stable so that repeated keys keep their relative order: "b=2&a=1&b=1" becomes
  // "a=1&b=2&b=1", followed by the wallet.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    q += base::url::QueryEscape(k) + "=" + base::url::QueryEscape(v);
  }
  u->query = std::move(q);
  u->has_query = true;
  u->fragment.clear();
  u->has_fragment = false;

  BrowserVUZDialTarget t;
  t.URL = u->String();
  if (!authToken_.empty()) t.Headers.emplace_back("Authorization", "Bearer " + authToken_);
  return t;
}

Result<void> BrowserVUZClient::Connect(const base::Context& ctx) {
  base::Context run = base::Context::WithCancel(ctx);
  life_.OnDone([run] { run.Cancel(); });
  {
    std::unique_lock lk(mu_);
    // Must be set before connectOnce, which checks it after dialling and treats false as a
    // Disconnect that arrived meanwhile.
    shouldReconnect_ = true;
    reconnectAttempts_ = 0;
  }
  return connectOnce(run);
}

Result<void> BrowserVUZClient::Disconnect() {
  std::shared_ptr<ws::Conn> conn;
  {
    std::unique_lock lk(mu_);
    shouldReconnect_ = false;
    if (heartbeatCancel_) {
      heartbeatCancel_->Cancel();
      heartbeatCancel_.reset();
    }
    // Taking the connection out under the lock tells its read loop that the end was intended:
    // handleDisconnect then finds a different conn_ and schedules nothing. The close itself
    // happens after the lock is released.
    conn = std::move(conn_);
    conn_.reset();
    connected_ = false;
  }
  if (!conn) return {};
  return conn->Close();
}

// Makes one attempt, for both Connect and reconnectLoop. An existing connection counts as success
// and is not registered again.
Result<void> BrowserVUZClient::connectOnce(const base::Context& ctx) {
  {
    std::shared_lock lk(mu_);
    if (connected_) return {};
  }
  auto target = buildDialTarget();
  if (!target) return Fail(target.error());
  ws::DialOptions opts;
  opts.headers = target->Headers;
  opts.handshake_timeout = kHandshakeTimeout;
  opts.proxy_from_environment = false;
  // Dialling can last until the handshake time-out, so mu_ is not held here and IsConnected or
  // Disconnect need not wait for it.
  auto dialed = ws::Dial(ctx, target->URL, opts);
  if (!dialed) return Fail(base::Wrap("failed to connect to browser VUZ websocket", dialed.error()));
  std::shared_ptr<ws::Conn> conn(std::move(*dialed));
  {
    std::unique_lock lk(mu_);
    // A Disconnect while dialling wins: the new connection would otherwise live on unowned.
    if (!shouldReconnect_) {
      lk.unlock();
      (void)conn->Close();
      return Fail("browser VUZ client was disconnected while connecting", base::ErrorKind::kCanceled);
    }
    // Published before registration so that a Disconnect during the registration write can find
    // this connection and close it.
    conn_ = conn;
    connected_ = true;
  }
  // Success means the frame was written; no reply is awaited. On failure the state is cleaned up
  // here, because no read loop has been started that would do it.
  if (auto r = registerNode(conn); !r) {
    (void)conn->Close();
    std::unique_lock lk(mu_);
    // A Disconnect during the write may already have taken this connection out, so the state is
    // reset only if it still belongs to it.
    if (conn_ == conn) {
      conn_.reset();
      connected_ = false;
    }
    return Fail(r.error());
  }
  startHeartbeatLoop(ctx, conn);
  tasks_.Spawn([this, ctx, conn] { readLoop(ctx, conn); });
  logger_->Info(fmt::format("Connected to browser VUZ websocket at {}", base::url::MaskSecrets(target->URL)));
  return {};
}

Result<void> BrowserVUZClient::registerNode(const std::shared_ptr<ws::Conn>& conn) {
  json::Writer w;
  auto list = [&w](const std::vector<std::string>& l) {
    // An empty list goes out as JSON null, not as [].
    if (l.empty()) {
      w.Null();
    } else {
      w.Strings(l);
    }
  };
  // The keys are written in alphabetical order. The wallet address is not among them; it travels
  // in the dial URL's query.
  w.BeginObject();
  w.Key("badge_nft_ids");
  list(badgeNFTIDs_);
  w.Member("browser_version", identity_.BrowserVersion);
  w.Key("capabilities");
  list(capabilities_);
  w.Member("extension_id", identity_.ExtensionID);
  w.Member("node_id", identity_.NodeID);
  w.EndObject();
  return sendRaw(conn, "ws_register", w.str());
}

Result<void> BrowserVUZClient::sendRaw(const std::shared_ptr<ws::Conn>& conn, std::string_view messageType,
                                       std::string_view payloadJSON) {
  json::Writer w;
  // The payload is already JSON text and is inserted as it stands; passing it as a string value
  // would quote it a second time.
  w.BeginObject().Member("type", messageType).Key("payload").Raw(payloadJSON).EndObject();
  auto frame = std::move(w).Finish();
  if (!frame) return Fail(base::Wrap("failed to marshal browser VUZ payload", frame.error()));
  frame->push_back('\n');
  // Data frames and pings come from different threads and must not overlap on the connection. The
  // deadline is computed once the lock is held, so waiting for another writer does not use up the
  // time allowed for this write.
  std::lock_guard lk(writeMu_);
  return conn->Write(ws::MessageType::kText, *frame, std::chrono::steady_clock::now() + kWriteWait);
}

Result<void> BrowserVUZClient::SendMessage(std::string_view messageType, const json::Value& payload) {
  // The copied pointer keeps the connection object alive through the write even if Disconnect
  // drops the client's own; in that case the write works on a closed connection.
  std::shared_ptr<ws::Conn> conn;
  {
    std::shared_lock lk(mu_);
    conn = conn_;
  }
  if (!conn) return Fail("browser VUZ websocket is not connected");
  json::Writer w;
  w.Value(payload);
  auto body = std::move(w).Finish();
  if (!body) return Fail(base::Wrap("failed to marshal browser VUZ payload", body.error()));
  return sendRaw(conn, messageType, *body);
}

Result<void> BrowserVUZClient::SendHeartbeat() {
  json::Value p = json::Value::object();
  p["timestamp"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return SendMessage("heartbeat", p);
}

void BrowserVUZClient::On(std::string messageType, BrowserVUZHandler handler) {
  // An empty std::function would throw when called, so it is not stored. Handlers are appended, so
  // registering the same one twice runs it twice per message.
  if (!handler) return;
  std::unique_lock lk(mu_);
  handlers_[std::move(messageType)].push_back(std::move(handler));
}

void BrowserVUZClient::startHeartbeatLoop(const base::Context& ctx, std::shared_ptr<ws::Conn> conn) {
  base::Context hb = base::Context::WithCancel(ctx);
  {
    std::unique_lock lk(mu_);
    // Stops the loop of an earlier connection, so that two loops don't go on sending side by side.
    if (heartbeatCancel_) heartbeatCancel_->Cancel();
    heartbeatCancel_ = hb;
  }
  tasks_.Spawn([this, hb, conn] {
    // WaitFor returns true once the context is cancelled, which ends the loop. The wait comes
    // first, so the first heartbeat goes out one full interval after connecting.
    while (!hb.WaitFor(heartbeatInterval_)) {
      if (auto r = SendHeartbeat(); !r) {
        logger_->Warn(fmt::format("Browser VUZ heartbeat failed: {}", r.error().Text()));
        // A failed send does not end the loop; it skips this round's ping and tries again after
        // the next interval.
        continue;
      }
      // The read deadline moves only with pongs, so every heartbeat carries a ping as well;
      // without it a healthy connection would be dropped one heartbeat time-out after connecting.
      std::lock_guard lk(writeMu_);
      if (auto r = conn->WritePing("", std::chrono::steady_clock::now() + kWriteWait); !r) {
        logger_->Warn(fmt::format("Browser VUZ heartbeat failed: {}", r.error().Text()));
      }
    }
  });
}

void BrowserVUZClient::readLoop(const base::Context& ctx, std::shared_ptr<ws::Conn> conn) {
  const auto timeout = timings_.heartbeatTimeout;
  conn->SetReadLimit(kMaxMessageBytes);
  // With the defaults of 45 s between pings and a 90 s time-out, a pong at 45 s moves the deadline
  // to 135 s. If no further pong arrives, reading fails then and the connection is treated as
  // lost.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  // The handler is stored in the connection, so capturing the shared pointer would make the
  // connection own itself and never be freed. The raw pointer is valid as long as the connection
  // that holds the handler.
  ws::Conn* raw = conn.get();
  conn->SetPongHandler([raw, timeout](std::string_view) {
    raw->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  });
  for (;;) {
    auto m = conn->Read();
    if (!m) {
      const auto code = ws::CloseCode(m.error());
      // Normal closure, going away and errors without a close code end the loop without a warning;
      // other close codes are logged first.
      if (code && *code != ws::kCloseNormalClosure && *code != ws::kCloseGoingAway) {
        logger_->Warn(fmt::format("Browser VUZ websocket read error: {}", m.error().Text()));
      }
      break;
    }
    auto msg = DecodeBrowserVUZMessage(m->data);
    if (!msg) {
      logger_->Warn(fmt::format("Browser VUZ websocket received invalid JSON: {}", msg.error().Text()));
      // An undecodable frame is skipped and the connection stays up.
      continue;
    }
    emit(*msg);
  }
  handleDisconnect(ctx, conn);
}

void BrowserVUZClient::emit(const BrowserVUZMessage& msg) {
  // Handlers are copied and run without the lock, since On takes mu_ exclusively and would
  // deadlock if a handler called it. One added during a message is first run for the next. Those
  // for the exact type run before the "*" ones.
  std::vector<BrowserVUZHandler> hs;
  {
    std::shared_lock lk(mu_);
    if (auto it = handlers_.find(msg.Type); it != handlers_.end()) hs = it->second;
    if (auto it = handlers_.find("*"); it != handlers_.end()) hs.insert(hs.end(), it->second.begin(), it->second.end());
  }
  for (const auto& h : hs) {
    // A failing handler is contained here so the ones after it and the read loop go on. The type
    // is the server's: written out on the log's one line.
    try {
      h(msg);
    } catch (const std::exception& e) {
      logger_->Error(fmt::format("Browser VUZ websocket handler panic for {}: {}",
                                 base::term::ShowTerminalControls(msg.Type), e.what()));
    } catch (...) {
      logger_->Error(fmt::format("Browser VUZ websocket handler panic for {}: {}",
                                 base::term::ShowTerminalControls(msg.Type), "unknown failure"));
    }
  }
}

void BrowserVUZClient::handleDisconnect(const base::Context& ctx, const std::shared_ptr<ws::Conn>& conn) {
  bool wasCurrent = false, wasConnected = false, should = false, reconnecting = false;
  {
    std::unique_lock lk(mu_);
    // Only the current connection's end counts: the read loop of a connection that Disconnect
    // already took out must neither clear a newer connection's state nor start reconnecting.
    if (conn_ == conn) {
      wasCurrent = true;
      conn_.reset();
      wasConnected = connected_;
      connected_ = false;
      if (heartbeatCancel_) {
        heartbeatCancel_->Cancel();
        heartbeatCancel_.reset();
      }
    }
    should = shouldReconnect_;
    reconnecting = reconnecting_;
  }
  (void)conn->Close();
  if (wasConnected) logger_->Info("Browser VUZ websocket disconnected");
  // If a reconnect task is already running, it is left to continue; connectOnce may have succeeded
  // inside it just before this connection dropped.
  if (wasCurrent && should && !ctx.Done() && !reconnecting) scheduleReconnect(ctx);
}

void BrowserVUZClient::scheduleReconnect(const base::Context& ctx) {
  {
    std::unique_lock lk(mu_);
    // Testing and setting the flag under one exclusive lock keeps two callers from both starting a
    // reconnect task.
    if (reconnecting_ || !shouldReconnect_) return;
    reconnecting_ = true;
  }
  tasks_.Spawn([this, ctx] { reconnectLoop(ctx); });
}

std::chrono::nanoseconds BrowserVUZClient::jitter() {
  if (timings_.jitter) return timings_.jitter();
  // The generator is shared by all clients in the process, so it needs its own mutex; mu_ protects
  // a single client.
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lk(mu);
  return std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, 999'999'999)(rng));
}

void BrowserVUZClient::reconnectLoop(const base::Context& ctx) {
  for (;;) {
    int attempts;
    bool should;
    {
      std::shared_lock lk(mu_);
      attempts = reconnectAttempts_;
      should = shouldReconnect_;
    }
    if (!should || ctx.Done()) break;
    if (attempts >= timings_.maxReconnectAttempts) {
      logger_->Error("Browser VUZ websocket max reconnect attempts reached");
      break;
    }
    auto delay = timings_.reconnectBaseDelay;
    // Doubles once per failed attempt: from 1 s, three failures give 8 s, while five give 32 s,
    // cut to 30 s below. Stopping at the maximum also keeps the doubling from overflowing. Jitter
    // is added after the cap, so the default wait can reach just under 31 s.
    for (int i = 0; i < attempts && delay < timings_.reconnectMaxDelay; ++i) delay *= 2;
    delay = std::min(delay, timings_.reconnectMaxDelay) + jitter();
    logger_->Info(fmt::format("Browser VUZ websocket reconnecting in {} (attempt {})", NowText(delay), attempts + 1));
    // True means the context was cancelled during the wait, so no further attempt is made.
    if (ctx.WaitFor(delay)) break;
    if (auto r = connectOnce(ctx); r) {
      std::unique_lock lk(mu_);
      reconnectAttempts_ = 0;
      // When the new connection already dropped, its read loop saw this task running and left
      // the reconnecting to it.
      if (connected_ || !shouldReconnect_) {
        reconnecting_ = false;
        return;
      }
      continue;
    } else {
      logger_->Warn(fmt::format("Browser VUZ websocket reconnect failed: {}", r.error().Text()));
      std::unique_lock lk(mu_);
      ++reconnectAttempts_;
    }
  }
  std::unique_lock lk(mu_);
  // Reached on cancellation, Disconnect or too many failures. Clearing the flag lets a drop after
  // a later successful Connect schedule reconnection again.
  reconnecting_ = false;
}

}  // namespace talmo::core
