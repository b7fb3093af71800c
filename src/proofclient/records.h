// The records of the content-addressed object upload negotiation: what the client offers
// (BatchRequest) and what the server wants uploaded, and where (BatchResponse, UploadTarget).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "proofwire/records.h"

namespace talmo::proofclient {

// One object the server wants uploaded.
struct UploadTarget {
  std::string CID;     // "cid"
  std::string Method;  // "method": empty or "PUT"
  std::string Path;    // "path": a path on the server API or an absolute URL
  bool operator==(const UploadTarget&) const = default;
};

struct BatchRequest {
  std::string ProjectID;                             // "project_id"
  std::vector<proofwire::ObjectDescriptor> Objects;  // "objects", [] when empty
};

struct BatchResponse {
  std::vector<UploadTarget> Missing;  // "missing"
  std::vector<UploadTarget> Uploads;  // "uploads", omitted when empty
  bool operator==(const BatchResponse&) const = default;
};

void to_json(base::json::Writer& w, const UploadTarget& v);
void to_json(base::json::Writer& w, const BatchRequest& v);
void to_json(base::json::Writer& w, const BatchResponse& v);

base::Result<void> DecodeJSON(const base::json::Value& j, UploadTarget& out);
base::Result<void> DecodeJSON(const base::json::Value& j, BatchRequest& out);
base::Result<void> DecodeJSON(const base::json::Value& j, BatchResponse& out);

}  // namespace talmo::proofclient
