#include "policyguard/client.h"


#include "base/text.h"
#include "base/url.h"

namespace talmo::policyguard {

namespace {

// The engine's reply is small; anything far larger is not a decision.
constexpr int64_t kMaxReplyBytes = int64_t{1} << 20;

// The request URL, refused when the base cannot name an engine (CheckEngineURL).
base::Result<std::string> EvaluateURL(std::string_view baseURL, std::string_view policyID) {
  if (auto ok = CheckEngineURL(baseURL); !ok) return base::Fail(std::move(ok).error());
  return std::string(baseURL) + "/api/guardrail/policies/" + base::url::SegmentEscape(policyID) + "/evaluate";
}

// The action could not be put before the engine whole: denied whatever the mode, since fail-open
// is for an engine that cannot be reached, not for a decision on part of an action.
Evaluation NotWhole(base::Error cause) {
  Evaluation e;
  e.Decision.Allowed = false;
  e.Decision.Reason = "policy engine did not evaluate the whole action, fail-closed: " + cause.Text();
  e.Error = std::move(cause);
  return e;
}

// Every text of the request as valid UTF-8: the JSON writer would put U+FFFD in place of other
// bytes, and the engine would decide on something other than the action.
base::Result<void> CheckWhole(std::string_view nodeID, std::string_view action, const ActionContext& context) {
  auto refuse = [](std::string what) {
    return base::Fail(base::Error(what + " is not valid UTF-8 and cannot be sent to the policy engine whole",
                                  base::ErrorKind::kInvalid));
  };
  if (!base::text::IsValidUTF8(nodeID)) return refuse("the node id");
  if (!base::text::IsValidUTF8(action)) return refuse("the action type");
  for (const auto& [key, value] : context) {
    if (!base::text::IsValidUTF8(key)) return refuse("an action context key");
    if (!base::text::IsValidUTF8(value)) return refuse("action context value " + base::text::Quote(key));
  }
  return {};
}

// Replies that refuse a request for its size.
bool RefusedForSize(int status) { return status == 413 || status == 414 || status == 431; }

Evaluation Failed(bool failOpen, base::Error cause) {
  Evaluation e;
  const std::string text = cause.Text();
  e.Decision.Allowed = failOpen;
  e.Decision.Reason = std::string(failOpen ? "policy engine unreachable, fail-open: "
                                           : "policy engine unreachable, fail-closed: ") +
                      text;
  e.Error = std::move(cause);
  return e;
}

}  // namespace

base::Result<void> CheckEngineURL(std::string_view baseURL) {
  auto u = base::url::Parse(baseURL);
  if (!u) return base::Fail(std::move(u).error());
  const std::string scheme = base::text::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::Error("unsupported protocol scheme " + base::text::Quote(u->scheme),
                                  base::ErrorKind::kInvalid));
  }
  if (u->Hostname().empty()) return base::Fail(base::Error("no host in policy engine URL", base::ErrorKind::kInvalid));
  if (!base::url::SecureOrLoopback(*u)) {
    return base::Fail(base::Error("policy engine at " + base::text::Quote(u->Hostname()) +
                                      " must be reached over https (plain http only on the loopback interface)",
                                  base::ErrorKind::kInvalid));
  }
  return {};
}

std::string EvaluateRequestBody(std::string_view nodeID, std::string_view action, const ActionContext& context) {
  // Strings of any bytes encode (invalid UTF-8 becomes U+FFFD), so encoding cannot fail.
  return base::json::ToJSON(EvaluateRequest{std::string(action), context, std::string(nodeID)});
}

Evaluation Client::Evaluate(const base::Context& ctx, std::string_view policyID, std::string_view nodeID,
                            std::string_view action, const ActionContext& context) const {
  if (auto whole = CheckWhole(nodeID, action, context); !whole) return NotWhole(std::move(whole).error());
  base::http::Request req;
  req.method = "POST";
  req.body = EvaluateRequestBody(nodeID, action, context);
  auto url = EvaluateURL(BaseURL, policyID);
  if (!url) return Failed(FailOpen, base::Wrap("build evaluate request", std::move(url).error()));
  if (!HTTPClient) {
    return Failed(FailOpen, base::Wrap("build evaluate request", base::Error("no HTTP client")));
  }
  req.url = std::move(*url);
  req.headers.Set("Content-Type", "application/json");

  auto resp = HTTPClient->RoundTrip(ctx, req);
  if (!resp && resp.error().FindCode(base::http::kRequestNotSentCode) != nullptr) {
    return NotWhole(base::Wrap("request of " + std::to_string(req.body.size()) + " bytes not sent whole",
                               std::move(resp).error()));
  }
  if (!resp) return Failed(FailOpen, base::Wrap("policy engine unreachable", std::move(resp).error()));
  if (RefusedForSize(resp->status)) {
    return NotWhole(base::Error("policy engine refused the request of " + std::to_string(req.body.size()) +
                                " bytes for its size (status " + std::to_string(resp->status) + ")"));
  }
  if (!resp->request_sent_whole) {
    return NotWhole(base::Error("policy engine answered (status " + std::to_string(resp->status) +
                                ") before the request of " + std::to_string(req.body.size()) + " bytes was sent whole"));
  }
  if (resp->status != 200) {
    return Failed(FailOpen, base::Error("policy engine returned status " + std::to_string(resp->status)));
  }
  // The first JSON value of the body, as a streaming decoder reads it: what follows is ignored.
  auto v = base::json::Parse(base::json::FirstValueText(resp->body));
  Evaluation e;
  if (v) {
    if (auto d = base::json::DecodeJSON(*v, e.Decision); d) return e;
    else v = base::Fail(std::move(d).error());
  }
  return Failed(FailOpen, base::Wrap("decode evaluate response", std::move(v).error()));
}

std::shared_ptr<base::http::Transport> NewTransport() {
  base::http::TransportOptions o;
  o.limits.total = kEvaluateTimeout;
  o.limits.max_body_bytes = kMaxReplyBytes;
  // A redirect could lead away from the checked address; the engine answers where it is asked.
  o.follow_redirects = false;
  // The guard runs inside the agent's environment, which the agent can shape (a coding CLI's
  // project settings set variables for its hooks): a proxy named there would answer for the engine.
  o.use_environment_proxy = false;
  // A hook process asks one question and exits: not worth loading libcurl for.
  return base::http::NewDirectTransport(std::move(o));
}

}  // namespace talmo::policyguard
