/*
 * Sends requests to the graph service through the inherited api_ and turns the replies into typed
 * values, with failures wrapped in a line saying which operation failed. Simple lookups decode the
 * reply straight into a record, while the height, heads and path calls read a loose JSON object
 * and check its shape here. The three ways to commit an error meet in submitErrorNodeCommit, which
 * hashes the error's content into a root before it sends anything. Paths under the WQZ store are
 * built by wqz from the configured endpoint.
 */
#include "core/graph_client.h"

#include <cmath>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"

namespace talmo::core {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;
namespace json = base::json;

namespace {

// What the error root commits to; nothing is left out.
struct errorNodeCommitClaim {
  // errorNodeCommitRoot fills this struct by position, so the field order must match its
  // initialiser. Swapping the two strings would still compile and would change the roots.
  std::string ErrorType;
  std::string Description;
  json::Value Context;
  int64_t Severity = 0;
};

template <class IO>
void mapping(IO& io, errorNodeCommitClaim& c) {
  // These keys and their order are part of the hashed text. Renaming, adding or moving one gives a
  // different root for the same error.
  io.record("errorNodeCommitClaim", json::write_only);
  io.member("error_type", c.ErrorType);
  io.member("description", c.Description);
  // Sorted keys make the root depend on what the context holds and not on the order in which its
  // keys were added.
  io.member("context", c.Context, json::sorted_object);
  io.member("severity", c.Severity);
}

// The commit request, its members in ascending key order.
struct errorNodeCommitRequest {
  json::Value Context;
  std::string Description;
  // Computed from the four claim values that travel beside it in this request, so those values
  // must be sent exactly as they were hashed.
  std::string ErrorRoot;
  std::string ErrorType;
  std::string ProjectID;
  std::string SchemaVersion;
  std::string SessionID;
  int64_t Severity = 0;
  // Not empty in a request built by submitErrorNodeCommit: without a caller's signature it repeats
  // ErrorRoot.
  std::string Signature;
  std::string SignerID;
  std::string SigningKeyID;
};

template <class IO>
void mapping(IO& io, errorNodeCommitRequest& r) {
  io.record("errorNodeCommitRequest", json::write_only);
  // A new member belongs at its alphabetical place, to keep the ascending key order stated for the
  // struct.
  io.member("context", r.Context, json::sorted_object);
  io.member("description", r.Description);
  io.member("error_root", r.ErrorRoot);
  io.member("error_type", r.ErrorType);
  io.member("project_id", r.ProjectID);
  io.member("schema_version", r.SchemaVersion);
  io.member("session_id", r.SessionID);
  io.member("severity", r.Severity);
  io.member("signature", r.Signature);
  io.member("signer_id", r.SignerID);
  io.member("signing_key_id", r.SigningKeyID);
}

// A reply object's list member as text items; any other shape is `invalid`.
Result<std::vector<std::string>> TextList(const json::Value& reply, std::string_view member, std::string_view invalid) {
  // The object test comes first, so a reply that is an array or null counts as having no such
  // member and ends in the same `invalid` error.
  const json::Value* list = reply.is_object() ? json::FindMember(reply, member) : nullptr;
  if (list == nullptr || !list->is_array()) return Fail(Error(std::string(invalid), base::ErrorKind::kInvalid));
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const json::Value& item : *list) {
    // One item that is not text fails the whole list, so a caller does not get a shortened one. An
    // empty array passes and gives an empty list.
    if (!item.is_string()) return Fail(Error(std::string(invalid), base::ErrorKind::kInvalid));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::string> errorNodeCommitRoot(std::string_view errorType, std::string_view description,
                                        const json::Value& context, int64_t severity) {
  // Null passes and is hashed as null. An array, text or number is refused here, before any
  // hashing.
  if (!context.is_null() && !context.is_object()) {
    return Fail(Error("error context must be a JSON object", base::ErrorKind::kInvalid));
  }
  errorNodeCommitClaim claim{std::string(errorType), std::string(description), context, severity};
  // Encoding can fail even for an object, for example when a number inside it is NaN, so the error
  // is passed on instead of hashing partial text.
  auto text = json::Encode(claim);
  if (!text) return Fail(std::move(text).error());
  auto digest = base::crypto::Sha256Sum(*text);
  // The digest is 32 bytes, hence 64 hex digits. With the 7-character prefix a root is 71
  // characters long.
  return "sha256:" + base::encoding::HexEncode(std::span<const uint8_t>(digest));
}

// The base class takes over the settings, logger and options. The api_, config_ and logger_ used
// by the methods below are its members.
ZUDUVEvavaClient::ZUDUVEvavaClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger,
                                   std::vector<APIClientOption> extra)
    : ServiceClient(cfg, std::move(logger),
                    Identity{"zuduvevava", "ZUDUVEVAVA", {"graph", "wqz", "skills", "errors", "vectors"}, false},
                    std::move(extra)) {}

std::unique_ptr<ZUDUVEvavaClient> NewZUDUVEvavaClient(const config::ServiceConfig& cfg,
                                                      std::shared_ptr<base::log::Logger> logger,
                                                      std::vector<APIClientOption> extra) {
  // std::make_unique can't reach the private constructor, so this friend function calls new itself
  // and hands ownership to the unique_ptr at once.
  return std::unique_ptr<ZUDUVEvavaClient>(new ZUDUVEvavaClient(cfg, std::move(logger), std::move(extra)));
}

// The suffix is appended unchanged and must bring its own leading slash: on the default endpoint,
// "/skills" becomes "/wqz/skills".
std::string ZUDUVEvavaClient::wqz(std::string_view suffix) const {
  return EndpointOr(config_.Endpoints.WQZ, "/wqz") + std::string(suffix);
}

Result<int64_t> ZUDUVEvavaClient::GetCurrentHeight(const base::Context& ctx) {
  json::Value reply;
  if (auto r = api_->request(ctx, "GET", "/height", nullptr, IntoObject(reply)); !r) {
    return Fail(Wrap("failed to get current height", std::move(r).error()));
  }
  const json::Value* h = reply.is_object() ? json::FindMember(reply, "height") : nullptr;
  // A height sent as text, such as "12", is refused like a missing one; no conversion is tried.
  if (h == nullptr || !h->is_number()) return Fail(Error("invalid height response format", base::ErrorKind::kInvalid));
  // A fraction is cut toward zero, so 12.9 gives 12 and -1.5 gives -1.
  double d = std::trunc(h->get<double>());
  // Outside the 64-bit range there is no height to give.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return Fail(Error("invalid height response format", base::ErrorKind::kInvalid));
  }
  // Defined only because of the range check above, as casting an out-of-range double is undefined
  // behaviour. The upper bound is exclusive since 2^63 is one more than int64_t can hold, and the
  // negated condition also turns away NaN, for which both comparisons are false.
  return static_cast<int64_t>(d);
}

Result<GraphNode> ZUDUVEvavaClient::GetNode(const base::Context& ctx, std::string_view nodeID) {
  GraphNode out;
  // Escaping keeps the id within one path segment: "a/b" is sent as "a%2Fb" and doesn't add a path
  // level. The error text carries the id unescaped.
  if (auto r = api_->request(ctx, "GET", "/node/" + base::url::SegmentEscape(nodeID), nullptr, Into(out)); !r) {
    return Fail(Wrap(fmt::format("failed to get node {}", nodeID), std::move(r).error()));
  }
  return out;
}

Result<GraphEdge> ZUDUVEvavaClient::GetEdge(const base::Context& ctx, std::string_view edgeID) {
  GraphEdge out;
  if (auto r = api_->request(ctx, "GET", "/edge/" + base::url::SegmentEscape(edgeID), nullptr, Into(out)); !r) {
    return Fail(Wrap(fmt::format("failed to get edge {}", edgeID), std::move(r).error()));
  }
  return out;
}

Result<std::vector<std::string>> ZUDUVEvavaClient::GetGraphHeads(const base::Context& ctx) {
  json::Value reply;
  if (auto r = api_->request(ctx, "GET", "/graph/heads", nullptr, IntoObject(reply)); !r) {
    return Fail(Wrap("failed to get graph heads", std::move(r).error()));
  }
  // An empty "heads" array is a valid answer; a missing or null one is an error.
  return TextList(reply, "heads", "invalid graph heads response format");
}

Result<std::vector<std::string>> ZUDUVEvavaClient::FindPath(const base::Context& ctx, std::string_view fromID,
                                                            std::string_view toID, int64_t maxDepth) {
  json::Value reply;
  // Both ids are escaped separately, so the slash between them remains the only divider. From
  // "a/b" to "c" with a depth of 5 this gives "/graph/path/a%2Fb/c?max_depth=5". The depth isn't
  // checked here, so zero and negative values are sent too.
  std::string path =
      fmt::format("/graph/path/{}/{}?max_depth={}", base::url::SegmentEscape(fromID), base::url::SegmentEscape(toID), maxDepth);
  if (auto r = api_->request(ctx, "GET", path, nullptr, IntoObject(reply)); !r) {
    return Fail(Wrap(fmt::format("failed to find path from {} to {}", fromID, toID), std::move(r).error()));
  }
  return TextList(reply, "path", "invalid path response format");
}

Result<std::vector<SkillNode>> ZUDUVEvavaClient::GetAllSkills(const base::Context& ctx) {
  std::vector<SkillNode> out;
  // The reply is decoded as a bare list of skills, not as an object with a list member like the
  // heads and path replies.
  if (auto r = api_->request(ctx, "GET", wqz("/skills"), nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get skills", std::move(r).error()));
  }
  return out;
}

Result<void> ZUDUVEvavaClient::SubmitSkillNode(const base::Context& ctx, const SkillNode& node) {
  // The content of the reply isn't kept; success means only that the request and its reply went
  // through without an error.
  if (auto r = api_->request(ctx, "POST", wqz("/skills"), JSONBody(node), AnyJSON()); !r) {
    return Fail(Wrap("failed to submit skill node", std::move(r).error()));
  }
  logger_->Info(fmt::format("Skill node submitted successfully: {}", node.ID));
  return {};
}

Result<std::vector<ErrorNode>> ZUDUVEvavaClient::GetAllErrors(const base::Context& ctx) {
  std::vector<ErrorNode> out;
  if (auto r = api_->request(ctx, "GET", wqz("/errors"), nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get errors", std::move(r).error()));
  }
  return out;
}

Result<void> ZUDUVEvavaClient::SubmitErrorNode(const base::Context& ctx, const ErrorNode& node) {
  if (auto r = api_->request(ctx, "POST", wqz("/errors"), JSONBody(node), AnyJSON()); !r) {
    return Fail(Wrap("failed to submit error node", std::move(r).error()));
  }
  // Logged after the request has succeeded, so a failed submission leaves no such line and is
  // reported through the returned error.
  logger_->Info(fmt::format("Error node submitted successfully: {}", node.ID));
  return {};
}

Result<void> ZUDUVEvavaClient::submitErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                     std::string_view sessionID, std::string_view signerID,
                                                     std::string_view errorType, std::string_view description,
                                                     const json::Value& context, int64_t severity,
                                                     std::string_view signingKeyID, std::string_view signature) {
  // The root comes first: a context that can't be hashed ends the call here, with no request sent.
  auto root = errorNodeCommitRoot(errorType, description, context, severity);
  if (!root) return Fail(Wrap("compute error root", std::move(root).error()));
  errorNodeCommitRequest body;
  body.Context = context;
  body.Description = std::string(description);
  body.ErrorRoot = *root;
  body.ErrorType = std::string(errorType);
  body.ProjectID = std::string(projectID);
  body.SchemaVersion = std::string(kErrorNodeCommitSchema);
  body.SessionID = std::string(sessionID);
  body.Severity = severity;
  // An empty signature is replaced by the root itself, which is how the unsigned form fills the
  // member.
  body.Signature = signature.empty() ? *root : std::string(signature);
  body.SignerID = std::string(signerID);
  body.SigningKeyID = std::string(signingKeyID);
  if (auto r = api_->request(ctx, "POST", wqz("/errors/commit"), JSONBody(body), AnyJSON()); !r) {
    return Fail(Wrap("failed to commit error node", std::move(r).error()));
  }
  // The root is logged because it identifies the committed content; the signature is left out of
  // the line.
  logger_->Info(fmt::format("Error node committed successfully: error_root={}", *root));
  return {};
}

Result<void> ZUDUVEvavaClient::SubmitErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                     std::string_view sessionID, std::string_view signerID,
                                                     std::string_view errorType, std::string_view description,
                                                     const json::Value& context, int64_t severity) {
  // The signer id goes in twice, the second time as the signing key id, and the empty signature
  // makes the shared method send the root in its place.
  return submitErrorNodeCommit(ctx, projectID, sessionID, signerID, errorType, description, context, severity,
                               signerID, "");
}

Result<void> ZUDUVEvavaClient::SubmitSignedErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                           std::string_view sessionID, std::string_view signerID,
                                                           std::string_view errorType, std::string_view description,
                                                           const json::Value& context, int64_t severity,
                                                           std::string_view signingKeyID, std::string_view signature) {
  return submitErrorNodeCommit(ctx, projectID, sessionID, signerID, errorType, description, context, severity,
                               signingKeyID, signature);
}

// Fits an incident into the error commit: its signature text becomes the error type, its trigger
// line the description, and the agent name both signer and signing key. Project and session stay
// empty and the severity is fixed at 1.
Result<std::string> ZUDUVEvavaClient::CreateIncidentNode(const base::Context& ctx, const incident::Incident& inc,
                                                         std::string_view stagedPath, std::string_view stagedSHA256) {
  json::Value context = json::Value::object();
  context["agent_name"] = inc.AgentName;
  context["agent_type"] = inc.AgentType;
  context["exit_code"] = inc.ExitCode;
  context["staged_path"] = std::string(stagedPath);
  context["staged_sha256"] = std::string(stagedSHA256);
  // The context is hashed, so two incidents that agree in everything but their id still get
  // different roots.
  context["incident_id"] = inc.ID;
  // A failed commit returns from here, so the name below is given out only for an incident whose
  // commit succeeded.
  TALMO_TRY(submitErrorNodeCommit(ctx, "", "", inc.AgentName, inc.ErrorSignature, inc.TriggerLine, context, 1,
                                  inc.AgentName, ""));
  // Built from the local id and not read from the reply: an id of 42 gives "incident-42".
  return fmt::format("incident-{}", inc.ID);
}

Result<std::vector<SkillNode>> ZUDUVEvavaClient::QuerySkillsForError(const base::Context& ctx,
                                                                     std::string_view errorType,
                                                                     const json::Value& context) {
  json::Value body = json::Value::object();
  // Unlike in a commit, the context's type isn't checked here, so null or an array is sent as it
  // stands.
  body["context"] = context;
  body["error_type"] = std::string(errorType);
  std::vector<SkillNode> out;
  // The body is moved because it isn't needed after the request. No matching skills, sent as an
  // empty list, is a success with an empty vector.
  if (auto r = api_->request(ctx, "POST", wqz("/query/skills-for-error"), JSONBody(std::move(body)), Into(out)); !r) {
    return Fail(Wrap("failed to query skills for error", std::move(r).error()));
  }
  return out;
}

Result<MeshledgerStats> ZUDUVEvavaClient::GetGraphStats(const base::Context& ctx) {
  MeshledgerStats out;
  if (auto r = api_->request(ctx, "GET", "/stats", nullptr, Into(out)); !r) {
    return Fail(Wrap("failed to get graph stats", std::move(r).error()));
  }
  return out;
}

}  // namespace talmo::core
