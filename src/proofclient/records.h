// The records of the content-addressed object upload negotiation: what the client offers
// (BatchRequest) and what the server wants uploaded, and where (BatchResponse, UploadTarget).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "proofwire/records.h"

namespace talmo::proofclient {

// One object the server wants uploaded.
struct UploadTarget {
  std::string CID;
  std::string Method;  // empty or "PUT"
  std::string Path;    // a path on the server API or an absolute URL
  bool operator==(const UploadTarget&) const = default;
};

template <class IO>
void mapping(IO& io, UploadTarget& t) {
  io.record("UploadTarget");
  io.member("cid", t.CID);
  io.member("method", t.Method);
  io.member("path", t.Path);
}

struct BatchRequest {
  std::string ProjectID;
  std::vector<proofwire::ObjectDescriptor> Objects;
};

template <class IO>
void mapping(IO& io, BatchRequest& r) {
  io.record("BatchRequest");
  io.member("project_id", r.ProjectID);
  io.member("objects", r.Objects);  // [] when empty
}

struct BatchResponse {
  std::vector<UploadTarget> Missing;
  std::vector<UploadTarget> Uploads;
  bool operator==(const BatchResponse&) const = default;
};

template <class IO>
void mapping(IO& io, BatchResponse& r) {
  io.record("BatchResponse");
  io.member("missing", r.Missing);  // [] when empty
  io.member("uploads", r.Uploads, base::json::omit_empty);
}

}  // namespace talmo::proofclient
