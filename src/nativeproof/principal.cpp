/*
 * Asks the server who the current login belongs to and decodes the JSON answer into a Principal;
 * the writer produces the same two members.
 */
#include "nativeproof/principal.h"

#include "base/json_decode.h"

namespace talmo::nativeproof {

base::Result<void> DecodeJSON(const base::json::Value& v, Principal& out) {
  TALMO_TRY(base::json::RequireObject(v, "nativeproof.Principal"));
  TALMO_TRY(base::json::DecodeField(v, "user_id", out.UserID));
  TALMO_TRY(base::json::DecodeField(v, "name", out.Name));
  return {};
}

void to_json(base::json::Writer& w, const Principal& p) {
  w.BeginObject();
  w.Member("user_id", p.UserID);
  w.MemberIfNotEmpty("name", p.Name);
  w.EndObject();
}

base::Result<Principal> CurrentPrincipal(const base::Context& ctx, const proofclient::Client& client) {
  Principal p;
  TALMO_TRY(client.JSON(ctx, "GET", "/api/auth/me", nullptr, proofclient::Into(p), {200}));
  // An answer with status 200 that decodes can still carry an empty id, so success here guarantees
  // callers a non-empty UserID.
  if (p.UserID.empty()) return base::Fail("/api/auth/me returned no user_id");
  return p;
}

}  // namespace talmo::nativeproof
