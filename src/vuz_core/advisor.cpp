/*
 * Keeps a websocket to the advisor and moves data both ways. ConnectAdvisor dials, stores the
 * connection, starts the receive thread and then publishes the first frame. That thread turns
 * incoming JSON objects into workspace events until a read fails. Publish and Close share a mutex,
 * while reads take no lock, so a close can end a read that is waiting.
 */
#include "vuz_core/advisor.h"

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "base/ws.h"
#include "vuz_core/event.h"
#include "vuz_core/workspace.h"

namespace talmo::vuz_core {

namespace json = base::json;
namespace ws = base::ws;
using base::Fail;
using base::Result;

namespace {

constexpr std::chrono::seconds kHandshakeTimeout{45};

// Integers become doubles, as a decoder into untyped values reads every number.
json::Value AsDoubles(const json::Value& v) {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer()) return json::Value(v.get<double>());
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(AsDoubles(e));
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [k, e] : v.items()) out[k] = AsDoubles(e);
    return out;
  }
  return v;
}

}  // namespace

Result<std::string> AdvisoryPayload(std::string_view frame) {
  auto v = json::Parse(frame);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("advisory is not a JSON object", base::ErrorKind::kInvalid);
  json::Writer w;
  // Sorting makes the recorded text independent of the order in which the sender wrote the
  // members.
  w.SortedValue(AsDoubles(*v));
  return std::move(w).Finish();
}

Result<std::unique_ptr<AdvisorClient>> ConnectAdvisor(const base::Context& ctx, std::string_view baseURL,
                                                      std::string_view token, Workspace* workspace) {
  std::string base(base::text::TrimSpace(baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || base::text::TrimSpace(token).empty() || workspace == nullptr) {
    // A null client with no error means the advisor is not in use. PublishAdvisor and CloseAdvisor
    // accept that null.
    return std::unique_ptr<AdvisorClient>();
  }
  // Each id is exactly one path segment, so no id can reach another stream.
  const std::string address = base + "/ws/vuz/" + base::url::SegmentEscape(workspace->DVEID()) +
                              "/advisor/stream/" + base::url::SegmentEscape(workspace->SessionID());
  auto u = base::url::Parse(address);
  if (!u) return Fail(u.error());
  // Schemes other than http and https go to the dialler unchanged.
  const std::string scheme = base::text::ToLower(u->scheme);
  if (scheme == "http") {
    u->scheme = "ws";
  } else if (scheme == "https") {
    u->scheme = "wss";
  }
  ws::DialOptions opts;
  opts.headers = {{"Authorization", "Bearer " + std::string(token)}};
  opts.handshake_timeout = kHandshakeTimeout;
  opts.proxy_from_environment = true;
  auto conn = ws::Dial(ctx, u->String(), opts);
  if (!conn) return Fail(base::Wrap("connect expert advisor", conn.error()));

  std::unique_ptr<AdvisorClient> c(new AdvisorClient());
  c->conn_ = std::shared_ptr<ws::Conn>(std::move(*conn));
  // conn_ must be set before this line, since the thread reads it without a lock. The captured raw
  // pointer stays valid when the unique_ptr is moved to the caller.
  c->receiver_ = std::jthread([client = c.get(), workspace] { client->receive(workspace); });
  json::Value started = json::Value::object();
  started["vuz_id"] = workspace->DVEID();
  started["session_id"] = workspace->SessionID();
  (void)c->Publish("session.started", started);
  return c;
}

AdvisorClient::~AdvisorClient() {
  (void)Close();
  // The close has to come first: it ends the pending read, without which this join would wait
  // until the peer ended the stream.
  if (receiver_.joinable()) receiver_.join();
}

void AdvisorClient::receive(Workspace* workspace) {
  for (;;) {
    auto m = conn_->Read();
    // A failed read ends the thread for good; there is no reconnect.
    if (!m) return;
    auto payload = AdvisoryPayload(m->data);
    // A frame that is not a JSON object is skipped and the stream goes on.
    if (!payload) continue;
    Event e;
    e.Type = "expert_advisor.advisory";
    e.Payload = std::move(*payload);
    (void)workspace->RecordEvent(std::move(e));
  }
}

Result<void> AdvisorClient::Publish(std::string_view frameType, const json::Value& data) {
  if (!conn_) return {};
  json::Writer w;
  w.BeginObject().Key("data").Value(data);
  w.Member("timestamp", base::FormatRFC3339Nano(base::Now()));
  w.Member("type", frameType);
  w.EndObject();
  auto frame = std::move(w).Finish();
  if (!frame) return Fail(frame.error());
  // Taken only after the frame is encoded, so other publishers wait for the write alone.
  std::lock_guard lk(mu_);
  return conn_->Write(ws::MessageType::kText, *frame, std::nullopt);
}

Result<void> AdvisorClient::Close() {
  if (!conn_) return {};
  std::lock_guard lk(mu_);
  return conn_->Close();
}

Result<void> PublishAdvisor(AdvisorClient* client, std::string_view frameType, const json::Value& data) {
  if (client == nullptr) return {};
  return client->Publish(frameType, data);
}

Result<void> CloseAdvisor(AdvisorClient* client) {
  if (client == nullptr) return {};
  return client->Close();
}

}  // namespace talmo::vuz_core
