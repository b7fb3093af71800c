/*
 * Converts cached sessions to and from JSON through the mapping declared with Session.
 */
#include "uievents/session.h"

namespace talmo::uievents {

std::string EncodeSession(const Session& s) { return base::json::ToJSON(s); }
base::Result<Session> DecodeSession(std::string_view json) { return base::json::Decode<Session>(json); }

}  // namespace talmo::uievents
