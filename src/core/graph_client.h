// ZUDUVEvavaClient, the client of the network's graph service: height, nodes, edges, heads and
// paths, the WQZ store of skill and error nodes, statistics, and error-node commits, the one
// request through which the supervision side reports a failure to the network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_mapping.h"
#include "core/service_client.h"
#include "incident/incident.h"

namespace talmo::core {

// Sent with each commit but not part of the hashed claim, so changing it leaves the error roots as
// they are.
inline constexpr std::string_view kErrorNodeCommitSchema = "talmo.error-node-commit.v1";

// One node as the service returns it, filled by GetNode. The links to other nodes are plain
// strings here, so following one takes another request.
struct GraphNode {
  std::string ID;
  std::string NodeType;
  base::json::Value Data;  // object
  std::vector<std::string> Parents;
  std::vector<std::string> Children;
  double Weight = 0;
  std::string Timestamp;
  base::json::Value Metadata;  // object
};

// Ties each field to its JSON key. The record is passed by non-const reference because decoding a
// reply writes into it through this same function.
template <class IO>
void mapping(IO& io, GraphNode& n) {
  namespace json = base::json;
  io.record("GraphNode");
  io.member("id", n.ID);
  io.member("node_type", n.NodeType);
  io.member("data", n.Data, json::sorted_object);
  // With null_when_empty an empty list is written as null rather than [], and the key stays
  // present.
  io.member("parents", n.Parents, json::null_when_empty);
  io.member("children", n.Children, json::null_when_empty);
  io.member("weight", n.Weight);
  io.member("timestamp", n.Timestamp);
  io.member("metadata", n.Metadata, json::sorted_object);
}

// A directed link, From one node To another, with its own id, by which GetEdge looks it up.
struct GraphEdge {
  std::string ID;
  std::string From;
  std::string To;
  double Weight = 0;
  std::string EdgeType;
  base::json::Value Metadata;  // object
  std::string Timestamp;
};

template <class IO>
void mapping(IO& io, GraphEdge& e) {
  namespace json = base::json;
  io.record("GraphEdge");
  io.member("id", e.ID);
  io.member("from", e.From);
  io.member("to", e.To);
  io.member("weight", e.Weight);
  io.member("edge_type", e.EdgeType);
  io.member("metadata", e.Metadata, json::sorted_object);
  io.member("timestamp", e.Timestamp);
}

// Held by SkillNode as an optional, so these zero defaults are seen only once a performance record
// exists.
struct SkillPerformance {
  double SuccessRate = 0;
  double AvgResolutionTime = 0;
  int64_t TotalResolutions = 0;
};

template <class IO>
void mapping(IO& io, SkillPerformance& p) {
  io.record("SkillPerformance");
  io.member("success_rate", p.SuccessRate);
  io.member("avg_resolution_time", p.AvgResolutionTime);
  io.member("total_resolutions", p.TotalResolutions);
}

// Also optional within SkillNode: a missing record says nothing about validation, while
// IsValidated false is an explicit answer.
struct SkillValidation {
  bool IsValidated = false;
  std::vector<std::string> ValidatedBy;
  double ValidationScore = 0;
  std::string LastValidated;
};

template <class IO>
void mapping(IO& io, SkillValidation& v) {
  namespace json = base::json;
  io.record("SkillValidation");
  io.member("is_validated", v.IsValidated);
  // Keeps its key when empty, in contrast to an error node's "resolved_by", which is dropped.
  io.member("validated_by", v.ValidatedBy, json::null_when_empty);
  io.member("validation_score", v.ValidationScore);
  io.member("last_validated", v.LastValidated);
}

// Travels both ways: submitted by SubmitSkillNode and read back by GetAllSkills and
// QuerySkillsForError. A change to its mapping therefore affects requests and replies alike.
struct SkillNode {
  std::string ID;
  std::string SkillType;
  std::vector<std::string> Capabilities;
  base::json::Value Requirements;  // object
  // Empty when there is no record, which keeps a skill without figures apart from one whose
  // success rate really is 0.
  std::optional<SkillPerformance> Performance;
  std::optional<SkillValidation> Validation;
  std::string Timestamp;
};

template <class IO>
void mapping(IO& io, SkillNode& s) {
  namespace json = base::json;
  io.record("SkillNode");
  io.member("id", s.ID);
  io.member("skill_type", s.SkillType);
  io.member("capabilities", s.Capabilities, json::null_when_empty);
  io.member("requirements", s.Requirements, json::sorted_object);
  // An absent record leaves its key out altogether instead of writing a block of zeros.
  io.member("performance", s.Performance, json::omit_empty);
  io.member("validation", s.Validation, json::omit_empty);
  io.member("timestamp", s.Timestamp);
}

// The stored form of an error, with an id set by whoever submits it. SubmitErrorNode posts it as
// it is, without the root, signer or signature that a commit carries.
struct ErrorNode {
  std::string ID;
  std::string ErrorType;
  std::string Description;
  base::json::Value Context;  // object
  int64_t Severity = 0;
  std::string Timestamp;
  std::string ResolutionStatus;
  std::vector<std::string> ResolvedBy;
};

template <class IO>
void mapping(IO& io, ErrorNode& e) {
  namespace json = base::json;
  io.record("ErrorNode");
  io.member("id", e.ID);
  io.member("error_type", e.ErrorType);
  io.member("description", e.Description);
  io.member("context", e.Context, json::sorted_object);
  io.member("severity", e.Severity);
  io.member("timestamp", e.Timestamp);
  // An unresolved node has neither this key nor the next: an empty status or an empty resolver
  // list is left out when written.
  io.member("resolution_status", e.ResolutionStatus, json::omit_empty);
  io.member("resolved_by", e.ResolvedBy, json::omit_empty);
}

// Totals for the whole graph, read in one request to "/stats".
struct MeshledgerStats {
  // Decoded directly as an integer member, whereas GetCurrentHeight asks "/height" and cuts off a
  // fraction itself.
  int64_t Height = 0;
  int64_t TotalNodes = 0;
  int64_t TotalEdges = 0;
  int64_t TotalSkillNodes = 0;
  int64_t TotalErrorNodes = 0;
  int64_t TotalVectors = 0;
  double AvgResolutionTime = 0;
};

template <class IO>
void mapping(IO& io, MeshledgerStats& s) {
  io.record("MeshledgerStats");
  io.member("height", s.Height);
  // These keys are camelCase, unlike the snake_case of the other records here, and must stay so
  // for the reply to match.
  io.member("totalNodes", s.TotalNodes);
  io.member("totalEdges", s.TotalEdges);
  io.member("totalSkillNodes", s.TotalSkillNodes);
  io.member("totalErrorNodes", s.TotalErrorNodes);
  io.member("totalVectors", s.TotalVectors);
  io.member("avgResolutionTime", s.AvgResolutionTime);
}

// The error root: "sha256:" and the hex SHA-256 of the compact claim {"error_type",
// "description", "context" (keys sorted at every level; null when absent), "severity"}. Fails
// when the context holds a number JSON cannot carry (NaN, infinities) or is not an object.
base::Result<std::string> errorNodeCommitRoot(std::string_view errorType, std::string_view description,
                                              const base::json::Value& context, int64_t severity);

// Adds no fields of its own; connection, settings and logger live in ServiceClient. Failures come
// back as an error in the Result, so callers must test it before using the value.
class ZUDUVEvavaClient : public ServiceClient {
 public:
  // Fails when the reply has no numeric "height" or when the number doesn't fit in 64 bits.
  base::Result<int64_t> GetCurrentHeight(const base::Context& ctx);
  base::Result<GraphNode> GetNode(const base::Context& ctx, std::string_view nodeID);
  base::Result<GraphEdge> GetEdge(const base::Context& ctx, std::string_view edgeID);
  base::Result<std::vector<std::string>> GetGraphHeads(const base::Context& ctx);
  // `maxDepth` is passed on for the service to apply; the length of the returned path isn't
  // checked against it.
  base::Result<std::vector<std::string>> FindPath(const base::Context& ctx, std::string_view fromID,
                                                  std::string_view toID, int64_t maxDepth);
  base::Result<std::vector<SkillNode>> GetAllSkills(const base::Context& ctx);
  base::Result<void> SubmitSkillNode(const base::Context& ctx, const SkillNode& node);
  base::Result<std::vector<ErrorNode>> GetAllErrors(const base::Context& ctx);
  // Stores a complete node given by the caller. To report a failure with a root computed from its
  // content, use one of the commit methods below.
  base::Result<void> SubmitErrorNode(const base::Context& ctx, const ErrorNode& node);

  // The error-node commit: the pellix guard's error-node submitter. `context` is an object, or
  // null for none. Signed with nothing: "signing_key_id" is the signer id and "signature" the
  // error root.
  base::Result<void> SubmitErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                           std::string_view sessionID, std::string_view signerID,
                                           std::string_view errorType, std::string_view description,
                                           const base::json::Value& context, int64_t severity);
  // The error packs' signed form; an empty `signature` sends the error root in its place.
  base::Result<void> SubmitSignedErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                                 std::string_view sessionID, std::string_view signerID,
                                                 std::string_view errorType, std::string_view description,
                                                 const base::json::Value& context, int64_t severity,
                                                 std::string_view signingKeyID, std::string_view signature);
  // Commits a staged incident; returns "incident-" and its id.
  base::Result<std::string> CreateIncidentNode(const base::Context& ctx, const incident::Incident& inc,
                                               std::string_view stagedPath, std::string_view stagedSHA256);

  // `context` is sent unchecked beside the error type. An empty result means that no skill was
  // returned, not that the query failed.
  base::Result<std::vector<SkillNode>> QuerySkillsForError(const base::Context& ctx, std::string_view errorType,
                                                           const base::json::Value& context);
  base::Result<MeshledgerStats> GetGraphStats(const base::Context& ctx);

 private:
  // Must keep the same parameter types as the function declared below the class, or that function
  // loses its access to the private constructor. The default for the last parameter stands only
  // there, since a friend declaration that isn't a definition can't have one.
  friend std::unique_ptr<ZUDUVEvavaClient> NewZUDUVEvavaClient(const config::ServiceConfig&,
                                                               std::shared_ptr<base::log::Logger>,
                                                               std::vector<APIClientOption>);
  ZUDUVEvavaClient(const config::ServiceConfig& cfg, std::shared_ptr<base::log::Logger> logger,
                   std::vector<APIClientOption> extra);

  // Path of a WQZ request: the configured endpoint, or "/wqz" by default, followed by `suffix`.
  std::string wqz(std::string_view suffix) const;
  // The shared end of the public commit methods and CreateIncidentNode, which differ only in the
  // values they pass. Computing the root and replacing an empty signature both happen here, so a
  // change to either reaches all of them.
  base::Result<void> submitErrorNodeCommit(const base::Context& ctx, std::string_view projectID,
                                           std::string_view sessionID, std::string_view signerID,
                                           std::string_view errorType, std::string_view description,
                                           const base::json::Value& context, int64_t severity,
                                           std::string_view signingKeyID, std::string_view signature);
};

// The only way to create the client, as its constructor is private. The caller owns the result,
// while the logger is shared; `extra` may be left out when no further options are needed.
std::unique_ptr<ZUDUVEvavaClient> NewZUDUVEvavaClient(const config::ServiceConfig& cfg,
                                                      std::shared_ptr<base::log::Logger> logger,
                                                      std::vector<APIClientOption> extra = {});

}  // namespace talmo::core
