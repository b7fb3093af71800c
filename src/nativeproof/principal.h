// Who a saved login belongs to: the server's answer to the current-principal request.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "proofclient/client.h"

namespace talmo::nativeproof {

struct Principal {
  std::string UserID;  // "user_id"
  std::string Name;    // "name", left out when empty
};

base::Result<void> DecodeJSON(const base::json::Value& v, Principal& out);
// {"user_id", "name"} in that order, "name" only when not empty.
void to_json(base::json::Writer& w, const Principal& p);

// GET "/api/auth/me" (accepted: 200) through `client`. Fails with the exchange's error, or with
// "/api/auth/me returned no user_id" when the answer names no user.
base::Result<Principal> CurrentPrincipal(const base::Context& ctx, const proofclient::Client& client);

}  // namespace talmo::nativeproof
