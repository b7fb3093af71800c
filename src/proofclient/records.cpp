#include "proofclient/records.h"

#include "base/json_decode.h"

namespace talmo::proofclient {

using base::json::DecodeField;
using base::json::RequireObject;
using base::json::Value;
using base::json::Writer;

namespace {

template <typename T>
void List(Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key).BeginArray();
  for (const auto& e : list) to_json(w, e);
  w.EndArray();
}

}  // namespace

void to_json(Writer& w, const UploadTarget& v) {
  w.BeginObject();
  w.Member("cid", v.CID);
  w.Member("method", v.Method);
  w.Member("path", v.Path);
  w.EndObject();
}

void to_json(Writer& w, const BatchRequest& v) {
  w.BeginObject();
  w.Member("project_id", v.ProjectID);
  List(w, "objects", v.Objects);
  w.EndObject();
}

void to_json(Writer& w, const BatchResponse& v) {
  w.BeginObject();
  List(w, "missing", v.Missing);
  if (!v.Uploads.empty()) List(w, "uploads", v.Uploads);
  w.EndObject();
}

base::Result<void> DecodeJSON(const Value& j, UploadTarget& out) {
  TALMO_TRY(RequireObject(j, "UploadTarget"));
  TALMO_TRY(DecodeField(j, "cid", out.CID));
  TALMO_TRY(DecodeField(j, "method", out.Method));
  TALMO_TRY(DecodeField(j, "path", out.Path));
  return {};
}

base::Result<void> DecodeJSON(const Value& j, BatchRequest& out) {
  TALMO_TRY(RequireObject(j, "BatchRequest"));
  TALMO_TRY(DecodeField(j, "project_id", out.ProjectID));
  TALMO_TRY(DecodeField(j, "objects", out.Objects));
  return {};
}

base::Result<void> DecodeJSON(const Value& j, BatchResponse& out) {
  TALMO_TRY(RequireObject(j, "BatchResponse"));
  TALMO_TRY(DecodeField(j, "missing", out.Missing));
  TALMO_TRY(DecodeField(j, "uploads", out.Uploads));
  return {};
}

}  // namespace talmo::proofclient
